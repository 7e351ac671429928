#!/usr/bin/env python3
"""Prints the timeline of one demo run for people.

It merges what the client stand-in recorded (its report file, which it
writes as the run goes) with what guestpilot wrote to the slot's stderr.txt,
one line per event in time order, with times in seconds since the client
started guestpilot, and ends with the exit status and the files left in the
slot.

    demo_timeline.py --report REPORT --slot SLOT --start EPOCH_SECONDS [--follow PID]

With --follow it prints the timeline as the run goes on, until process PID
(the client stand-in) has ended.
"""

import argparse
import datetime
import math
import os
import re
import sys
import time

CLIENT_WIDTH = 50
MAX_CONTINUATION_LINES = 12

# The wrapper's prefix ("2026-05-01 17:03:22 (12345): ") and the runtime's
# ("17:03:22 (12345): ").
WRAPPER_LINE = re.compile(r"^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) \((\d+)\): ?(.*)$")
RUNTIME_LINE = re.compile(r"^(\d{2}):(\d{2}):(\d{2}) \((\d+)\): ?(.*)$")
STATUS_FIELD = re.compile(r"<(current_cpu_time|fraction_done|other_pid)>([^<]*)</")

CONTROL_MEANING = {
    "<suspend/>": "suspend: the volunteer needs the computer",
    "<resume/>": "resume",
    "<quit/>": "quit",
    "<abort/>": "abort",
    "<reread_app_info/>": "reread_app_info: preferences changed",
    "<network_available/>": "network_available",
}

SLOT_FILE_MEANING = {
    "kavro_finish_called": "the job finished (status 0)",
    "kavro_temporary_exit": "the job asks to be restarted later",
    "kavro_lockfile": "the slot lock (left only if guestpilot died)",
    "stderr.txt": "guestpilot's log",
    "stdout.txt": "standard output",
    "init_data.xml": "the client's description of the job",
    "vbox_job.xml": "the job file",
    "vbox_checkpoint.txt": "elapsed time, CPU time and ports for a restart",
    "vbox_trace.txt": "every VBoxManage command with its output",
    "vbox_replay.txt": "every VBoxManage command line",
    "VBox.log": "copy of the machine's log",
    "VBoxSVC.log": "copy of VirtualBox's service log",
    "vbox_remote_desktop.xml": "the remote desktop port",
    "trickle_up.xml": "a trickle-up the client has not collected",
    "client_report.txt": "what the client stand-in recorded",
    "shared": "the folder shared with the guest",
    "output": "written at completion with the CERN data format",
    "job_parameters.txt": "the sample job's input, copied into shared/",
    "qemu": "QEMU's folder: the guest's console log and QEMU's own messages",
    "vm_floppy_0.img": "the floppy image: the user data in, the guest's answer out",
    "vm_image.vdi": "the job's disk image (only read)",
}

SHARED_FILE_MEANING = {
    "floppy_received.txt": "the user data, as the guest read it from its floppy",
    "progress.txt": "the guest's progress",
    "job_parameters.txt": "copied from the slot at the start",
}


