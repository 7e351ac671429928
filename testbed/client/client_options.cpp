#include "testbed/client/client_options.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "testbed/client/script.h"

namespace {

// Takes a finite number of at least 0 that uses up the whole text: "2.5" passes, while "2s", "-1"
// and an empty text fail. strtod also understands "inf" and "nan", which is why isfinite is
// needed. The target is overwritten even when the result is false.
bool to_double(const char* text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = strtod(text, &end);
    return end != text && *end == '\0' && !errno && std::isfinite(value) && value >= 0;
}

// Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8. Unlike to_double, it leaves the
// target alone on failure.
bool to_int(const char* text, int& value) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 0);
    // long may have 64 bits, so the range of int is checked by hand. The lowest value is written
    // as a subtraction because 2147483648 does not fit a 32-bit long.
    if (end == text || *end || errno || v < -2147483647L - 1 || v > 2147483647L) return false;
    value = static_cast<int>(v);
    return true;
}

// Ties a relative path to the current directory, so it keeps its meaning when it is used from
// another one: in /tmp, "out" becomes "/tmp/out". An empty path stays empty, which lets the check
// for a missing slot catch it. If the directory cannot be read, the path is returned as given.
std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

// The parser assigns no time limit or grace when the option is absent, so the defaults quoted here
// have to agree with the values the struct starts with.
const char* client_usage() {
    return "usage: kavro-client --slot DIR [options] -- PROGRAM [ARGUMENTS...]\n"
           "  --report FILE          report file (default DIR/client_report.txt)\n"
           "  --script FILE          timed script of client actions\n"
           "  --time-limit SECONDS   stop the program after this long (default 60)\n"
           "  --grace SECONDS        from SIGTERM to SIGKILL when stopping (default 2)\n"
           "  --heartbeat MODE       on (default), off or suspend_network\n"
           "  --heartbeat-text TEXT  extra text in every heartbeat\n"
           "  --client-pid           give a client_pid that lives as long as the client\n"
           "  --client-pid-value N   give N as client_pid\n"
           "  --shm-key N            System V segment with key N (default: a free key)\n"
           "  --mmap                 shm_key -1 and the file kavro_mmap_file\n"
           "  --no-segment           name a segment in the init data but create none\n"
           "  --no-init-data         write no init_data.xml\n"
           "  --init NAME=VALUE      set an element of init_data.xml\n"
           "  --init-xml TEXT        raw XML inside <app_init_data>\n"
           "  --env NAME=VALUE       set in the program's environment\n"
           "  --output FILE          append the program's standard output and error to FILE\n"
           "  --marker NAME          report this slot file too when present\n";
}

