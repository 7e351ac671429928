"""scripts/test-summary: the end of a scripts/test run, whatever the layers printed."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SUMMARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "test-summary")

SKIPPED_RECORD = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="2" failures="0" disabled="0" skipped="1">
<testcase name="RuntimeStartup.Unreadable" classname="RuntimeStartup.Unreadable" status="notrun">
<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
<system-out>[ RUN      ] RuntimeStartup.Unreadable
/src/client_runtime/runtime_startup_test.cpp:98: Skipped
skipped as root: file permissions do not stop root
[  SKIPPED ] RuntimeStartup.Unreadable (1 ms)
</system-out>
</testcase>
<testcase name="Other.Runs" classname="Other.Runs" status="run"><system-out>ok</system-out></testcase>
</testsuite>
"""

FAILED_LAYER = """Test project /src/build
1/2 Test #1: A.Passes ...   Passed    0.01 sec
2/2 Test #2: B.Fails ...***Failed    0.01 sec
/src/b_test.cpp:12: Failure
Expected equality of these values:
  1
  2

The following tests FAILED:
\t  2 - B.Fails (Failed)
Errors while running CTest
"""


class Summary(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def run_summary(self, layers, failed):
        run = subprocess.run([sys.executable, SUMMARY, self.dir, layers, failed], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=60)
        return run.returncode, run.stdout.decode("utf-8", "replace")

    def test_a_soak_that_only_reports_violations_still_gets_the_last_line(self):
        # No CTest failure list and no GoogleTest failure: only the soak's lines.
        self.write("debug", "soak: vbox, 2 minutes\n" + "round ...\n" * 4000 +
               "VIOLATION: job 3: left after the job: the guest of kavro_x\nmore\n")
        status, out = self.run_summary("debug asan", "debug")
        self.assertEqual(status, 1)
        self.assertIn("VIOLATION: job 3: left after the job: the guest of kavro_x", out)
        self.assertTrue(out.rstrip("\n").split("\n")[-1].startswith("=== failed layers: debug (of debug asan;"), out)

    def test_failed_tests_and_how_they_failed(self):
        self.write("asan", FAILED_LAYER)
        status, out = self.run_summary("asan", "asan")
        self.assertEqual(status, 1)
        self.assertIn("=== layer asan: the failed tests and their failures", out)
        self.assertIn("  2 - B.Fails (Failed)", out)
        self.assertIn("/src/b_test.cpp:12: Failure\nExpected equality of these values:", out)

    def test_skipped_tests_say_why(self):
        self.write("debug", "all fine\n")
        self.write("debug.1.xml", SKIPPED_RECORD)
        status, out = self.run_summary("debug", "")
        self.assertEqual(status, 0)
        self.assertIn("=== skipped tests (1), each with its reason:\n"
                      "  debug: RuntimeStartup.Unreadable: skipped as root: file permissions do not stop root\n", out)
        self.assertTrue(out.rstrip("\n").split("\n")[-1].startswith("=== all layers passed: debug ("), out)

    def test_garbage_and_a_cut_record_do_not_stop_it(self):
        self.write("m32", b"\xff\xfe\x00binary\n" * 100)
        self.write("m32.1.xml", SKIPPED_RECORD[:200])
        self.write("release", "")  # a layer that printed nothing
        status, out = self.run_summary("m32 release", "m32 release")
        self.assertEqual(status, 1)
        self.assertIn("m32: CTest's record m32.1.xml is unreadable", out)
        self.assertTrue(out.rstrip("\n").split("\n")[-1].startswith("=== failed layers: m32 release"), out)


if __name__ == "__main__":
    unittest.main()
