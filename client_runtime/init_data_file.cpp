// Reading and writing init_data.xml. One list of fields (visit_fields) gives
// the order the writer follows and every element the reader knows, so a field
// is never written without being read back.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "client_runtime/app_init_data.h"
#include "support/error_codes.h"
#include "support/mio_stream.h"
#include "support/xml_copy.h"
#include "support/xml_escape.h"
#include "support/xml_reader.h"

namespace {

// Marks text that came from a file. The line end is part of the match, so stored text that begins
// "<project_preferences><a>" does not count as having its own start line.
const char PREFS_START_LINE[] = "<project_preferences>\n";

// Whether a text element is written when its text is empty.
enum class EMPTY_TEXT { WRITTEN, LEFT_OUT };

// The record's elements in the order they are written. Numbers, flags, texts
// and the names (escaped once more than the other texts, and left out when
// empty) each have a visitor method; the host, proxy and preference records
// follow these in their own elements.
template <class RECORD, class VISITOR>
void visit_fields(RECORD& a, VISITOR& v) {
    v.number("major_version", a.major_version);
    v.number("minor_version", a.minor_version);
    v.number("release", a.release);
    v.number("app_version", a.app_version);
    v.number("userid", a.userid);
    v.number("teamid", a.teamid);
    v.number("hostid", a.hostid);
    v.text("app_name", a.app_name, EMPTY_TEXT::LEFT_OUT);
    v.text("symstore", a.symstore, EMPTY_TEXT::LEFT_OUT);
    v.text("acct_mgr_url", a.acct_mgr_url, EMPTY_TEXT::LEFT_OUT);
    v.preferences(a.project_preferences);
    v.name("team_name", a.team_name);
    v.name("user_name", a.user_name);
    v.text("project_dir", a.project_dir, EMPTY_TEXT::LEFT_OUT);
    v.text("kavro_dir", a.kavro_dir, EMPTY_TEXT::LEFT_OUT);
    v.text("authenticator", a.authenticator, EMPTY_TEXT::LEFT_OUT);
    v.text("wu_name", a.wu_name, EMPTY_TEXT::LEFT_OUT);
    v.text("result_name", a.result_name, EMPTY_TEXT::LEFT_OUT);
    v.number("shm_key", a.shm_key);
    v.number("slot", a.slot);
    v.number("client_pid", a.client_pid);
    v.number("wu_cpu_time", a.wu_cpu_time);
    v.number("starting_elapsed_time", a.starting_elapsed_time);
    v.flag("using_sandbox", a.using_sandbox);
    // No line end of its own: readers of this file have always seen
    // user_total_credit on the same line.
    v.flag("vm_extensions_disabled", a.vm_extensions_disabled, "");
    v.number("user_total_credit", a.user_total_credit);
    v.number("user_expavg_credit", a.user_expavg_credit);
    v.number("host_total_credit", a.host_total_credit);
    v.number("host_expavg_credit", a.host_expavg_credit);
    v.number("resource_share_fraction", a.resource_share_fraction);
    v.number("checkpoint_period", a.checkpoint_period);
    v.number("fraction_done_start", a.fraction_done_start);
    v.number("fraction_done_end", a.fraction_done_end);
    v.text("gpu_type", a.gpu_type, EMPTY_TEXT::WRITTEN);
    v.number("gpu_device_num", a.gpu_device_num);
    v.number("gpu_opencl_dev_index", a.gpu_opencl_dev_index);
    v.number("gpu_usage", a.gpu_usage);
    v.number("ncpus", a.ncpus);
    v.number("rsc_fpops_est", a.rsc_fpops_est);
    v.number("rsc_fpops_bound", a.rsc_fpops_bound);
    v.number("rsc_memory_bound", a.rsc_memory_bound);
    v.number("rsc_disk_bound", a.rsc_disk_bound);
    v.number("computation_deadline", a.computation_deadline);
    v.flag("vbox_window", a.vbox_window);
}

// Reads the current element into the field whose tag it is: `found` when one
// was, and `retval` the preferences' failure.
class FIELD_READER {
public:
    FIELD_READER(FILE* f, XML_READER& xp) : f_(f), xp_(xp) {}

