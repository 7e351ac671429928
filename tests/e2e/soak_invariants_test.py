"""The soak's invariants fire: the soak run against a small program in
guestpilot's place (soak_fake_guestpilot.py) that breaks one rule at a time,
and stays quiet against the same program breaking none.

    soak_invariants_test.py BUILD_DIR

Every case is a short soak of one job of 10 s with a quit and a restart, all
cases side by side, each in its own work folder and VirtualBox home.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOAK = os.path.join(HERE, "..", "..", "scripts", "soak")
FAKE = os.path.join(HERE, "soak_fake_guestpilot.py")
BUILD = None

# (what the program breaks, the invariant that must fire)
CASES = [
    ("end-status", "end-status"),
    ("state-readable", "state-readable"),
    ("state-monotone", "state-monotone"),
    ("progress", "progress"),
    ("cpu-monotone", "cpu-monotone"),
    ("elapsed", "elapsed"),
    ("trickle-twice", "trickle-once"),
    ("trickle-lost", "trickle-once"),
    ("created-twice", "created-once"),
    ("half-made", "machine-complete"),
    ("medium-left", "job-left"),
    ("process-left", "job-left"),
    ("markers", "markers"),
    ("temp-left", "round-left"),
]


class SoakInvariantsFire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="gp_soak_test_")
        # The soak finds the program by its name in the slot: call it guestpilot.
        program = os.path.join(cls.work.name, "guestpilot")
        os.symlink(FAKE, program)
        runs = {}
        for broken, _ in CASES + [("", None)]:
            env = dict(os.environ, SOAK_FAKE_BREAK=broken)
            runs[broken] = subprocess.Popen(
                [sys.executable, SOAK, "0.1", "1", "--build", BUILD, "--guestpilot", program, "--seed", "7",
                 "--durations", "10,10", "--actions", "quit", "--no-faults", "--no-doc"],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        cls.outputs = {broken: run.communicate(timeout=240)[0] for broken, run in runs.items()}

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @staticmethod
    def fired(output):
        return set(re.findall(r"^VIOLATION \[([a-z-]+)\]", output, re.M))

    def test_each_broken_rule_fires_its_invariant(self):
        for broken, invariant in CASES:
            with self.subTest(broken):
                output = self.outputs[broken]
                self.assertIn(invariant, self.fired(output), output)
                # The table says which invariant fired.
                self.assertRegex(output, r"\| invariant %s \(checks / violations\) \| \d+ / [1-9]" % invariant)

    def test_a_program_that_breaks_nothing_fires_nothing(self):
        output = self.outputs[""]
        self.assertEqual(set(), self.fired(output), output)
        self.assertIn("| invariant violations | 0 |", output)
        # The rounds it checked: a quit, a restart and a finish, with the triggers.
        self.assertRegex(output, r"\| rounds \| 2 \|")
        self.assertRegex(output, r"\| triggers written by the guests \| [1-9]")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    sys.exit(unittest.main())
