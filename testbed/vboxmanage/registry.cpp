/*
 * Keeps machines, media and failure counts in memory and converts them to and from tab-separated
 * text. A session takes the lock in open, parses the file into its registry, and writes it back in
 * save if the changed flag is set; the lock lasts until the session is destroyed. The registry
 * file and a machine's settings file share one machine block, written by format_machine and read
 * back by parse_machine_header and parse_machine_line, so a change to a record has to be made on
 * both sides. Both parsers fill local objects first and hand them over once the text has proved
 * complete.
 */
#include "testbed/vboxmanage/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "testbed/vboxmanage/text_util.h"

namespace standin {

std::string MACHINE::folder() const { return dirname_of(settings_file); }

std::string MACHINE::log_folder() const { return folder() + "/Logs"; }

std::string MACHINE::setting(const std::string& key, const std::string& fallback) const {
    auto it = settings.find(key);
    return it == settings.end() ? fallback : it->second;
}

CONTROLLER* MACHINE::find_controller(const std::string& controller_name) {
    for (CONTROLLER& c : controllers) {
        if (c.name == controller_name) return &c;
    }
    return nullptr;
}

// UUIDs are tried over the whole list before names, so a snapshot whose name looks like another
// one's UUID cannot hide it. Braces are stripped for the UUID comparison alone; a name has to
// match exactly as given.
SNAPSHOT* MACHINE::find_snapshot(const std::string& name_or_uuid) {
    std::string key = strip_braces(name_or_uuid);
    for (SNAPSHOT& s : snapshots) {
        if (s.uuid == key) return &s;
    }
    for (SNAPSHOT& s : snapshots) {
        if (s.name == name_or_uuid) return &s;
    }
    return nullptr;
}

// Same order as find_snapshot: all UUIDs first, then names. With two machines of the same name the
// earlier one wins. The pointer is valid until the machines vector is changed.
MACHINE* REGISTRY::find_machine(const std::string& name_or_uuid) {
    std::string key = strip_braces(name_or_uuid);
    for (MACHINE& m : machines) {
        if (m.uuid == key) return &m;
    }
    for (MACHINE& m : machines) {
        if (m.name == name_or_uuid) return &m;
    }
    return nullptr;
}

MEDIUM* REGISTRY::find_medium(const std::string& type, const std::string& location_or_uuid) {
    std::string key = strip_braces(location_or_uuid);
    for (MEDIUM& m : media) {
        // An empty type matches media of any type. UUID and location are tested in the same pass,
        // so the first entry in list order that fits either one is returned.
        if ((type.empty() || m.type == type) && (m.uuid == key || m.location == location_or_uuid)) {
            return &m;
        }
    }
    return nullptr;
}

MEDIUM* REGISTRY::find_medium_by_uuid(const std::string& uuid) {
    for (MEDIUM& m : media) {
        if (m.uuid == uuid) return &m;
    }
    return nullptr;
}

std::vector<std::string> REGISTRY::machines_using(const std::string& medium_uuid) const {
    std::vector<std::string> names;
    for (const MACHINE& m : machines) {
        for (const ATTACHMENT& a : m.attachments) {
            if (a.medium == medium_uuid) {
                names.push_back(m.name + " (UUID: " + m.uuid + ")");
                // One hit is enough; going on would list a machine twice when the medium sits in
                // two of its slots.
                break;
            }
        }
    }
    return names;
}

// Attachments that name the UUID are left alone, so a caller should consult machines_using first.
// An unknown UUID changes nothing.
void REGISTRY::remove_medium(const std::string& uuid) {
    for (size_t i = 0; i < media.size(); ++i) {
        if (media[i].uuid == uuid) {
            media.erase(media.begin() + static_cast<long>(i));
            return;
        }
    }
}

namespace {

std::string number(double value) {
    std::ostringstream out;
    // Seventeen significant digits bring a double back unchanged. The default of six would turn
    // 1700000000.5 into 1.7e+09 and lose the time.
    out.precision(17);
    out << value;
    return out.str();
}

// Text that does not start with a number gives 0 and is not reported as damage.
int to_int(const std::string& text) { return atoi(text.c_str()); }

// The machine block, shared by the registry and the settings file. Media are
// written with their type and location beside the UUID.
void format_machine(std::ostringstream& out, const MACHINE& m,
                    const std::vector<MEDIUM>& media) {
    // These ten columns are read back by position in parse_machine_header. An empty value, such as
    // pid_start of a stopped machine, still has to take up its column.
    out << join_tabs({"machine", m.uuid, m.name, m.settings_file, m.state,
                      number(m.state_changed_at), std::to_string(m.pid), m.pid_start,
                      number(m.started_at), m.current_snapshot})
        << '\n';
    for (const auto& kv : m.settings) out << join_tabs({"set", kv.first, kv.second}) << '\n';
    for (const CONTROLLER& c : m.controllers) {
        out << join_tabs({"controller", c.name, c.bus, c.model, std::to_string(c.port_count),
                          c.host_io_cache ? "on" : "off"})
            << '\n';
    }
    for (const ATTACHMENT& a : m.attachments) {
        std::string type, location;
        // An empty drive, or a medium missing from the list, leaves type and location empty, but
        // the line keeps the eight columns that parse_machine_line asks for.
        for (const MEDIUM& medium : media) {
            if (medium.uuid == a.medium) {
                type = medium.type;
                location = medium.location;
            }
        }
        out << join_tabs({"attach", a.controller, std::to_string(a.port), std::to_string(a.device),
                          a.type, a.medium, type, location})
            << '\n';
    }
    for (const BANDWIDTH_GROUP& g : m.bandwidth_groups) {
        out << join_tabs({"bwgroup", g.name, g.type, g.limit}) << '\n';
    }
    for (const SHARED_FOLDER& f : m.shared_folders) {
        out << join_tabs({"sharedfolder", f.name, f.host_path}) << '\n';
    }
    for (const NAT_RULE& r : m.nat_rules) {
        out << join_tabs({"natpf", r.name, r.protocol, r.host_ip, std::to_string(r.host_port),
                          r.guest_ip, std::to_string(r.guest_port)})
            << '\n';
    }
    for (const SNAPSHOT& s : m.snapshots) {
        out << join_tabs({"snapshot", s.uuid, s.parent, s.name, s.online ? "1" : "0",
                          number(s.taken_at)})
            << '\n';
    }
    out << "end\n";
}

// Reads the lines of one machine block (after its "machine" line) into `m`;
// media named by attachments are appended to `media`.
bool parse_machine_line(const std::vector<std::string>& f, MACHINE* m,
                        std::vector<MEDIUM>* media) {
    // f[0] must exist; both callers skip empty lines before splitting. The size checks are
    // minimums, so extra columns at the end are ignored, while a short or unknown record returns
    // false and makes the caller refuse the whole file.
    const std::string& kind = f[0];
    if (kind == "set" && f.size() >= 3) {
        m->settings[f[1]] = f[2];
    } else if (kind == "controller" && f.size() >= 6) {
        CONTROLLER c;
        c.name = f[1];
        c.bus = f[2];
        c.model = f[3];
        c.port_count = to_int(f[4]);
        c.host_io_cache = f[5] == "on";
        m->controllers.push_back(c);
    } else if (kind == "attach" && f.size() >= 8) {
        ATTACHMENT a;
        a.controller = f[1];
        a.port = to_int(f[2]);
        a.device = to_int(f[3]);
        a.type = f[4];
        a.medium = f[5];
        m->attachments.push_back(a);
        // The registry parser passes null here because its file has separate medium records. For a
        // settings file this is the one source of media; a medium attached twice is appended
        // twice, and an empty drive adds nothing.
        if (media && !a.medium.empty()) media->push_back(MEDIUM{a.medium, f[6], f[7]});
    } else if (kind == "bwgroup" && f.size() >= 4) {
        m->bandwidth_groups.push_back(BANDWIDTH_GROUP{f[1], f[2], f[3]});
    } else if (kind == "sharedfolder" && f.size() >= 3) {
        m->shared_folders.push_back(SHARED_FOLDER{f[1], f[2]});
    } else if (kind == "natpf" && f.size() >= 7) {
        NAT_RULE r;
        r.name = f[1];
        r.protocol = f[2];
        r.host_ip = f[3];
        r.host_port = to_int(f[4]);
        r.guest_ip = f[5];
        r.guest_port = to_int(f[6]);
        m->nat_rules.push_back(r);
    } else if (kind == "snapshot" && f.size() >= 6) {
        SNAPSHOT s;
        s.uuid = f[1];
        s.parent = f[2];
        s.name = f[3];
        s.online = f[4] == "1";
        s.taken_at = atof(f[5].c_str());
        m->snapshots.push_back(s);
    } else {
        return false;
    }
    return true;
}

bool parse_machine_header(const std::vector<std::string>& f, MACHINE* m) {
    if (f.size() < 10) return false;
    m->uuid = f[1];
    m->name = f[2];
    m->settings_file = f[3];
    m->state = f[4];
    m->state_changed_at = atof(f[5].c_str());
    m->pid = to_int(f[6]);
    m->pid_start = f[7];
    m->started_at = atof(f[8].c_str());
    m->current_snapshot = f[9];
    return true;
}

// Both parsers skip lines that start with "#", so these headers are for human readers and carry no
// version or check.
const char kRegistryHeader[] = "# VirtualBox stand-in registry; one record per line, tab-separated\n";
const char kSettingsHeader[] = "# VirtualBox stand-in machine settings\n";

}  // namespace

std::string format_registry(const REGISTRY& registry) {
    std::ostringstream out;
    out << kRegistryHeader;
    // The machine blocks repeat type and location of their media, but on reading the registry the
    // medium records below are what counts.
    for (const MACHINE& m : registry.machines) format_machine(out, m, registry.media);
    for (const MEDIUM& m : registry.media) {
        out << join_tabs({"medium", m.uuid, m.type, m.location}) << '\n';
    }
    for (const auto& kv : registry.failure_counts) {
        out << join_tabs({"count", kv.first, std::to_string(kv.second)}) << '\n';
    }
    return out.str();
}

bool parse_registry(const std::string& text, REGISTRY* registry) {
    REGISTRY parsed;
    std::istringstream in(text);
    std::string line;
    MACHINE* current = nullptr;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = split_tabs(line);
        // Inside a block every line belongs to the current machine until "end". A second "machine"
        // line there is refused, so the vector cannot grow while current points into it.
        if (current) {
            if (f[0] == "end") {
                current = nullptr;
            } else if (!parse_machine_line(f, current, nullptr)) {
                return false;
            }
            continue;
        }
        if (f[0] == "machine") {
            parsed.machines.emplace_back();
            current = &parsed.machines.back();
            if (!parse_machine_header(f, current)) return false;
        } else if (f[0] == "medium" && f.size() >= 4) {
            parsed.media.push_back(MEDIUM{f[1], f[2], f[3]});
        } else if (f[0] == "count" && f.size() >= 3) {
            parsed.failure_counts[f[1]] = to_int(f[2]);
        } else {
            return false;
        }
    }
    if (current) return false;  // a block cut short
    *registry = std::move(parsed);
    return true;
}

