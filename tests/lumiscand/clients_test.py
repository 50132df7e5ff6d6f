"""The requests of four eSCL clients written elsewhere, replayed against lumiscand on the
virtual scanner, each in the order and the form that client sends them (the bodies are
in clients/): each must still scan."""
import os
import re
import sys
import time
import unittest
import xml.etree.ElementTree as ET

from escl_daemon import SCAN_NS, Daemon, jpeg_size, read_png

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clients")

# (body file, how the client follows its job, what comes back: type and size, None to skip)
CLIENTS = [
    # No format given: the scanner's first (PNG). Relative Location followed; polls status.
    ("scan-escl.xml", dict(poll_status=True), ("image/png", (150, 75))),
    # The string maximum of the resolutions, the whole platen.
    ("escl-scan.xml", dict(), ("image/jpeg", (637, 877))),
    # InputSource in the scan namespace; retries NextDocument while it answers 503.
    ("scanner-cli.xml", dict(image_info=True), ("application/pdf", None)),
    # An A4 region in three-hundredths; asks for the next page until 404.
    ("python-scan-escl.xml", dict(until_404=True), ("image/jpeg", (620, 877))),
]


def capability_values(caps, name):
    return [e.text for e in ET.fromstring(caps).iter(f"{{{SCAN_NS}}}{name}")]


class ThirdPartyClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon("--virtual")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def replay(self, name, habits, expected):
        d = self.daemon
        status, _, caps = d.request("GET", "/eSCL/ScannerCapabilities")
        self.assertEqual(status, 200)
        with open(os.path.join(HERE, name)) as f:
            body = f.read().format(
                max_width=capability_values(caps, "MaxWidth")[0],
                max_height=capability_values(caps, "MaxHeight")[0],
                string_max_resolution=max(capability_values(caps, "XResolution")))
        status, headers, answer = d.request("POST", "/eSCL/ScanJobs", body.encode())
        self.assertEqual(status, 201, answer)
        job = headers["Location"]
        self.assertRegex(job, r"^http://127\.0\.0\.1:\d+/eSCL/ScanJobs/[0-9a-f-]{36}$")
        if habits.get("poll_status"):
            self.assertEqual(d.request("GET", "/eSCL/ScannerStatus")[0], 200)
        document = None
        for _ in range(100):
            status, headers, document = d.request("GET", job + "/NextDocument")
            if status != 503:
                break
            time.sleep(0.1)
        self.assertEqual(status, 200, document[:200])
        kind, size = expected
        self.assertEqual(headers["Content-Type"], kind)
        if kind == "image/png":
            self.assertEqual(read_png(document)[:2], size)
        elif kind == "image/jpeg":
            width, height, _ = jpeg_size(document)
            self.assertLessEqual(abs(width - size[0]), 1)
            self.assertLessEqual(abs(height - size[1]), 1)
        else:
            self.assertTrue(document.startswith(b"%PDF-"))
        if habits.get("image_info"):
            status, _, info = d.request("GET", job + "/ScanImageInfo")
            self.assertEqual(status, 200)
            self.assertRegex(info.decode(), r"<scan:ActualBytesPerLine>900</scan:ActualBytesPerLine>")  # 300 RGB pixels
        if habits.get("until_404"):
            self.assertEqual(d.request("GET", job + "/NextDocument")[0], 404)

    def test_each_client_still_scans(self):
        for name, habits, expected in CLIENTS:
            with self.subTest(client=name):
                self.replay(name, habits, expected)


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
