"""The soak's reading of a job's end: why it failed, which statuses fit, the state file."""
import importlib.machinery
import os
import sys
import types
import unittest

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "soak")
loader = importlib.machinery.SourceFileLoader("soak", SOAK)
soak = types.ModuleType("soak")
soak.__file__ = SOAK
loader.exec_module(soak)

EARLIER_RUN = ("23:00:00 (1) [guestpilot] guestpilot (1.0): starting\n"
               "23:00:05 (1) [guestpilot] Error in take snapshot for VM: -2147467259\n")
START = "23:01:00 (2) [guestpilot] guestpilot (1.0): starting\n"


class FailureCause(unittest.TestCase):
    def test_table(self):
        cases = [
            ("a launch step's code, as the low byte of which the status is reported",
             START + "23:01:02 (2) [guestpilot] Error in create VM for VM: -2135228412\nCommand:\n...\n"
             "23:01:03 (2) called kavro_finish(-2135228412)\n",
             "a failed create VM (0x80bb0004)"),
            ("only the last run counts",
             EARLIER_RUN + START + "23:01:03 (2) called kavro_finish(194)\n", "an abort"),
            ("a premature shutdown before its 194",
             START + "23:01:02 (2) [guestpilot] VM Premature Shutdown Detected.\n"
             "23:01:03 (2) called kavro_finish(194)\n", "a premature shutdown of the machine"),
            ("a crash", START + "SIGSEGV: segmentation violation\nStack trace (3 frames):\n\nExiting...\n",
             "a crash (SIGSEGV)"),
            ("the job file", START + "23:01:01 (2) [guestpilot] can't parse job file: -108\n"
             "23:01:03 (2) called kavro_finish(-108)\n", "a job file it could not parse"),
            ("nothing said", START + "23:01:03 (2) called kavro_finish(7)\n", "no cause in the log"),
        ]
        for what, log, cause in cases:
            with self.subTest(what):
                self.assertEqual(cause, soak.failure_cause(log))

    def test_an_expired_job_says_so_only_by_its_status(self):
        log = START + "23:01:01 (2) [guestpilot] Detected: Minimum checkpoint interval (3.000000 seconds)\n"
        self.assertEqual("a saved elapsed time past the job's duration", soak.failure_cause(log, "197"))
        self.assertEqual("no cause in the log", soak.failure_cause(log, "7"))


class EndStatus(unittest.TestCase):
    def test_what_the_soak_did_decides_which_statuses_fit(self):
        # (SIGKILLed, status, abort sent, fits)
        cases = [(False, "0", False, True), (True, "-1", False, True), (False, "-1", False, False),
                 (False, "194", True, True), (False, "194", False, False), (True, "4", False, False),
                 (False, "4", False, False), (False, "137", False, False), (False, "197", False, False)]
        for killed, status, abort_sent, fits in cases:
            with self.subTest(killed=killed, status=status, abort_sent=abort_sent):
                self.assertEqual(fits, soak.expected_end(killed, status, abort_sent) is None)


class StateFile(unittest.TestCase):
    def test_a_state_file_is_read_or_named_unreadable(self):
        import tempfile
        with tempfile.TemporaryDirectory() as slot:
            self.assertIsNone(soak.read_state(slot))
            for text, expected in [("12.5 3.25 0 0\n", (12.5, 3.25)), ("12.5 3.25 8080 0 done\n", (12.5, 3.25)),
                                   ("", "(empty)"), ("garbage\n", "garbage\n"), ("1.0 2.0\n", "1.0 2.0\n")]:
                with self.subTest(text):
                    with open(os.path.join(slot, "vbox_checkpoint.txt"), "w") as f:
                        f.write(text)
                    self.assertEqual(expected, soak.read_state(slot))


if __name__ == "__main__":
    sys.exit(unittest.main())
