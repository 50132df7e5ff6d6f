"""What the daemon says when the scanner cannot scan: missing settings, no scanner, a
carriage that never reaches home, another program holding the scanner. Each is named in
the answer to the job, in the job's state and in the state the page shows, not one
generic busy answer."""
import fcntl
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
        lock = None
        try:
            self.assertEqual(page_state(daemon)["state"], "ready")
            # This process takes the scanner's own lock, as every program that opens it
            # through lumikit does.
            lock = open(scanner_lock_path("virtual:pictaro0"), "a+")
            fcntl.flock(lock, fcntl.LOCK_EX)
            status, headers, _ = daemon.post_job(**SMALL)
            self.assertEqual(status, 201)
            job = job_path(headers)
            status, _, body = daemon.request("GET", job + "/NextDocument")
            self.assertEqual(status, 500)
            self.assertIn(f"(pid {os.getpid()})", body.decode())
            self.assertIn("is in use by", body.decode())
            _, _, progress = daemon.request("GET", "/lumiscand/jobs/" + job.rsplit("/", 1)[1])
            self.assertEqual(json.loads(progress)["problem"], "busy-elsewhere")
            self.assertEqual(page_state(daemon)["state"], "busy-elsewhere")
            # Once it lets go, the page sees the scanner ready again and jobs run.
            fcntl.flock(lock, fcntl.LOCK_UN)
            self.assertTrue(wait_for(lambda: page_state(daemon)["state"] == "ready", 10))
            status, headers, _ = daemon.post_job(**SMALL)
            self.assertEqual(status, 201)
            self.assertEqual(daemon.request("GET", job_path(headers) + "/NextDocument")[0], 200)
        finally:
            if lock:
                lock.close()
            daemon.stop()


def scanner_lock_path(device):
    """The lock file of a scanner: its name made safe for a file name, with a hash of the
    real name when anything had to be replaced."""
    name = "lumikit-scanner-" + device
    safe = "".join(c if c.isascii() and (c.isalnum() or c in "-_.") else "_" for c in name)
    if safe != name or len(safe) > 160:
        h = 1469598103934665603
        for byte in name.encode():
            h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
        safe = safe[:160] + f"-{h:016x}"
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], f"lumikit-{safe}.lock")


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
