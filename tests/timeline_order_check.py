#!/usr/bin/env python3
"""Runs a command (the demo), passes its output through, and checks it.

    timeline_order_check.py [--expect REGEX]... [--before FIRST THEN]... -- COMMAND...

Each --expect must match a line of the output. For each --before, the first
line matching FIRST must come before the first line matching THEN: the demo's
timeline is printed while the job runs, so what the client saw (a status
report, the suspend it sent) must show up in time order beside guestpilot's
lines (its finish, the paused machine), not after them. The exit status is
the command's when it failed, else 1 when a check failed, else 0.
"""

import re
import subprocess
import sys


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1:]
    expects, befores = [], []
    i = 0
    while i < len(options):
        if options[i] == "--expect" and i + 1 < len(options):
            expects.append(options[i + 1])
            i += 2
        elif options[i] == "--before" and i + 2 < len(options):
            befores.append((options[i + 1], options[i + 2]))
            i += 3
        else:
            print("timeline_order_check: bad option %s" % options[i], file=sys.stderr)
            return 2
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    for raw in run.stdout:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        print(line, flush=True)
        lines.append(line)
    status = run.wait()
    if status != 0:
        print("timeline_order_check: the command ended with status %d" % status)
        return status

    def first(pattern):
        for number, line in enumerate(lines):
            if re.search(pattern, line):
                return number
        return None

    failed = False
    for pattern in expects:
        if first(pattern) is None:
            print("timeline_order_check: no line matches %r" % pattern)
            failed = True
    for earlier, later in befores:
        a, b = first(earlier), first(later)
        if a is None or b is None:
            print("timeline_order_check: %r or %r is missing" % (earlier, later))
            failed = True
        elif a > b:
            print("timeline_order_check: %r (output line %d) comes after %r (line %d)" % (earlier, a + 1, later, b + 1))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
