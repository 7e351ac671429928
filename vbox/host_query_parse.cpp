#include "vbox/host_query_parse.h"

#include "support/bounded_string.h"

namespace {

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

bool extpacks_include_remote_desktop(const std::string& output) {
    return contains(output, "Oracle VM VirtualBox Extension Pack") && contains(output, "VBoxVRDP");
}

HOSTINFO_VERDICT read_hostinfo_output(const std::string& output) {
    HOSTINFO_VERDICT verdict;
    verdict.empty = output.empty();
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
    value = text;
    return true;
}

bool vminfo_names_machine(const std::string& output, const std::string& name) {
    return contains(output, ("name=\"" + name + "\"").c_str());
}

bool vminfo_says_not_found(const std::string& output) {
    return contains(output, "VBOX_E_OBJECT_NOT_FOUND");
}

bool hdinfo_says_registered(const std::string& output) {
    return !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !contains(output, "does not match the value");
}

bool hdinfo_owner_uuid(const std::string& output, std::string& uuid) {
    const std::string label = "(UUID: ";
    size_t at = output.find(label);
    if (at == std::string::npos) return false;
    size_t start = at + label.size();
    size_t end = output.find(')', start);
    uuid = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}