def unescape(text):
    """Undoes the report's escapes: \\\\ \\t \\n \\r \\xNN."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n in "\\tnr":
                out.append({"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}[n])
                i += 2
                continue
            if n == "x" and i + 3 < len(text):
                try:
                    out.append(chr(int(text[i + 2:i + 4], 16)))
                    i += 4
                    continue
                except ValueError:
                    pass
        out.append(c)
        i += 1
    return "".join(out)


def read_report(path, quiet=False):
    """The report's entries so far: the client stand-in writes it as the run
    goes, one line per event, so a last line without its line feed is still
    being written and is left for the next reading."""
    entries = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if not line.endswith("\n"):
                    continue
                line = line.rstrip("\n")
                if not line or line.startswith("#"):
                    continue
                parts = line.split("\t", 3)
                if len(parts) != 4:
                    continue
                try:
                    t = float(parts[1])
                except ValueError:
                    continue
                entries.append((unescape(parts[0]), t, unescape(parts[2]), unescape(parts[3])))
    except OSError as e:
        if not quiet:
            print("demo: cannot read the client report %s: %s" % (path, e), file=sys.stderr)
    return entries


def one_line(text, limit=90):
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 3] + "..."


def describe_status(text, last):
    """A status report as a line, or None when it says nothing new."""
    fields = dict(STATUS_FIELD.findall(text))
    try:
        cpu = float(fields.get("current_cpu_time", "0"))
        done = float(fields["fraction_done"]) if "fraction_done" in fields else None
    except ValueError:
        return None
    pid = fields.get("other_pid")
    key = (round(cpu, 2), None if done is None else round(done, 4))
    if pid is None and key == last.get("key"):
        return None
    last["key"] = key
    line = "status:"
    if done is not None:
        line += " %3.0f%% done," % (done * 100)
    line += " CPU time %.2f s" % cpu
    if pid is not None:
        line += ", machine process %s" % pid
    return line


def client_events(entries):
    """(seconds, text, is_cause) for each report entry worth a line; is_cause
    marks what the client did on its own (set-up, messages sent, its script)."""
    events = []
    last_status = {}
    for kind, t, name, text in entries:
        line = None
        if kind == "setup" and name == "program_pid":
            line = "started guestpilot in the slot (pid %s)" % text
        elif kind == "setup" and name == "shm_key":
            line = "created the shared memory segment"
        elif kind == "setup" and name == "client_pid":
            line = "gave its process id %s" % text
        elif kind == "sent":
            line = "sent %s" % CONTROL_MEANING.get(text.strip(), one_line(text, 60))
        elif kind == "message" and name == "status":
            line = describe_status(text, last_status)
        elif kind == "message" and name == "graphics_info":
            m = re.search(r"<web_graphics_url>([^<]*)<", text)
            r = re.search(r"<remote_desktop_addr>([^<]*)<", text)
            if m:
                line = "web graphics address: %s" % m.group(1)
            elif r:
                line = "remote desktop address: %s" % r.group(1)
            else:
                line = "graphics info: %s" % one_line(text, 60)
        elif kind == "message" and name == "trickle_up":
            line = None  # the announcement; the file itself follows
        elif kind == "trickle_up":
            m = re.match(r"<variety>([^<]*)</variety>\n?(.*)", text, re.S)
            if m:
                line = "trickle-up '%s': %s" % (m.group(1), one_line(m.group(2), 70))
            else:
                line = "trickle-up: %s" % one_line(text, 70)
        elif kind == "upload":
            line = "upload request for %s" % name
        elif kind == "action":
            line = "script: %s %s" % (name, one_line(text, 40))
        elif kind == "result" and name == "exit_status":
            line = "guestpilot exited with status %s" % text
        elif kind == "result" and name == "signal" and text not in ("", "0"):
            line = "guestpilot was ended by signal %s" % text
        elif kind == "result" and name == "end" and text != "program_exit":
            line = "the client stopped the run: %s" % text
        elif kind == "marker":
            content = " / ".join(l for l in text.split("\n") if l)
            line = "found %s%s" % (name, ": " + content if content else "")
        elif kind == "error":
            line = "client stand-in error: %s: %s" % (name, one_line(text, 60))
        if line:
            events.append((t, line, kind in ("setup", "sent", "action")))
    return events


def log_events(path, start):
    """(seconds, text, continuation lines) for each line of stderr.txt."""
    events = []
    start_day = datetime.datetime.fromtimestamp(start).date()
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
    except OSError:
        return events
    for line in lines:
        m = WRAPPER_LINE.match(line)
        r = RUNTIME_LINE.match(line) if not m else None
        if m:
            y, mo, d, h, mi, s = (int(x) for x in m.groups()[:6])
            when = datetime.datetime(y, mo, d, h, mi, s).timestamp()
            events.append([when - start, m.group(8), []])
        elif r:
            h, mi, s = (int(x) for x in r.groups()[:3])
            when = datetime.datetime.combine(start_day, datetime.time(h, mi, s)).timestamp()
            if when < start - 43200:
                when += 86400
            events.append([when - start, r.group(5), []])
        elif line.strip():
            if events:
                events[-1][2].append(line)
            else:
                events.append([0.0, line, []])
    return events


STALE_LOG_NOTE = ("(normal: before a new machine's first start, and once it is removed, "
                  "it has no log of its own to copy)")


def timeline_rows(client, log, start):
    """The timeline's rows in order: (second, rank, key, client text, log text, more lines)."""
    # Log lines carry whole seconds of the wall clock; client events are put
    # on the same grid (the wall-clock second they fell in), so that a line
    # never seems to come before its cause by a fraction.
    fraction = start - math.floor(start)
    # Within one second, what the client did comes before the log lines it
    # caused, and what it received after the lines that sent it.
    rows = []
    for order, (t, text, is_cause) in enumerate(client):
        rows.append((max(0, math.floor(t + fraction)), 0 if is_cause else 2, ("client", order), text, None, []))
    for order, (t, text, more) in enumerate(log):
        rows.append((max(0, round(t + fraction)), 1, ("log", order), None, text, more))
    rows.sort(key=lambda row: (row[0], row[1], row[2][1]))
    return rows


class TimelinePrinter:
    """Prints rows once each, as they become due."""

    def __init__(self):
        self.printed = set()
        self.stale_note_shown = False

    def header(self):
        print("  %5s  %-*s  %s" % ("time", CLIENT_WIDTH, "the client saw", "guestpilot wrote (stderr.txt)"))
        print("  %5s  %s  %s" % ("-----", "-" * CLIENT_WIDTH, "-" * 40))

    def print_due(self, rows, before_second=None):
        for second, _, key, client_text, log_text, more in rows:
            if key in self.printed or (before_second is not None and second >= before_second):
                continue
            self.printed.add(key)
            stamp = "%4ds" % second
            if client_text is not None:
                print("  %s  %s" % (stamp, client_text))
                continue
            print("  %s  %-*s  %s" % (stamp, CLIENT_WIDTH, "", log_text))
            for extra in more[:MAX_CONTINUATION_LINES]:
                print("  %5s  %-*s  %s" % ("", CLIENT_WIDTH, "", extra))
            if len(more) > MAX_CONTINUATION_LINES:
                print("  %5s  %-*s  ... (%d more lines in stderr.txt)"
                      % ("", CLIENT_WIDTH, "", len(more) - MAX_CONTINUATION_LINES))
            if log_text.startswith("WARNING: Stale VirtualBox VM Log") and not self.stale_note_shown:
                print("  %5s  %-*s  %s" % ("", CLIENT_WIDTH, "", STALE_LOG_NOTE))
                self.stale_note_shown = True
        sys.stdout.flush()


