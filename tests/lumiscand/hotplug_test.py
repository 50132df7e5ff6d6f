"""The scanner unplugged and plugged back while lumiscand runs: the job caught by the
unplug ends Aborted and says so, ScannerStatus is Down while no scanner is there, and
the next job after the replug is served without a restart."""
import os
import re
import sys
import unittest

from escl_daemon import Daemon, job_path, read_png, wait_for


class Hotplug(unittest.TestCase):
    def setUp(self):
        # The virtual scanner goes away 30 lines into the first scan and is back, as a
        # fresh machine, after two attempts to find it (the daemon asks again every few seconds).
        os.environ["LUMIKIT_VIRTUAL_FAULTS"] = "unplug-at-line=30,replug-after=2"
        self.daemon = Daemon("--virtual")

    def tearDown(self):
        del os.environ["LUMIKIT_VIRTUAL_FAULTS"]
        if self.daemon.stop() != 0:
            raise AssertionError("lumiscand did not stop cleanly: " + self.daemon.errors())

    def state(self):
        _, _, body = self.daemon.request("GET", "/eSCL/ScannerStatus")
        match = re.search(r"<pwg:State>(\w+)</pwg:State>", body.decode())
        return match.group(1) if match else None

    def job(self):
        status, headers, body = self.daemon.post_job(x=0, y=0, w=150, h=150, mode="Grayscale8", dpi=75,
                                                     fmt="image/png")
        self.assertEqual(status, 201, body)
        job = job_path(headers)
        status, _, document = self.daemon.request("GET", job + "/NextDocument")
        return job, status, document

    def test_a_job_fails_on_unplug_the_status_is_down_and_the_next_job_after_the_replug_works(self):
        self.assertEqual(wait_for(lambda: self.state() == "Idle", 20), True, self.daemon.errors())
        job, status, document = self.job()
        self.assertNotEqual(status, 200)
        self.assertIn(b"unplugged", document)
        self.assertEqual(self.daemon.job_state(job), "Aborted")
        self.assertEqual(self.state(), "Down")
        self.assertTrue(wait_for(lambda: self.state() == "Idle", 30, 0.2),
                        "the scanner did not come back: " + self.daemon.errors())
        job, status, document = self.job()
        self.assertEqual(status, 200, document[:200])
        width, height, channels, _ = read_png(document)
        self.assertEqual((width, height, channels), (38, 38, 1))
        # Complete once the daemon has seen the last byte go out, which may be just after
        # the client has it.
        self.assertTrue(wait_for(lambda: self.daemon.job_state(job) == "Completed", 10),
                        self.daemon.job_state(job))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
