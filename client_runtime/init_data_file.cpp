// Reading and writing init_data.xml.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

// The four read_..._field helpers share one contract: the || chain tries the names until one fits
// the current tag, and true tells the parse loop that the tag is dealt with. A new field needs its
// line in one of these chains and another in write_init_data_file, or it is lost between writing
// and reading.
bool read_int_field(XML_READER& xp, APP_INIT_DATA& aid) {
    return xp.read_int("major_version", aid.major_version) ||
           xp.read_int("minor_version", aid.minor_version) ||
           xp.read_int("release", aid.release) ||
           xp.read_int("app_version", aid.app_version) ||
           xp.read_int("userid", aid.userid) || xp.read_int("teamid", aid.teamid) ||
           xp.read_int("hostid", aid.hostid) || xp.read_int("shm_key", aid.shm_key) ||
           xp.read_int("slot", aid.slot) || xp.read_int("client_pid", aid.client_pid) ||
           xp.read_int("gpu_device_num", aid.gpu_device_num) ||
           xp.read_int("gpu_opencl_dev_index", aid.gpu_opencl_dev_index);
}

// The sizeof arguments give the real capacity only because these members are arrays. If one became
// a pointer, the limit would shrink to the size of the pointer.
bool read_text_field(XML_READER& xp, APP_INIT_DATA& aid) {
    // read_text takes off one level of escaping and the call below the second, in place.
    // "E&amp;amp;F" in the file becomes "E&amp;F" and then "E&F". The app_name text gets only the
    // first step.
    if (xp.read_text("user_name", aid.user_name, sizeof(aid.user_name))) {
        // The client escapes these names once more than the others.
        xml_unescape_text(aid.user_name);
        return true;
    }
    if (xp.read_text("team_name", aid.team_name, sizeof(aid.team_name))) {
        xml_unescape_text(aid.team_name);
        return true;
    }
    return xp.read_text("app_name", aid.app_name, sizeof(aid.app_name)) ||
           xp.read_text("symstore", aid.symstore, sizeof(aid.symstore)) ||
           xp.read_text("acct_mgr_url", aid.acct_mgr_url, sizeof(aid.acct_mgr_url)) ||
           xp.read_text("project_dir", aid.project_dir, sizeof(aid.project_dir)) ||
           xp.read_text("kavro_dir", aid.kavro_dir, sizeof(aid.kavro_dir)) ||
           xp.read_text("authenticator", aid.authenticator, sizeof(aid.authenticator)) ||
           xp.read_text("wu_name", aid.wu_name, sizeof(aid.wu_name)) ||
           xp.read_text("result_name", aid.result_name, sizeof(aid.result_name)) ||
           xp.read_text("gpu_type", aid.gpu_type, sizeof(aid.gpu_type));
}

bool read_double_field(XML_READER& xp, APP_INIT_DATA& aid) {
    return xp.read_double("user_total_credit", aid.user_total_credit) ||
           xp.read_double("user_expavg_credit", aid.user_expavg_credit) ||
           xp.read_double("host_total_credit", aid.host_total_credit) ||
           xp.read_double("host_expavg_credit", aid.host_expavg_credit) ||
           xp.read_double("resource_share_fraction", aid.resource_share_fraction) ||
           xp.read_double("rsc_fpops_est", aid.rsc_fpops_est) ||
           xp.read_double("rsc_fpops_bound", aid.rsc_fpops_bound) ||
           xp.read_double("rsc_memory_bound", aid.rsc_memory_bound) ||
           xp.read_double("rsc_disk_bound", aid.rsc_disk_bound) ||
           xp.read_double("computation_deadline", aid.computation_deadline) ||
           xp.read_double("wu_cpu_time", aid.wu_cpu_time) ||
           xp.read_double("starting_elapsed_time", aid.starting_elapsed_time) ||
           xp.read_double("checkpoint_period", aid.checkpoint_period) ||
           xp.read_double("gpu_usage", aid.gpu_usage) || xp.read_double("ncpus", aid.ncpus) ||
           xp.read_double("fraction_done_start", aid.fraction_done_start) ||
           xp.read_double("fraction_done_end", aid.fraction_done_end);
}

// An element pair with nothing between its tags counts as handled and reads as false.
bool read_bool_field(XML_READER& xp, APP_INIT_DATA& aid) {
    return xp.read_bool("using_sandbox", aid.using_sandbox) ||
           xp.read_bool("vm_extensions_disabled", aid.vm_extensions_disabled) ||
           xp.read_bool("vbox_window", aid.vbox_window);
}

}  // namespace

