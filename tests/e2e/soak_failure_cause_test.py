"""The soak's reading of why a job ended with a failure status."""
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


if __name__ == "__main__":
    sys.exit(unittest.main())
