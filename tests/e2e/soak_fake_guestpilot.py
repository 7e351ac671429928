#!/usr/bin/env python3
"""A small program the soak's own test runs in guestpilot's place.

It does a job the way the soak expects of guestpilot, in seconds and without
a machine: it reads the slot's init data and job file, reports progress and
CPU time to the client stand-in over the shared segment once a second, keeps
vbox_checkpoint.txt, plays the guest by writing the job's trigger files into
shared/ and hands each over as a trickle-up, obeys quit, abort and SIGTERM,
and finishes at the job's duration. SOAK_FAKE_BREAK names one rule it breaks:

  end-status       finishes with status 4
  state-readable   writes garbage as its state file
  state-monotone   starts a restarted job from half its saved time
  progress         reports the progress going back once
  cpu-monotone     reports the CPU time going back once
  elapsed          counts two seconds for every one
  trickle-twice    hands every trigger over twice
  trickle-lost     deletes the triggers without handing them over
  created-twice    creates a machine in every round (VirtualBox stand-in)
  medium-left      leaves the disk registered with the VirtualBox stand-in
  process-left     leaves a process of the job behind (outside the slot)
  markers          finishes without the kavro_finish_called marker
  temp-left        leaves a temporary file in the slot at a quit
  half-made        starts a machine that has no disk (VirtualBox stand-in)
"""

import ctypes
import os
import re
import signal
import subprocess
import sys
import time

BREAK = os.environ.get("SOAK_FAKE_BREAK", "")
CONTROL, STATUS, TRICKLE_UP = 0, 5, 6
CHANNEL = 1024

libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]


