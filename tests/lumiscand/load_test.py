"""lumiscand under load on loopback, bounded in count and time: 200 jobs one after the
other while 20 clients poll the status at once. No request fails beyond the intended
busy answers, and the daemon's memory and open files do not grow."""
import os
import sys
import threading
import time
import unittest

from escl_daemon import Daemon, job_path, memory_kib

JOBS = 200
POLLERS = 20
# A small grey area at a low resolution: the load is on the daemon, not the scanner.
REGION = dict(x=1050, y=1050, w=60, h=60, mode="Grayscale8", dpi=50, fmt="image/png")


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Load(unittest.TestCase):
    def test_sequential_jobs_with_pollers(self):
        daemon = Daemon("--virtual")
        failures, polls = [], [0]
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                status, _, body = daemon.request("GET", "/eSCL/ScannerStatus", timeout=30)
                if status != 200 or b"<pwg:State>" not in body:
                    failures.append(("status", status))
                polls[0] += 1
                time.sleep(0.01)  # as often as a busy client, not as fast as a loop can

        def one_job():
            status, headers, body = daemon.post_job(**REGION)
            if status != 201:
                failures.append(("post", status, body[:80]))
                return
            status, _, doc = daemon.request("GET", job_path(headers) + "/NextDocument")
            if status != 200 or not doc.startswith(b"\x89PNG"):
                failures.append(("document", status))

        try:
            # Warm up: the first jobs connect and calibrate, and the server's threads start.
            for _ in range(5):
                one_job()
            pid = daemon.proc.pid
            rss_before, files_before = memory_kib(pid, "VmRSS"), open_files(pid)
            pollers = [threading.Thread(target=poll) for _ in range(POLLERS)]
            for t in pollers:
                t.start()
            deadline = time.monotonic() + 240
            done = 0
            while done < JOBS and time.monotonic() < deadline:
                one_job()
                done += 1
            stop.set()
            for t in pollers:
                t.join(60)
            # A second job while one is held is the one busy answer allowed.
            status, headers, _ = daemon.post_job(**REGION)
            self.assertEqual(status, 201)
            self.assertEqual(daemon.post_job(**REGION)[0], 503)
            self.assertEqual(daemon.request("GET", job_path(headers) + "/NextDocument")[0], 200)
            time.sleep(0.5)  # let finished connections close
            rss_after, files_after = memory_kib(pid, "VmRSS"), open_files(pid)
        finally:
            stop.set()
            daemon.stop()

        self.assertEqual(done, JOBS, "ran out of time")
        self.assertEqual(failures, [])
        self.assertGreater(polls[0], POLLERS)
        print(f"{JOBS} jobs, {polls[0]} status polls; resident {rss_before} -> {rss_after} KiB, "
              f"open files {files_before} -> {files_after}", file=sys.stderr)
        self.assertLessEqual(files_after, files_before + 2)
        # Heap arenas settle after the warm-up; a leak of a page per job would show as
        # megabytes here.
        if not os.environ.get("LUMISCAND_SANITIZED"):
            self.assertLess(rss_after - rss_before, 8 * 1024)


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