    void number(const char* tag, int& value) {
        if (!found) found = xp_.read_int(tag, value);
    }
    void number(const char* tag, double& value) {
        if (!found) found = xp_.read_double(tag, value);
    }
    void flag(const char* tag, bool& value, const char* = "") {
        if (!found) found = xp_.read_bool(tag, value);
    }
    template <size_t N>
    void text(const char* tag, char (&value)[N], EMPTY_TEXT) {
        if (!found) found = xp_.read_text(tag, value, N);
    }
    template <size_t N>
    void name(const char* tag, char (&value)[N]) {
        if (found || !xp_.read_text(tag, value, N)) return;
        found = true;
        xml_unescape_text(value);
    }
    void preferences(std::string& value) {
        if (found || !xp_.tag_is("project_preferences")) return;
        found = true;
        // Raw copy straight from the file: the reader holds no look-ahead,
        // so the file stands just after the start tag's ">".
        char* text = nullptr;
        retval = read_element_with_tags(f_, "project_preferences", &text);
        if (retval) return;
        try {
            value = text;
        } catch (const std::bad_alloc&) {
            retval = ERR_MALLOC;
        }
        free(text);
    }

    bool found = false;
    int retval = 0;

private:
    FILE* f_;
    XML_READER& xp_;
};

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIO_STREAM stream;
    stream.attach_file(f);
    XML_READER xp(stream);
    if (!xp.expect_root("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_PARSE;
    }

    aid = APP_INIT_DATA();
    aid.fraction_done_end = 1.0;

    for (;;) {
        if (xp.next_tag()) {
            fprintf(stderr, "parse_init_data_file: no end tag\n");
            return ERR_XML_PARSE;
        }
        if (!xp.token_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.current_tag);
            continue;
        }
        if (xp.tag_is("/app_init_data")) return 0;

        if (xp.tag_is("global_preferences")) {
            GLOBAL_PREFS_MASK mask;
            bool venue_found = false;
            int retval = aid.global_preferences.parse(xp, "", venue_found, mask);
            if (retval) return retval;
            continue;
        }
        if (xp.tag_is("host_info")) {
            aid.host_info.parse(xp);   // what was read stays, even on failure
            continue;
        }
        if (xp.tag_is("proxy_info")) {
            aid.proxy_info.parse(xp);
            continue;
        }
        FIELD_READER field(f, xp);
        visit_fields(aid, field);
        if (field.retval) return field.retval;
        if (field.found) continue;
        xp.skip_element(xp.current_tag, false, "parse_init_data_file");
    }
}

namespace {

// Writes each field as one element.
class FIELD_WRITER {
public:
    explicit FIELD_WRITER(FILE* f) : f_(f) {}

    void number(const char* tag, int value) { fprintf(f_, "<%s>%d</%s>\n", tag, value, tag); }
    void number(const char* tag, double value) { fprintf(f_, "<%s>%f</%s>\n", tag, value, tag); }
    void flag(const char* tag, bool value, const char* line_end = "\n") {
        fprintf(f_, "<%s>%d</%s>%s", tag, value ? 1 : 0, tag, line_end);
    }
    void text(const char* tag, const char* value, EMPTY_TEXT empty) {
        if (value[0] || empty == EMPTY_TEXT::WRITTEN) fprintf(f_, "<%s>%s</%s>\n", tag, value, tag);
    }
    void name(const char* tag, const char* value) {
        if (!value[0]) return;
        char buf[2048];
        xml_escape_text(value, buf, sizeof(buf));
        fprintf(f_, "<%s>%s</%s>\n", tag, buf, tag);
    }
    // Text read from a file already carries its own start line and end line;
    // it is written so that reading it back gives the same text again (the
    // start tag's line then ends where the stored one did).
    void preferences(const std::string& value) {
        if (value.empty()) return;
        const char* prefs = value.c_str();
        size_t start_len = sizeof(PREFS_START_LINE) - 1;
        if (!strncmp(prefs, PREFS_START_LINE, start_len)) {
            fprintf(f_, "<project_preferences>%s", prefs + start_len);
        } else {
            fprintf(f_, "<project_preferences>\n%s</project_preferences>\n", prefs);
        }
    }

private:
    FILE* f_;
};

}  // namespace

int write_init_data_file(FILE* f, const APP_INIT_DATA& ai) {
    fprintf(f, "<app_init_data>\n");
    FIELD_WRITER writer(f);
    visit_fields(ai, writer);

    MIO_STREAM out;
    out.attach_file(f);
    ai.host_info.write(out, true, true);
    ai.proxy_info.write(out);
    ai.global_preferences.write(out);
    fprintf(f, "</app_init_data>\n");
    return 0;
}