def log(text):
    with open("stderr.txt", "a") as f:
        f.write("%s (%d): %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), os.getpid(), text))


def element(text, name, default=""):
    m = re.search(r"<%s>([^<]*)</%s>" % (name, name), text)
    return m.group(1) if m else default


class Channels:
    def __init__(self, key):
        shm = libc.shmget(key, 0, 0)
        if shm < 0:
            raise SystemExit("fake guestpilot: no segment %d" % key)
        self.base = libc.shmat(shm, None, 0)

    def send(self, channel, text):
        at = self.base + channel * CHANNEL
        if ctypes.c_char.from_address(at).value != b"\0":
            return False
        data = text.encode()[:CHANNEL - 3] + b"\0"
        ctypes.memmove(at + 1, data, len(data))
        ctypes.c_char.from_address(at).value = b"\1"
        return True

    def receive(self, channel):
        at = self.base + channel * CHANNEL
        if ctypes.c_char.from_address(at).value == b"\0":
            return None
        text = ctypes.string_at(at + 1).decode(errors="replace")
        ctypes.c_char.from_address(at).value = b"\0"
        return text


def vboxmanage(*args):
    subprocess.run(["VBoxManage", "-q"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)


def remove_machine(machine, close_medium):
    vboxmanage("controlvm", machine, "poweroff")
    vboxmanage("storagectl", machine, "--name", "disk", "--remove")
    vboxmanage("unregistervm", machine, "--delete")
    if close_medium:
        vboxmanage("closemedium", "disk", os.path.join(os.getcwd(), "vm_image.vdi"))


def write_state(elapsed, cpu):
    with open("vbox_checkpoint.txt.new", "w") as f:
        f.write("garbage\n" if BREAK == "state-readable" else "%f %f 0 0\n" % (elapsed, cpu))
    os.replace("vbox_checkpoint.txt.new", "vbox_checkpoint.txt")


def main():
    with open("init_data.xml") as f:
        init = f.read()
    with open("vbox_job.xml") as f:
        job = f.read()
    channels = Channels(int(element(init, "shm_key", "0")))
    duration = float(element(job, "job_duration", "30"))
    triggers = re.findall(r"<trickle_trigger_file>([^<]+)</trickle_trigger_file>", job)
    machine = "fake_" + element(init, "result_name", "job")
    log("guestpilot (fake): starting")
    try:
        with open("vbox_checkpoint.txt") as f:
            elapsed, cpu = (float(x) for x in f.read().split()[:2])
    except (OSError, ValueError):
        elapsed, cpu = 0.0, 0.0
    if BREAK == "state-monotone" and elapsed:
        elapsed /= 2
        write_state(elapsed, cpu)
    if BREAK in ("created-twice", "medium-left", "half-made") and (BREAK == "created-twice" or not elapsed):
        log("Create VM.")
        vboxmanage("createvm", "--name", machine, "--basefolder", os.getcwd(), "--register")
        if BREAK != "half-made":
            vboxmanage("storagectl", machine, "--name", "disk", "--add", "ide")
            vboxmanage("storageattach", machine, "--storagectl", "disk", "--port", "0", "--device", "0",
                       "--type", "hdd", "--medium", os.path.join(os.getcwd(), "vm_image.vdi"))
        log("Starting VM.")
        vboxmanage("startvm", machine, "--type", "headless")
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append("sigterm"))
    os.makedirs("shared", exist_ok=True)
    written, sent, pending, started, broke = set(), 0, [], elapsed, False
    while True:
        time.sleep(1)
        elapsed += 2 if BREAK == "elapsed" else 1
        cpu += 0.5
        told_cpu, told = cpu, min(elapsed / duration, 1.0)
        if not broke and elapsed - started >= 3 and BREAK in ("progress", "cpu-monotone"):
            broke = True
            # A second back from the last report.
            told_cpu, told = (cpu - 1.0, told) if BREAK == "cpu-monotone" else (cpu, told - 2 / duration)
        channels.send(STATUS, "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                      "<fraction_done>%e</fraction_done>\n" % (told_cpu, cpu, told))
        if int(elapsed) % 3 == 0:
            write_state(elapsed, cpu)
        # The guest's part: each trigger once per run, a few seconds in.
        for i, name in enumerate(triggers):
            if name not in written and elapsed - started >= 1 + 2 * i:
                written.add(name)
                with open("shared/.%s.new" % name, "w") as f:
                    f.write("<n>%s</n>\n" % name)
                os.replace("shared/.%s.new" % name, "shared/" + name)
        # The program's part: hand each trigger over once the client took the last.
        for name in triggers:
            path = "shared/" + name
            if os.path.exists(path) and path not in pending:
                pending.append(path)
        if pending and not os.path.exists("trickle_up.xml"):
            path = pending[0]
            with open(path) as f:
                text = f.read()
            if BREAK != "trickle-lost":
                sent += 1
                with open("trickle_up.xml", "w") as f:
                    f.write("<variety>%s</variety>\n%s" % (os.path.basename(path), text))
                channels.send(TRICKLE_UP, "<have_new_trickle_up/>\n")
            if BREAK != "trickle-twice" or sent % 2 == 0:
                os.remove(path)
                pending.pop(0)
        message = channels.receive(CONTROL) or ""
        if "<quit/>" in message or stop:
            log("quit")
            if BREAK == "created-twice":  # the machine goes, so the next run makes another
                remove_machine(machine, True)
            if BREAK == "temp-left":
                open("left_behind.tmp", "w").close()
            open("kavro_temporary_exit", "w").close()
            return 0
        if "<abort/>" in message:
            log("called kavro_finish(194)")
            return 194
        if elapsed >= duration and not pending and not os.path.exists("trickle_up.xml"):
            break
    if BREAK in ("created-twice", "medium-left", "half-made"):
        remove_machine(machine, BREAK != "medium-left")
    if BREAK == "process-left":
        subprocess.Popen(["sleep", "300"], cwd="/", start_new_session=True, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    status = 4 if BREAK == "end-status" else 0
    log("called kavro_finish(%d)" % status)
    if BREAK != "markers":
        open("kavro_finish_called", "w").close()
    return status


if __name__ == "__main__":
    sys.exit(main())
