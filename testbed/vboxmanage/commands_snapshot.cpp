// snapshot take | list | delete | restore | restorecurrent
#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/text_util.h"

namespace standin {

namespace {

// Keeps a machine's snapshots and the mark of the current one, and prints them as a tree or as key
// and value lines. The snapshots lie in one flat list; the tree exists through their parent UUIDs,
// with an empty parent for a top-level snapshot. Taking one hangs it under the current snapshot,
// deleting one joins its child to its parent, and restoring one moves the current mark. Changes
// end with touch and save_settings_file, and the two printers walk the list recursively.
const char kSnapshotFile[] = "VBoxManageSnapshot.cpp";

// The tree form: three blanks per level, " *" after the current snapshot.
void print_tree(INVOCATION& inv, const MACHINE& m, const std::string& parent, int depth) {
    // Scans the full list for children of one parent and descends into each before the next, so
    // children appear below their parent and siblings in list order. The parent links must not
    // form a cycle, or the recursion would not end.
    for (const SNAPSHOT& s : m.snapshots) {
        if (s.parent != parent) continue;
        // Depth starts at 0 with three blanks, so a snapshot two levels further down gets 3 * (2 +
        // 1) = 9.
        std::string line = std::string(static_cast<size_t>(3 * (depth + 1)), ' ') + "Name: " + s.name +
                           " (UUID: " + s.uuid + ")" + (s.uuid == m.current_snapshot ? " *" : "") + "\n";
        inv.print(line);
        print_tree(inv, m, s.uuid, depth + 1);
    }
}

// Prints the same walk as print_tree, but puts the place in the tree into the key. The first
// top-level snapshot has no suffix, its first child gets "-1", its second child "-1-2", and the
// first child of that one "-1-2-1".
void print_machine_readable(INVOCATION& inv, const MACHINE& m, const std::string& parent,
                            const std::string& suffix) {
    int index = 0;
    for (const SNAPSHOT& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string key = suffix;
        // The first sibling uses the suffix as handed down; later ones append their number counted
        // from 1, so index 1 adds "-2".
        if (index > 0) key += "-" + std::to_string(index + 1);
        inv.print("SnapshotName" + key + "=\"" + s.name + "\"\n");
        inv.print("SnapshotUUID" + key + "=\"" + s.uuid + "\"\n");
        print_machine_readable(inv, m, s.uuid, key + "-1");
        ++index;
    }
}

// Shared by list and restorecurrent. The message goes out through print and not error_line, yet
// the command still fails.
int no_snapshots(INVOCATION& inv) {
    inv.print(inv.tr("This machine does not have any snapshots") + "\n");
    return EXIT_FAILED;
}

// Makes the snapshot the current one and sets the machine's state to match. It needs a machine
// without a session, since the state of a running one would be replaced beneath its process.
int restore(INVOCATION& inv, MACHINE& m, SNAPSHOT& s) {
    if (m.has_session()) {
        return inv.com_error("Cannot delete the current state of the running machine (machine state: " +
                                 std::string(m.state == "paused" ? "Paused" : "Running") + ")",
                             VBOX_E_INVALID_VM_STATE, "SnapshotWrap", "ISnapshot",
                             "RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 509, kSnapshotFile);
    }
    inv.print("Restoring snapshot '" + s.name + "' (" + s.uuid + ")\n");
    inv.print(kProgressLine);
    // The next snapshot taken becomes a child of this one, which is how branches arise.
    m.current_snapshot = s.uuid;
    // A snapshot taken while the machine ran comes back as "saved", so the next startvm restores;
    // one taken while it was off leaves it powered off.
    m.state = s.online ? "saved" : "poweroff";
    m.state_changed_at = wall_seconds();
    inv.touch();
    save_settings_file(inv, m);
    return EXIT_OK;
}

}  // namespace

// Finds the machine first and then picks the action, so an unknown machine is reported before an
// unknown action.
int command_snapshot(INVOCATION& inv) {
    if (inv.args.size() < 3) return inv.syntax_error("Not enough parameters");
    MACHINE* found = inv.machine_argument(1);
    if (!found) return inv.machine_not_found(inv.args[1], kSnapshotFile, 255);
    MACHINE& m = *found;
    const std::string& action = inv.args[2];

    if (action == "take") {
        if (inv.args.size() < 4) return inv.syntax_error("Missing snapshot name");
        // The options are checked but leave no trace in the snapshot.
        for (size_t i = 4; i < inv.args.size(); ++i) {
            const std::string& a = inv.args[i];
            // Skips the description's text, so that a text beginning with dashes is not taken for
            // an option.
            if (a == "--description" && i + 1 < inv.args.size()) ++i;
            else if (a != "--live" && a != "--pause") return inv.syntax_error("Invalid parameter '" + a + "'");
        }
        SNAPSHOT s;
        s.uuid = new_uuid();
        // Empty for a machine without a current snapshot, which makes the new one top-level for
        // the printers.
        s.parent = m.current_snapshot;
        s.name = inv.args[3];
        // Remembered for restore, which chooses between "saved" and "poweroff" by it.
        s.online = m.has_session();
        s.taken_at = wall_seconds();
        // The list receives a copy, so s stays usable below even though the list may have moved
        // its elements.
        m.snapshots.push_back(s);
        m.current_snapshot = s.uuid;
        inv.touch();
        save_settings_file(inv, m);
        inv.print(kProgressLine);
        inv.print("Snapshot taken. UUID: " + s.uuid + "\n");
        return EXIT_OK;
    }
    if (action == "list") {
        bool machine_readable = false;
        for (size_t i = 3; i < inv.args.size(); ++i) {
            if (inv.args[i] == "--machinereadable") machine_readable = true;
            else if (inv.args[i] != "--details") return inv.syntax_error("Invalid parameter '" + inv.args[i] + "'");
        }
        // Comes after the option check, so a wrong option is a syntax error even on a machine
        // without snapshots.
        if (m.snapshots.empty()) return no_snapshots(inv);
        if (machine_readable) {
            print_machine_readable(inv, m, "", "");
            // The two closing lines are left out when the current UUID is not in the list.
            if (SNAPSHOT* c = m.find_snapshot(m.current_snapshot)) {
                inv.print("CurrentSnapshotName=\"" + c->name + "\"\nCurrentSnapshotUUID=\"" + c->uuid + "\"\n");
            }
        } else {
            print_tree(inv, m, "", 0);
        }
        return EXIT_OK;
    }
    if (action == "delete") {
        if (inv.args.size() != 4) return inv.syntax_error("Incorrect number of parameters");
        SNAPSHOT* s = m.find_snapshot(inv.args[3]);
        if (!s) {
            return inv.com_error("Could not find a snapshot named '" + inv.args[3] + "'", VBOX_E_OBJECT_NOT_FOUND,
                                 "MachineWrap", "IMachine",
                                 "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 436, kSnapshotFile);
        }
        // With one child or none, the gap can be closed by a single new link; with two or more the
        // deletion is refused.
        int children = 0;
        for (const SNAPSHOT& other : m.snapshots) children += other.parent == s->uuid ? 1 : 0;
        if (children > 1) {
            return inv.com_error("Snapshot '" + s->name + "' of the machine '" + m.name +
                                     "' has more than one child snapshot (" + std::to_string(children) + ")",
                                 VBOX_E_INVALID_OBJECT_STATE, "SessionMachine", "IMachine",
                                 "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", 442, kSnapshotFile);
        }
        // Copied because s points into the list, and erasing shifts the elements behind it.
        std::string uuid = s->uuid, parent = s->parent;
        // In a chain A, B, C, deleting B makes A the parent of C. Deleting a top-level snapshot
        // passes on its empty parent, so its child becomes top-level.
        for (SNAPSHOT& other : m.snapshots) {
            if (other.parent == uuid) other.parent = parent;
        }
        // Deleting the current snapshot moves the mark to its parent, or clears it if there was
        // none.
        if (m.current_snapshot == uuid) m.current_snapshot = parent;
        for (size_t i = 0; i < m.snapshots.size(); ++i) {
            if (m.snapshots[i].uuid == uuid) {
                m.snapshots.erase(m.snapshots.begin() + static_cast<long>(i));
                // Erasing has shifted the list, and the one match is gone, so the search stops
                // here.
                break;
            }
        }
        inv.touch();
        save_settings_file(inv, m);
        inv.print(kProgressLine);
        return EXIT_OK;
    }
    if (action == "restorecurrent") {
        if (inv.args.size() != 3) return inv.syntax_error("Incorrect number of parameters");
        SNAPSHOT* s = m.find_snapshot(m.current_snapshot);
        // Also covers a machine whose current mark is empty or names no snapshot in the list.
        if (!s) return no_snapshots(inv);
        return restore(inv, m, *s);
    }
    if (action == "restore") {
        if (inv.args.size() != 4) return inv.syntax_error("Incorrect number of parameters");
        SNAPSHOT* s = m.find_snapshot(inv.args[3]);
        if (!s) {
            return inv.com_error("Could not find a snapshot named '" + inv.args[3] + "'", VBOX_E_OBJECT_NOT_FOUND,
                                 "MachineWrap", "IMachine",
                                 "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 467, kSnapshotFile);
        }
        return restore(inv, m, *s);
    }
    return inv.syntax_error("Invalid parameter '" + action + "'");
}

}  // namespace standin