// Works on a copy, so the live record keeps its state and pid. A "saved" machine stays saved;
// "running", "paused" and "aborted" all become "poweroff".
std::string format_settings_file(const MACHINE& machine, const REGISTRY& registry) {
    MACHINE stored = machine;
    // A settings file keeps what survives the process: a running machine is
    // registered again as powered off.
    if (stored.state != "saved") stored.state = "poweroff";
    // A pid means nothing once the machine is registered again, perhaps on another host, so the
    // link to the process is cut.
    stored.pid = 0;
    stored.pid_start.clear();
    std::ostringstream out;
    out << kSettingsHeader;
    format_machine(out, stored, registry.media);
    return out.str();
}

bool parse_settings_file(const std::string& text, MACHINE* machine, std::vector<MEDIUM>* media) {
    std::istringstream in(text);
    std::string line;
    bool in_block = false, done = false;
    MACHINE parsed;
    std::vector<MEDIUM> found;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = split_tabs(line);
        if (!in_block) {
            // The first line that is neither empty nor a comment must be a full machine header.
            // Reading stops at "end", and whatever follows is ignored, unlike in parse_registry.
            if (f[0] != "machine" || !parse_machine_header(f, &parsed)) return false;
            in_block = true;
        } else if (f[0] == "end") {
            done = true;
            break;
        } else if (!parse_machine_line(f, &parsed, &found)) {
            return false;
        }
    }
    // Without the "end" line the file is empty or cut short; machine and media then keep what the
    // caller had in them.
    if (!done) return false;
    *machine = parsed;
    *media = found;
    return true;
}

