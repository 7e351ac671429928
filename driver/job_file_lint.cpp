/*
 * Finds values in a job file that a job would accept quietly though they probably do not mean what
 * was written, and guesses which known name a misspelt element stands for. value_warnings walks
 * the listed elements in file order, undoes the XML escapes in a copy of the text and passes it to
 * the check_ function chosen by name and depth. The checks convert text by the rules of the job's
 * reader and collect their findings in one WARNINGS object, whose notes go back to the caller.
 * closest_option_name works apart from this, comparing a tag with a fixed name table by edit
 * distance.
 */
#include "driver/job_file_lint.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "machine/job_options.h"
#include "support/xml_escape.h"

namespace {

// Names must be in lower case with underscores, because closest_option_name normalises only the
// tag and compares it with these as they stand. On a tie the earlier name wins.
const char* const OPTIONS[] = {
    "hypervisor", "vm_disk_controller_type", "vm_disk_controller_model", "os_name", "memory_size_mb",
    "job_duration", "minimum_checkpoint_interval", "fraction_done_filename", "enable_cern_dataformat",
    "enable_network", "network_bridged_mode", "enable_shared_directory", "enable_floppyio", "enable_cache_disk",
    "enable_isocontextualization", "enable_remotedesktop", "poll_every_pass", "pf_guest_port", "pf_host_port",
    "copy_to_shared", "trickle_trigger_file", "completion_trigger_file", "port_forward",
};
const char* const PORT_FORWARD_FIELDS[] = {"host_port", "guest_port", "nports", "is_remote"};
const char* const FLAGS[] = {
    "enable_cern_dataformat", "enable_network", "network_bridged_mode", "enable_shared_directory",
    "enable_floppyio", "enable_cache_disk", "enable_isocontextualization", "enable_remotedesktop",
    "poll_every_pass", "is_remote",
};
// More memory than any host that runs jobs has (4 TiB).
const unsigned long long MAX_MEMORY_MB = 4ull * 1024 * 1024;
const int MAX_TCP_PORT = 65535;

std::string normalised(const std::string& name) {
    std::string out;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7F can have.
    for (char c : name) out += c == '-' ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits (insert, delete, replace, swap of neighbours) from a to b, stopping early above `limit`.
size_t edit_distance(const std::string& a, const std::string& b, size_t limit) {
    // A length gap of n takes at least n inserts or deletes, so such a pair needs no table. Past
    // this test the whole table is filled, and the result may still be above the limit.
    if (a.size() > b.size() + limit || b.size() > a.size() + limit) return limit + 1;
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. Row 0 and
    // column 0 are pure inserts and deletes.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours count as one edit instead of two replacements, so "os_naem"
            // is 1 away from "os_name".
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

bool is_one_of(const std::string& name, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (name == names[i]) return true;
    }
    return false;
}

template <size_t N>
bool is_one_of(const std::string& name, const char* const (&names)[N]) {
    // Takes the count from the array type. closest_option_name picks its table at run time and
    // holds only a pointer, so it calls the three-argument form itself.
    return is_one_of(name, names, N);
}

std::string shown(const std::string& text) {
    std::string out = text.substr(0, 64);
    for (char& c : out) {
        // Control characters, line breaks among them, would split or garble the one-line warning.
        // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and
        // being replaced.
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    return out + (text.size() > 64 ? "..." : "");
}

std::string number_text(double value) {
    char text[64];
    // %g keeps six significant digits: 86400.5 stays as it is, 1234567 becomes 1.23457e+06.
    snprintf(text, sizeof(text), "%g", value);
    return text;
}

// As the job's reader converts a real: the whole text, no range error.
bool reads_as_real(const std::string& text, double& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // make a good number look bad.
    errno = 0;
    value = strtod(start, &end);
    return end != start && *end == '\0' && errno == 0;
}

// As the job's reader converts an int: base 0, the whole text, within int.
bool reads_as_int(const std::string& text, long& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    value = strtol(start, &end, 0);
    // Base 0 takes "0x1F90" as 8080 and "010" as 8. The int limits matter where long is wider than
    // int: 3000000000 then converts without a range error and must be refused here.
    return end != start && *end == '\0' && errno == 0 && value >= INT_MIN && value <= INT_MAX;
}

struct WARNINGS {
    std::vector<JOB_FILE_NOTE> notes;
    void add(const JOB_FILE_ELEMENT& e, const std::string& text) {
        JOB_FILE_NOTE note;
        note.line = e.line;
        note.text = "WARNING: " + text;
        notes.push_back(note);
    }
};

// in_effect is the value the parsed job ended up with. It is quoted when the text cannot be read,
// since the job then keeps what it had.
void check_real(WARNINGS& w, const JOB_FILE_ELEMENT& e, const std::string& text, double in_effect) {
    const std::string name = e.name;
    if (e.empty_form || text.empty()) {
        w.add(e, name + " is empty: a job reads it as 0");
        return;
    }
    double value = 0;
    if (!reads_as_real(text, value)) {
        w.add(e, name + " '" + shown(text) + "' is not a number: a job ignores it (" + name + " is " +
                     number_text(in_effect) + ")");
        return;
    }
    // strtod accepts "inf" and "nan" without an error, so they get this far. A number too large,
    // such as 1e999, was already turned away as a range error.
    if (!std::isfinite(value)) {
        w.add(e, name + " '" + shown(text) + "' is not a finite number of seconds");
    } else if (value < 0 && name == "job_duration") {
        w.add(e, "job_duration " + number_text(value) + " is negative: a job would count as done at its first second");
    } else if (value < 0) {
        w.add(e, name + " " + number_text(value) + " is negative: checkpoints would be taken as often as the client allows");
    }
}

// is_port chooses the rule: a port must lie between least and 65535, while a count has only the
// lower bound. Thus nports 0 is reported as below 1, but a large nports passes.
void check_int(WARNINGS& w, const JOB_FILE_ELEMENT& e, const std::string& text, bool is_port, int least) {
    if (e.empty_form || text.empty()) return;  // 0, the default
    long value = 0;
    if (!reads_as_int(text, value)) {
        w.add(e, e.name + " '" + shown(text) + "' is not a whole number a job can read: it ignores it");
        return;
    }
    if (is_port && (value < least || value > MAX_TCP_PORT)) {
        w.add(e, e.name + " " + std::to_string(value) + " is no TCP port (" + std::to_string(least) + " to 65535)");
    } else if (!is_port && value < least) {
        w.add(e, e.name + " " + std::to_string(value) + " is below " + std::to_string(least) + ": no port is forwarded");
    }
}

void check_flag(WARNINGS& w, const JOB_FILE_ELEMENT& e, const std::string& text) {
    if (e.empty_form || text.empty()) return;
    long value = 0;
    // Only text that is no integer is reported, such as "yes". Any readable number, 0 included,
    // passes without a note.
    if (!reads_as_int(text, value)) {
        w.add(e, e.name + " '" + shown(text) + "' is not a number: a job leaves the flag off (write <" + e.name +
                     "/> to switch it on)");
    }
}

void check_memory(WARNINGS& w, const JOB_FILE_ELEMENT& e, const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return;  // refused by the job
    // Leading zeros go first so that the length test below counts real digits: "0004096" becomes
    // "4096", and a text of zeros alone becomes "0".
    const size_t first = text.find_first_not_of('0');
    const std::string digits = first == std::string::npos ? "0" : text.substr(first);
    if (digits == "0") {
        // The limit, 4194304, has seven digits, so eight or more are over it without converting.
        // That also keeps strtoull from overflowing on very long input.
        w.add(e, "memory_size_mb 0: no machine starts without memory");
    } else if (digits.size() > 7 || std::strtoull(digits.c_str(), nullptr, 10) > MAX_MEMORY_MB) {
        w.add(e, "memory_size_mb " + shown(text) + " is more memory than any host has: the machine would not start");
    }
}

}  // namespace

std::string closest_option_name(const std::string& tag, bool in_port_forward) {
    if (tag.empty() || tag[0] == '/') return "";
    std::string name = tag;
    if (!name.empty() && name.back() == '/') name.pop_back();  // an empty element
    const char* const* names = in_port_forward ? PORT_FORWARD_FIELDS : OPTIONS;
    const size_t count = in_port_forward ? sizeof(PORT_FORWARD_FIELDS) / sizeof(*PORT_FORWARD_FIELDS)
                                         : sizeof(OPTIONS) / sizeof(*OPTIONS);
    // Compared before normalising, so a correct name gives no suggestion, while "Memory-Size-MB"
    // goes on and matches memory_size_mb at distance 0.
    if (is_one_of(name, names, count)) return "";
    const std::string wanted = normalised(name);
    std::string best;
    // One more than the largest distance accepted. edit_distance returns 3 for pairs whose lengths
    // differ too much, and the strict comparison below then never picks them.
    size_t best_distance = 3;
    for (size_t i = 0; i < count; i++) {
        const std::string candidate = names[i];
        size_t distance = edit_distance(wanted, candidate, 2);
        if (distance < best_distance) {
            best_distance = distance;
            best = candidate;
        }
    }
    // Two edits of a short name could be anything.
    if (best_distance == 2 && wanted.size() < 6) return "";
    return best;
}

std::vector<JOB_FILE_NOTE> value_warnings(const std::vector<JOB_FILE_ELEMENT>& elements, const VBOX_JOB& job) {
    WARNINGS w;
    bool in_port_forward = false;
    for (const JOB_FILE_ELEMENT& e : elements) {
        // Set by each depth 1 element and kept for the depth 2 elements that follow it, which
        // relies on the list being in file order. It must come before the has_children test, or a
        // port_forward with fields would be skipped unseen.
        if (e.depth == 1) in_port_forward = e.name == "port_forward";
        if (e.has_children) continue;
        std::string text = e.text;
        // The list holds the text as written in the file, so escapes are resolved before a value
        // is judged.
        xml_unescape_text(text);
        if (e.depth == 1) {
            if (e.name == "job_duration") check_real(w, e, text, job.job_duration);
            if (e.name == "minimum_checkpoint_interval") check_real(w, e, text, job.minimum_checkpoint_interval);
            if (e.name == "memory_size_mb") check_memory(w, e, text);
            if (e.name == "pf_guest_port" || e.name == "pf_host_port") check_int(w, e, text, true, 0);
            if (is_one_of(e.name, FLAGS)) check_flag(w, e, text);
        } else if (e.depth == 2 && in_port_forward) {
            // Inside port_forward a port must be at least 1, whereas the pf_ ports above may be 0,
            // their default.
            if (e.name == "host_port" || e.name == "guest_port") check_int(w, e, text, true, 1);
            if (e.name == "nports") check_int(w, e, text, false, 1);
            if (e.name == "is_remote") check_flag(w, e, text);
        }
    }
    return w.notes;
}
