/*
 * Keeps the init data as an ordered list of fields plus raw XML fragments and turns both into text
 * on demand. The constructor fills in the defaults, later edits find a field by a linear search on
 * its name, and write hands the rendered text to replace_file_contents. Rendering leaves the
 * document unchanged, so it can be edited and written again.
 */
#include "testbed/client/init_data_doc.h"

#include "testbed/client/file_replace.h"

INIT_DATA_DOC::INIT_DATA_DOC(const std::string& slot_dir) {
    // A client of a recent version running one job of a test project.
    fields_ = {
        {"major_version", "7"},
        {"minor_version", "24"},
        {"release", "0"},
        {"app_version", "100"},
        {"app_name", "guestpilot"},
        {"project_dir", slot_dir},
        {"kavro_dir", slot_dir},
        {"wu_name", "testbed_wu"},
        {"result_name", "testbed_wu_0"},
        {"slot", "0"},
        {"wu_cpu_time", "0.000000"},
        {"starting_elapsed_time", "0.000000"},
        {"checkpoint_period", "600.000000"},
        {"fraction_done_start", "0.000000"},
        {"fraction_done_end", "1.000000"},
        {"ncpus", "1.000000"},
        {"rsc_memory_bound", "2147483648.000000"},
        {"rsc_disk_bound", "10737418240.000000"},
    };
}

void INIT_DATA_DOC::set(const std::string& name, const std::string& value) {
    // Overwriting a match keeps names unique, which lets get and remove stop at the first one they
    // find.
    for (auto& field : fields_) {
        if (field.first == name) {
            field.second = value;
            return;
        }
    }
    fields_.emplace_back(name, value);
}

std::string INIT_DATA_DOC::get(const std::string& name) const {
    for (const auto& field : fields_) {
        if (field.first == name) return field.second;
    }
    return "";
}

void INIT_DATA_DOC::remove(const std::string& name) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (it->first == name) {
            fields_.erase(it);
            return;
        }
    }
}

std::string INIT_DATA_DOC::render() const {
    std::string out = "<app_init_data>\n";
    for (const auto& field : fields_) {
        out += "<" + field.first + ">" + escape_xml_value(field.second) + "</" + field.first + ">\n";
    }
    for (const std::string& fragment : fragments_) {
        out += fragment;
        // A fragment that lacks a final line break gets one, so the next fragment or the end tag
        // starts on its own line.
        if (!fragment.empty() && fragment.back() != '\n') out += "\n";
    }
    out += "</app_init_data>\n";
    return out;
}

bool INIT_DATA_DOC::write(const std::string& path) const {
    return replace_file_contents(path, render(), ".new");
}

std::string escape_xml_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        // One pass over the input, so the "&" of an entity just added is not escaped again: "<"
        // gives "&lt;", not "&amp;lt;".
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}