bool parse_client_options(int argc, const char* const argv[], CLIENT_OPTIONS& o, std::string& error,
                          bool& help) {
    help = false;
    int i = 1;
    // Moves i onto the value, and the loop's own step then goes past it. The next argument is
    // taken whatever it looks like: in "--env --" the "--" is the value, not the end of the
    // options. Null means the list ran out, with error already set.
    auto value = [&](const char* option) -> const char* {
        if (i + 1 >= argc) {
            error = std::string(option) + " needs a value";
            return nullptr;
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        const char* v = nullptr;
        if (strcmp(arg, "--") == 0) {
            // Nothing after "--" is interpreted, so a program may have its own --help or --slot.
            for (++i; i < argc; ++i) o.program.push_back(argv[i]);
            break;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            help = true;
            // Returns before the required options are checked. The caller has to look at help
            // first, since the slot and program may be empty.
            return true;
        } else if (strcmp(arg, "--client-pid") == 0) {
            o.client_pid = true;
        } else if (strcmp(arg, "--mmap") == 0) {
            o.mmap = true;
        } else if (strcmp(arg, "--no-segment") == 0) {
            o.no_segment = true;
        } else if (strcmp(arg, "--no-init-data") == 0) {
            o.no_init_data = true;
        } else if (strcmp(arg, "--slot") == 0) {
            if (!(v = value(arg))) return false;
            o.slot_dir = absolute(v);
        } else if (strcmp(arg, "--report") == 0) {
            if (!(v = value(arg))) return false;
            o.report_path = absolute(v);
        } else if (strcmp(arg, "--script") == 0) {
            if (!(v = value(arg))) return false;
            o.script_path = v;
        } else if (strcmp(arg, "--output") == 0) {
            if (!(v = value(arg))) return false;
            o.output_path = absolute(v);
        } else if (strcmp(arg, "--time-limit") == 0 || strcmp(arg, "--grace") == 0) {
            if (!(v = value(arg))) return false;
            // The two names first differ at index 2: 't' in "--time-limit", 'g' in "--grace".
            double& target = arg[2] == 't' ? o.time_limit : o.grace;
            if (!to_double(v, target)) {
                error = std::string(arg) + " needs a number of seconds, not '" + v + "'";
                return false;
            }
        } else if (strcmp(arg, "--heartbeat") == 0) {
            if (!(v = value(arg))) return false;
            o.heartbeat_mode = v;
            if (o.heartbeat_mode != "on" && o.heartbeat_mode != "off" && o.heartbeat_mode != "suspend_network") {
                error = "--heartbeat takes on, off or suspend_network";
                return false;
            }
        } else if (strcmp(arg, "--heartbeat-text") == 0) {
            if (!(v = value(arg))) return false;
            o.heartbeat_text = v;
        } else if (strcmp(arg, "--client-pid-value") == 0) {
            if (!(v = value(arg))) return false;
            // 0 has to be refused, because further down a client_pid_value of 0 means the option
            // was not given.
            if (!to_int(v, o.client_pid_value) || o.client_pid_value <= 0) {
                error = "--client-pid-value needs a process id";
                return false;
            }
        } else if (strcmp(arg, "--shm-key") == 0) {
            if (!(v = value(arg))) return false;
            // -1 is what --mmap stands for, so it cannot also be the key of a System V segment.
            if (!to_int(v, o.shm_key) || o.shm_key == -1 || o.shm_key == 0) {
                error = "--shm-key needs a key other than 0 and -1 (use --mmap for -1)";
                return false;
            }
            // A flag of its own records that the option was used, so the conflict check need not
            // read a meaning into the key.
            o.shm_key_given = true;
        } else if (strcmp(arg, "--init") == 0) {
            if (!(v = value(arg))) return false;
            const char* eq = strchr(v, '=');
            // The name must not be empty, but the value may be: "A=" is accepted.
            if (!eq || eq == v) {
                error = std::string("--init needs NAME=VALUE, not '") + v + "'";
                return false;
            }
            // Splits at the first "=", so "a=b=c" gives the name "a" and the value "b=c".
            o.init_fields.emplace_back(std::string(v, eq), std::string(eq + 1));
        } else if (strcmp(arg, "--init-xml") == 0) {
            if (!(v = value(arg))) return false;
            // Repeats add up here, as they do for --init, --env and --marker. For options with a
            // single value the last one wins.
            o.init_xml.push_back(v);
        } else if (strcmp(arg, "--env") == 0) {
            if (!(v = value(arg))) return false;
            const char* eq = strchr(v, '=');
            if (!eq || eq == v) {
                error = std::string("--env needs NAME=VALUE, not '") + v + "'";
                return false;
            }
            // Kept whole as NAME=VALUE, unlike the --init pairs.
            o.environment.push_back(v);
        } else if (strcmp(arg, "--marker") == 0) {
            if (!(v = value(arg))) return false;
            if (!is_plain_file_name(v)) {
                error = std::string("--marker needs a file name in the slot, not '") + v + "'";
                return false;
            }
            o.markers.push_back(v);
        } else {
            error = std::string("unknown option '") + arg + "'";
            return false;
        }
    }
    // This also catches a --slot given with an empty text.
    if (o.slot_dir.empty()) {
        error = "--slot is required";
        return false;
    }
    if (o.program.empty()) {
        error = "no program given (after --)";
        return false;
    }
    // Both options decide the key in the init data, so only one of them may be given.
    if (o.mmap && o.shm_key_given) {
        error = "--mmap and --shm-key exclude each other";
        return false;
    }
    if (o.client_pid && o.client_pid_value) {
        error = "--client-pid and --client-pid-value exclude each other";
        return false;
    }
    // Comes last because it builds on slot_dir, which is known to be set only after the check
    // above.
    if (o.report_path.empty()) o.report_path = o.slot_dir + "/client_report.txt";
    return true;
}
