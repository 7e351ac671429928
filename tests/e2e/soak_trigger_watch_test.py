"""The soak's trigger watch counts every trigger written before it is stopped,
the last ones too, without waiting for them."""
import importlib.machinery
import os
import shutil
import tempfile
import types
import unittest

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "soak")
loader = importlib.machinery.SourceFileLoader("soak", SOAK)
soak = types.ModuleType("soak")
soak.__file__ = SOAK
loader.exec_module(soak)


def write(path):
    with open(path, "w") as f:
        f.write("x")


class HeldSelect:
    """The watch's thread sees nothing before the stop is asked for: every
    event is still queued then, for the stop to read."""

    def __init__(self):
        self.real = soak.select

    def select(self, rlist, wlist, xlist, *timeout):
        _, wake = rlist  # the inotify descriptor, then the wake-up pipe
        self.real.select([wake], [], [])
        return self.real.select(rlist, wlist, xlist, *timeout)


class TriggerWatch(unittest.TestCase):
    def setUp(self):
        self.slot = tempfile.mkdtemp(prefix="soak_trigger_watch_")
        self.shared = os.path.join(self.slot, "shared")
        os.mkdir(self.shared)

    def tearDown(self):
        shutil.rmtree(self.slot)

    def write_and_stop(self, watch):
        a, b = os.path.join(self.shared, "a"), os.path.join(self.shared, "b")
        for _ in range(3):
            write(a)
            os.remove(a)
        write(b)
        write(a)
        write(b)  # over the b still there: a replacement
        os.remove(a)
        os.remove(b)
        watch.stop()
        self.assertEqual({"a": 4, "b": 1}, watch.writes)
        self.assertEqual({"a": 0, "b": 1}, watch.replaced)

    def test_what_is_queued_at_the_stop_is_counted(self):
        held = HeldSelect()
        soak.select = held
        try:
            self.write_and_stop(soak.TriggerWatch(self.slot, ["a", "b"]))
        finally:
            soak.select = held.real

    def test_writes_seen_as_they_come_are_counted_once(self):
        for _ in range(20):
            self.write_and_stop(soak.TriggerWatch(self.slot, ["a", "b"]))


if __name__ == "__main__":
    unittest.main()
