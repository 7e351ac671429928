/*
 * Runs qemu-img under limits, once to read an image's facts and once to copy it to qcow2. Both
 * public steps take the format from source_image_format, refuse an image without one before
 * starting a program, and hand their arguments and limits to run_image_tool. That function turns
 * the way the program ended into an IMAGE_STEP. Reading the facts then parses the JSON output,
 * while a conversion that did not finish has its target removed.
 */
#include "qemu/image_preparation.h"

#include <cstring>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "qemu/program_output.h"
#include "qemu/qemu_command_line.h"
#include "qemu/qemu_slot_files.h"
#include "support/file_util.h"

double conversion_deadline(unsigned long long virtual_size) {
    // For 1 GiB this is 600 + 64 = 664 s; the four-hour ceiling is reached at about 216 GiB.
    // Dividing as a double keeps the fraction and cannot overflow for a huge claimed size.
    const double seconds = 600 + static_cast<double>(virtual_size) / (16.0 * 1024 * 1024);
    return seconds < 4 * 3600 ? seconds : 4 * 3600;
}

std::vector<std::string> image_info_arguments(const std::string& qemu_img, const std::string& source,
                                              const std::string& format) {
    // A comma separates options in this string, so qemu_option_value doubles one inside a name:
    // "vm,image.vdi" becomes "vm,,image.vdi". The "--" keeps what follows from being read as a
    // switch.
    return {qemu_img, "info", "--output=json", "--image-opts", "--",
            "driver=" + qemu_option_value(format) + ",file.driver=file,file.filename=" + qemu_option_value(source)};
}

bool parse_image_info(const std::string& json_text, IMAGE_FACTS& facts, std::string& why) {
    facts = IMAGE_FACTS();
    // With exceptions turned off, bad text yields a discarded value, which the next check catches
    // along with valid JSON that is not an object.
    const nlohmann::json info = nlohmann::json::parse(json_text, nullptr, false);
    if (info.is_discarded() || !info.is_object()) {
        why = "qemu-img gave no report of the image";
        return false;
    }
    const auto size = info.find("virtual-size");
    // A negative number, a fraction or a string is not an unsigned number, so it is refused here
    // instead of being converted to some huge size.
    if (size == info.end() || !size->is_number_unsigned()) {
        why = "qemu-img's report names no virtual size";
        return false;
    }
    facts.virtual_size = size->get<unsigned long long>();
    const auto format = info.find("format");
    // The format is optional: without it the report still counts and facts.format stays empty.
    if (format != info.end() && format->is_string()) facts.format = format->get<std::string>();
    return true;
}

namespace {

// The C locale keeps the tool's messages in English, which the search for "No space left on
// device" in run_image_tool depends on.
const std::vector<std::string> TOOL_ENVIRONMENT = {"LC_ALL=C"};

// The output's first line that says something (qemu-img's error), bounded.
std::string first_words(const std::string& output) {
    size_t start = output.find_first_not_of(" \n");
    if (start == std::string::npos) return "";
    size_t end = output.find('\n', start);
    std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The cut comes before the dots, so the result holds at most 303 bytes.
    return line.size() > 300 ? line.substr(0, 300) + "..." : line;
}

IMAGE_STEP run_image_tool(const std::vector<std::string>& args, const PROGRAM_LIMITS& limits, std::string& output) {
    IMAGE_STEP step;
    step.deadline = limits.wall_seconds;
    PROGRAM_RESULT result;
    const int rc = run_bounded_program(args, TOOL_ENVIRONMENT, limits, output, result);
    step.seconds = result.seconds;
    // A nonzero rc is an errno value: the program never ran, so result has no ending to look at.
    if (rc != 0) {
        step.end = IMAGE_STEP_END::FAILED;
        step.detail = "cannot run " + args[0] + ": " + strerror(rc);
    } else if (result.end == PROGRAM_END::STOPPED) {
        step.end = IMAGE_STEP_END::STOPPED;
    } else if (result.end == PROGRAM_END::TIMED_OUT) {
        step.end = IMAGE_STEP_END::TIMED_OUT;
    } else if (output.find("No space left on device") != std::string::npos) {
        // Tested before the exit status, so a full disk is told apart from an ordinary failure,
        // and the message counts even if the program reports success.
        step.end = IMAGE_STEP_END::DISK_FULL;
        step.detail = first_words(output);
    } else if (!result.succeeded()) {
        step.end = IMAGE_STEP_END::FAILED;
        step.detail = first_words(output);
        // A program killed by a signal may have printed nothing; then the signal is the whole
        // detail, otherwise it follows the first line after a space.
        if (WIFSIGNALED(result.wait_status))
            step.detail += (step.detail.empty() ? "" : " ") + std::string("(qemu-img ended by signal ") +
                           std::to_string(WTERMSIG(result.wait_status)) + ")";
    }
    return step;
}

}  // namespace

IMAGE_STEP read_image_facts(const std::string& qemu_img, const std::string& source, const KEEP_GOING& keep_going,
                            IMAGE_FACTS& facts) {
    facts = IMAGE_FACTS();
    const std::string format = source_image_format(source);
    if (format.empty()) {
        IMAGE_STEP step;
        step.end = IMAGE_STEP_END::FAILED;
        step.detail = "the image " + source + " is not a VDI or raw image";
        return step;
    }
    PROGRAM_LIMITS limits;
    limits.wall_seconds = IMAGE_INFO_WALL_SECONDS;
    limits.address_space = IMAGE_INFO_ADDRESS_SPACE;
    limits.cpu_seconds = IMAGE_INFO_CPU_SECONDS;
    limits.keep_going = keep_going;
    std::string output;
    IMAGE_STEP step = run_image_tool(image_info_arguments(qemu_img, source, format), limits, output);
    // Set whatever the outcome, since the limits applied to failed runs too; the early return
    // above leaves it false because no program was started.
    step.limited = true;
    // Output is parsed only after a clean end, so a stop or timeout keeps its own result. A bad
    // report turns DONE into FAILED, with the parser's reason as the detail.
    if (step.end == IMAGE_STEP_END::DONE && !parse_image_info(output, facts, step.detail))
        step.end = IMAGE_STEP_END::FAILED;
    return step;
}

IMAGE_STEP convert_disk_image(const std::string& qemu_img, const std::string& source, const std::string& target,
                              unsigned long long virtual_size, const KEEP_GOING& keep_going) {
    const std::string format = source_image_format(source);
    if (format.empty()) {
        IMAGE_STEP step;
        step.end = IMAGE_STEP_END::FAILED;
        step.detail = "the image " + source + " is not a VDI or raw image";
        return step;
    }
    PROGRAM_LIMITS limits;
    // No CPU limit is set here, unlike for the facts: the wall deadline, which grows with the
    // disk, is what bounds a long copy.
    limits.wall_seconds = conversion_deadline(virtual_size);
    limits.address_space = IMAGE_CONVERT_ADDRESS_SPACE;
    limits.keep_going = keep_going;
    std::string output;
    IMAGE_STEP step = run_image_tool(convert_image_arguments(qemu_img, source, format, target), limits, output);
    // A target cut short must never be taken for the disk, nor fill the slot.
    if (step.end != IMAGE_STEP_END::DONE) remove_file_retrying(target.c_str());
    return step;
}