std::string virtualbox_home() {
    const char* home = getenv("VBOX_USER_HOME");
    // A variable that is set but empty counts as unset. With HOME=/home/u and no VBOX_USER_HOME
    // the result is /home/u/.VirtualBox; with neither, the directory depends on where the command
    // was started.
    if (home && *home) return home;
    const char* user_home = getenv("HOME");
    if (user_home && *user_home) return std::string(user_home) + "/.VirtualBox";
    return absolute_path(".VirtualBox");
}

std::string registry_path(const std::string& home) { return home + "/vboxmanage-registry.txt"; }

// Named after the UUID, so renaming a machine does not separate it from its marker.
// refresh_machine_state reads and removes this file.
std::string exit_marker_path(const std::string& home, const std::string& uuid) {
    return home + "/vboxmanage-run/" + uuid + ".exit";
}

std::string state_marker_path(const std::string& home, const std::string& uuid) {
    return home + "/vboxmanage-run/" + uuid + ".state";
}

// Nothing is written here: changes that were not passed to save are lost.
REGISTRY_SESSION::~REGISTRY_SESSION() {
    if (lock_fd_ >= 0) close(lock_fd_);  // closing releases the flock
}

bool REGISTRY_SESSION::open(const std::string& home_dir, std::string* error) {
    home = home_dir;
    if (!make_directories(home)) {
        *error = "cannot create the VirtualBox home directory '" + home + "': " + strerror(errno);
        return false;
    }
    std::string lock_path = home + "/vboxmanage.lock";
    // The lock has its own file because save replaces the registry file by a rename, and a lock on
    // that file would stay with the old inode. O_CLOEXEC keeps the descriptor out of programs
    // started later; an inherited one would hold the lock for as long as they run.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) {
        *error = "cannot open the registry lock '" + lock_path + "': " + strerror(errno);
        return false;
    }
    // Waits without a time limit while another invocation holds the lock. A signal can interrupt
    // the wait, which is no failure, so EINTR tries again. The file is read after this point, so
    // no other run holding the lock can change it in between.
    while (flock(lock_fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            *error = std::string("cannot lock the registry: ") + strerror(errno);
            return false;
        }
    }
    std::string text;
    if (!read_file(registry_path(home), &text)) return true;  // a fresh home
    if (!parse_registry(text, &registry)) {
        *error = "the registry file '" + registry_path(home) + "' is damaged";
        return false;
    }
    return true;
}

bool REGISTRY_SESSION::save() {
    // An unchanged registry is not rewritten. After a failed write the flag stays set, so a second
    // call tries again.
    if (!changed) return true;
    if (!write_file_atomically(registry_path(home), format_registry(registry))) return false;
    changed = false;
    return true;
}

}  // namespace standin
