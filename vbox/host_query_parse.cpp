/*
 * Answers questions about the host, its machines and its disks from text that VirtualBox's
 * commands have printed, by searching for fixed labels and error codes; no command is run here.
 * The functions share no state, and those with an output parameter write it only when they return
 * true. Remote desktop support is the one combined answer: the version is tried first, then the
 * pack listing.
 */
#include "vbox/host_query_parse.h"

#include "support/bounded_string.h"
#include "vbox/version_parse.h"

namespace {

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// Oracle renamed the pack with VirtualBox 7.1; both names are in use.
bool is_oracle_pack_name(const std::string& name) {
    return name == "Oracle VM VirtualBox Extension Pack" || name == "Oracle VirtualBox Extension Pack";
}

bool extpacks_include_remote_desktop(const std::string& output) {
    // One block per pack, each opened by its "Pack no. N:" line; the remote
    // desktop module must belong to the Oracle pack itself (a third-party
    // pack brings its own, e.g. VBoxVNC, which the job's settings do not use).
    bool in_oracle_pack = false;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // A last line without a newline still counts; start then lands past the end and the loop
        // stops.
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string label = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // The blanks after the colon vary between releases, so the value is trimmed before it is
        // compared.
        trim_whitespace(value);
        // Eight characters cover the label without its number, so each pack's opening line sets
        // the flag afresh and a third-party pack after Oracle's clears it.
        if (label.compare(0, 8, "Pack no.") == 0) {
            in_oracle_pack = is_oracle_pack_name(value);
        } else if (in_oracle_pack && label == "VRDE Module" && value == "VBoxVRDP") {
            return true;
        }
    }
    return false;
}

bool remote_desktop_available(const std::string& version, const std::string& extpacks_output) {
    return remote_desktop_built_in(version) || extpacks_include_remote_desktop(extpacks_output);
}

bool remote_desktop_built_in(const std::string& version) {
    // The test is for strictly newer than 7.2.5, so 7.2.6 is the first version to pass.
    return version_is_newer(version, 7, 2, 5);
}

HOSTINFO_VERDICT read_hostinfo_output(const std::string& output) {
    HOSTINFO_VERDICT verdict;
    verdict.empty = output.empty();
    // The colon and wording keep "Processor online count:" from matching.
    verdict.has_processor_count = contains(output, "Processor count:");
    verdict.kernel_module_missing = contains(output, "WARNING: The vboxdrv kernel module is not loaded.");
    return verdict;
}

bool find_labelled_value(const std::string& output, const std::string& label, std::string& value) {
    size_t at = output.find(label);
    if (at == std::string::npos) return false;
    size_t start = at + label.size();
    size_t end = output.find('\n', start);
    std::string text = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    trim_whitespace(text);
    // A label with nothing after it counts as found and gives an empty value. The label may match
    // anywhere in the text, not only at a line start.
    value = text;
    return true;
}

bool vminfo_names_machine(const std::string& output, const std::string& name) {
    // The closing quote is part of the search, so a name that is only the beginning of another
    // does not match.
    return contains(output, ("name=\"" + name + "\"").c_str());
}

bool vminfo_says_not_found(const std::string& output) {
    return contains(output, "VBOX_E_OBJECT_NOT_FOUND");
}

bool hdinfo_says_registered(const std::string& output) {
    // Registration is inferred from the absence of these three messages, so text with none of
    // them, even empty text, counts as registered.
    return !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !contains(output, "does not match the value");
}

bool hdinfo_owner_uuid(const std::string& output, std::string& uuid) {
    // The opening parenthesis matters: the disk's own "UUID:" and "Parent UUID:" lines have none,
    // so only a machine's UUID is picked up.
    const std::string label = "(UUID: ";
    size_t at = output.find(label);
    if (at == std::string::npos) return false;
    size_t start = at + label.size();
    size_t end = output.find(')', start);
    uuid = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}
