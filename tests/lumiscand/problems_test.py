"""What the daemon says when the scanner cannot scan: missing settings, no scanner, a
carriage that never reaches home, another program holding the scanner. Each is named in
the answer to the job, in the job's state and in the state the page shows, not one
generic busy answer."""
import ctypes
import json
import os
import sys
import tempfile
import unittest

from escl_daemon import Daemon, job_path, wait_for

SMALL = dict(x=1050, y=1050, w=60, h=60, mode="Grayscale8", dpi=50, fmt="image/png")


def page_state(daemon):
    status, _, body = daemon.request("GET", "/lumiscand/status")
    assert status == 200, status
    return json.loads(body)


class ScannerProblems(unittest.TestCase):
    def test_each_problem_is_named(self):
        empty = tempfile.mkdtemp(prefix="lumiscand-nosettings-")
        cases = [
            ("settings", {"LUMIKIT_DATA_DIR": empty}, 500, "settings are missing"),
            ("absent", {"LUMIKIT_DEVICE": "usb"}, 503, "No scanner is connected"),
            ("mechanics", {"LUMIKIT_VIRTUAL_FAULTS": "never-home"}, 500, "did not reach its home position"),
        ]
        for state, env, status, words in cases:
            with self.subTest(state=state):
                daemon = Daemon("--virtual", env=env) if "LUMIKIT_DEVICE" not in env else Daemon(env=env)
                try:
                    got, headers, body = daemon.post_job(**SMALL)
                    self.assertEqual(got, status, body)
                    self.assertIn(words, body.decode())
                    self.assertEqual(bool(headers.get("Retry-After")), status == 503)
                    self.assertEqual(page_state(daemon)["state"], state)
                    self.assertIn(words, page_state(daemon)["message"])
                    _, _, xml = daemon.request("GET", "/eSCL/ScannerStatus")
                    # Down is the state of a scanner that is not there at all.
                    self.assertIn(b"<pwg:State>Down</pwg:State>" if state == "absent"
                                  else b"<pwg:State>Stopped</pwg:State>", xml)
                finally:
                    daemon.stop()
        os.rmdir(empty)

    def test_another_program_holding_the_scanner_is_named_in_the_job(self):
        daemon = Daemon("--virtual")
        lib = ctypes.CDLL(os.environ["LUMISCAND_LIBRARY"])
        ctx, dev = ctypes.c_void_p(), ctypes.c_void_p()
        try:
            self.assertEqual(page_state(daemon)["state"], "ready")
            # This process takes the scanner through the scanner interface, as any other
            # program would.
            os.environ["LUMIKIT_DEVICE"] = "virtual"
            self.assertEqual(lib.lk_context_new(ctypes.byref(ctx)), 0)
            self.assertEqual(lib.lk_open(ctx, b"virtual:pictaro0", ctypes.byref(dev)), 0)
            status, headers, _ = daemon.post_job(**SMALL)
            self.assertEqual(status, 201)
            job = job_path(headers)
            status, _, body = daemon.request("GET", job + "/NextDocument")
            self.assertEqual(status, 500)
            self.assertIn(f"is in use by python3 (pid {os.getpid()})", body.decode())
            _, _, progress = daemon.request("GET", "/lumiscand/jobs/" + job.rsplit("/", 1)[1])
            self.assertEqual(json.loads(progress)["problem"], "busy-elsewhere")
            self.assertEqual(page_state(daemon)["state"], "busy-elsewhere")
            # Once it lets go, the page sees the scanner ready again and jobs run.
            lib.lk_close(dev)
            dev = None
            self.assertTrue(wait_for(lambda: page_state(daemon)["state"] == "ready", 10))
            status, headers, _ = daemon.post_job(**SMALL)
            self.assertEqual(status, 201)
            self.assertEqual(daemon.request("GET", job_path(headers) + "/NextDocument")[0], 200)
        finally:
            if dev:
                lib.lk_close(dev)
            lib.lk_context_free(ctx)
            os.environ.pop("LUMIKIT_DEVICE", None)
            daemon.stop()


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