def print_timeline(client, log, start):
    printer = TimelinePrinter()
    printer.header()
    printer.print_due(timeline_rows(client, log, start))


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A child that has ended but was not waited for yet counts as ended.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[-1].split()[0] != "Z"
    except OSError:
        return False


def follow_timeline(report, slot, start, pid):
    """Prints the timeline while the run goes on, until process `pid` ends.
    Rows are held back two seconds, so that what happened in one second is
    printed in its order."""
    printer = TimelinePrinter()
    printer.header()
    stderr_path = os.path.join(slot, "stderr.txt")
    while process_alive(pid):
        rows = timeline_rows(client_events(read_report(report, quiet=True)), log_events(stderr_path, start), start)
        printer.print_due(rows, before_second=time.time() - start - 2)
        time.sleep(0.5)
    entries = read_report(report)
    printer.print_due(timeline_rows(client_events(entries), log_events(stderr_path, start), start))
    return entries


def human_size(n):
    if n < 1024:
        return "%d B" % n
    if n < 1024 * 1024:
        return "%.1f KB" % (n / 1024.0)
    return "%.1f MB" % (n / 1024.0 / 1024.0)


def meaning_of_exit(status, slot):
    """What the client makes of the exit status and the markers (docs/exit-status.md)."""
    if status == "0" and os.path.exists(os.path.join(slot, "kavro_finish_called")):
        return "the job finished"
    if status == "0" and os.path.exists(os.path.join(slot, "kavro_temporary_exit")):
        return "the job asks to be started again later"
    named = {"194": "aborted or a premature shutdown", "197": "the job had already run its duration",
             "205": "the guest ran out of memory", "193": "guestpilot crashed", "-1": "ended by a signal"}
    return named.get(status, "the job failed; docs/exit-status.md explains the statuses")


def print_slot(slot, entries):
    status = None
    for kind, _, name, text in entries:
        if kind == "result" and name == "exit_status":
            status = text
    print()
    if status is None:
        print("exit status: unknown (the client stand-in recorded none)")
    else:
        print("exit status: %s (%s)" % (status, meaning_of_exit(status, slot)))

    floppy = os.path.join(slot, "shared", "floppy_received.txt")
    init_data = os.path.join(slot, "init_data.xml")
    if os.path.exists(floppy):
        with open(floppy, "rb") as f:
            received = f.read()
        same = False
        if os.path.exists(init_data):
            with open(init_data, "rb") as f:
                same = f.read() == received
        print("the guest took %d bytes of user data from its floppy%s"
              % (len(received), " (the slot's init_data.xml, unchanged)" if same else ""))

    if status == "0" and not os.path.exists(os.path.join(slot, "vm_image.vdi")):
        print("the disk and floppy images were closed and deleted with the machine, as at the end of every job")
    print("files left in the slot (%s):" % slot)
    try:
        names = sorted(os.listdir(slot))
    except OSError:
        names = []
    for name in names:
        path = os.path.join(slot, name)
        if os.path.isdir(path):
            inside = sorted(os.listdir(path))
            print("  %-26s %9s  %s" % (name + "/", "", SLOT_FILE_MEANING.get(name, "")))
            for sub in inside:
                sub_path = os.path.join(path, sub)
                print("    %-24s %9s  %s" % (sub, human_size(os.path.getsize(sub_path)),
                                           SHARED_FILE_MEANING.get(sub, "")))
        else:
            print("  %-26s %9s  %s" % (name, human_size(os.path.getsize(path)), SLOT_FILE_MEANING.get(name, "")))


def main():
    parser = argparse.ArgumentParser(description="Prints the timeline of one demo run.")
    parser.add_argument("--report", required=True, help="the client stand-in's report file")
    parser.add_argument("--slot", required=True, help="the slot directory")
    parser.add_argument("--start", required=True, type=float, help="when the client started (epoch seconds)")
    parser.add_argument("--follow", type=int, metavar="PID",
                        help="print as the run goes on, until this process has ended")
    args = parser.parse_args()

    if args.follow:
        entries = follow_timeline(args.report, args.slot, args.start, args.follow)
    else:
        entries = read_report(args.report)
        print_timeline(client_events(entries), log_events(os.path.join(args.slot, "stderr.txt"), args.start),
                       args.start)
    print_slot(args.slot, entries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
