// The init data file the stand-in writes into the slot before it starts the
// program, and again when its script changes a setting.
//
// The document is "<app_init_data>", one "<name>value</name>" line per field
// in order, the raw XML fragments, "</app_init_data>". Values are escaped
// ("&", "<", ">"); the fragments are written as they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

class INIT_DATA_DOC {
public:
    // The fields every run has, for a slot at `slot_dir` (absolute).
    explicit INIT_DATA_DOC(const std::string& slot_dir);

    // Replaces the field's value, or adds the field at the end.
    void set(const std::string& name, const std::string& value);
    // "" when the field is not there.
    std::string get(const std::string& name) const;
    void remove(const std::string& name);

    void add_xml(const std::string& fragment) { fragments_.push_back(fragment); }
    void replace_xml(const std::string& fragment) { fragments_.assign(1, fragment); }

    std::string render() const;
    // Writes `path` through a temporary file renamed into place, so the
    // program never reads half a file. False on failure.
    bool write(const std::string& path) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
    std::vector<std::string> fragments_;
};

// "&" "<" ">" as entities; everything else as it is.
std::string escape_xml_value(const std::string& value);