// Returns 0 only when the end tag of the root is reached. After any later failure the record keeps
// what was read up to that point, so the caller must look at the result before relying on it. The
// file stays open and belongs to the caller.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIO_STREAM stream;
    stream.attach_file(f);
    XML_READER xp(stream);
    // This check comes before the record is reset, so input without the right root leaves the
    // caller's values as they were.
    if (!xp.expect_root("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_PARSE;
    }

    // A record may be used for several reads. Its old preferences text is heap memory, so it is
    // released before the fields are reset.
    aid.free_project_preferences();
    aid.clear();
    // Defaults for a file that lacks these two elements: the job covers the whole range from 0 to
    // 1. A freshly constructed record has 0 as its end instead.
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1.0;

    for (;;) {
        // A true result means that the input has run out. Getting here without the root's end tag
        // is an error, even if every field was read.
        if (xp.next_tag()) {
            fprintf(stderr, "parse_init_data_file: no end tag\n");
            return ERR_XML_PARSE;
        }
        // The reader also delivers loose text as a token, with the words in current_tag. It is
        // reported and passed over, because it does not make the fields around it unusable.
        if (!xp.token_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.current_tag);
            continue;
        }
        if (xp.tag_is("/app_init_data")) return 0;

        if (xp.tag_is("project_preferences")) {
            // Raw copy straight from the file: the reader holds no look-ahead,
            // so the file stands just after the start tag's ">".
            char* text = nullptr;
            // On success the allocated text passes to the record. On failure the function leaves
            // before the assignment, so the record never holds half an element.
            int retval = read_element_with_tags(f, "project_preferences", &text);
            if (retval) return retval;
            // A second preferences element in the same file replaces the first. Without this call
            // the earlier text would leak.
            aid.free_project_preferences();
            aid.project_preferences = text;
            continue;
        }
        // The empty venue name selects no venue, and the mask and venue_found results are not
        // used. Unlike host_info and proxy_info, a failure in here ends the whole parse.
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
        if (read_int_field(xp, aid)) continue;
        if (read_text_field(xp, aid)) continue;
        if (read_double_field(xp, aid)) continue;
        if (read_bool_field(xp, aid)) continue;
        // No helper knew the tag. Skipping the element keeps an unknown field from failing the
        // read.
        xp.skip_element(xp.current_tag, false, "parse_init_data_file");
    }
}

namespace {

// The preferences element. Text read from a file already carries its own
// start line and end line; it is written so that reading it back gives the
// same text again (the start tag's line then ends where the stored one did).
void write_project_preferences(FILE* f, const char* prefs) {
    // The array size counts the closing NUL, so one is taken off: 22 characters are compared, the
    // line end included.
    size_t start_len = sizeof(PREFS_START_LINE) - 1;
    // The reader puts a line end after the start tag, so the stored one is left out here.
    // "<project_preferences>\n<a>1</a>\n" goes out as "<project_preferences><a>1</a>\n"; otherwise
    // each round trip would add an empty line. The end tag comes with the stored text.
    if (!strncmp(prefs, PREFS_START_LINE, start_len)) {
        fprintf(f, "<project_preferences>%s", prefs + start_len);
    } else {
        // Bare text must finish with a line end of its own. The end tag follows it directly, and
        // the reader drops whatever shares a line with that tag.
        fprintf(f, "<project_preferences>\n%s</project_preferences>\n", prefs);
    }
}

}  // namespace

int write_init_data_file(FILE* f, const APP_INIT_DATA& ai) {
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            ai.major_version, ai.minor_version, ai.release, ai.app_version, ai.userid,
            ai.teamid, ai.hostid);
    // Empty strings are left out, which loses nothing: the reader clears the record first, so a
    // missing element reads back as empty.
    if (ai.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", ai.app_name);
    if (ai.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", ai.symstore);
    if (ai.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", ai.acct_mgr_url);
    if (ai.project_preferences && ai.project_preferences[0]) {
        write_project_preferences(f, ai.project_preferences);
    }
    // One scratch buffer serves both names, so each must be printed before the next is escaped
    // into it.
    char buf[2048];
    if (ai.team_name[0]) {
        xml_escape_text(ai.team_name, buf, sizeof(buf));
        fprintf(f, "<team_name>%s</team_name>\n", buf);
    }
    if (ai.user_name[0]) {
        xml_escape_text(ai.user_name, buf, sizeof(buf));
        fprintf(f, "<user_name>%s</user_name>\n", buf);
    }
    if (ai.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", ai.project_dir);
    if (ai.kavro_dir[0]) fprintf(f, "<kavro_dir>%s</kavro_dir>\n", ai.kavro_dir);
    if (ai.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", ai.authenticator);
    if (ai.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", ai.wu_name);
    if (ai.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", ai.result_name);
    // From here on values are written whatever they hold, including zeros, a device number of -1
    // and an empty gpu_type. In the long call below only position ties a value to its element, so
    // format and arguments must change together.
    fprintf(f, "<shm_key>%d</shm_key>\n", ai.shm_key);
    // The vm_extensions_disabled line has no line end of its own: readers of
    // this file have always seen user_total_credit on the same line.
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n"
            "<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            ai.slot, ai.client_pid, ai.wu_cpu_time, ai.starting_elapsed_time,
            ai.using_sandbox ? 1 : 0, ai.vm_extensions_disabled ? 1 : 0, ai.user_total_credit,
            ai.user_expavg_credit, ai.host_total_credit, ai.host_expavg_credit,
            ai.resource_share_fraction, ai.checkpoint_period, ai.fraction_done_start,
            ai.fraction_done_end, ai.gpu_type, ai.gpu_device_num, ai.gpu_opencl_dev_index,
            ai.gpu_usage, ai.ncpus, ai.rsc_fpops_est, ai.rsc_fpops_bound, ai.rsc_memory_bound,
            ai.rsc_disk_bound, ai.computation_deadline, ai.vbox_window ? 1 : 0);

    // The nested sections go through a stream on the same FILE, so their output follows what was
    // printed above, and the closing tag comes after them.
    MIO_STREAM out;
    out.attach_file(f);
    ai.host_info.write(out, true, true);
    ai.proxy_info.write(out);
    ai.global_preferences.write(out);
    // The reader accepts a file only once it sees this tag, so output cut off earlier is refused
    // with ERR_XML_PARSE.
    fprintf(f, "</app_init_data>\n");
    return 0;
}
