"""An eSCL client against lumiscand on the virtual scanner: capabilities, scans in each
format with their pixels checked against the built-in test chart, and the failure
answers a client meets."""
import re
import sys
import unittest
import xml.etree.ElementTree as ET

from escl_daemon import PWG_NS, SCAN_NS, Daemon, jpeg_size, job_path, read_png, settings, wait_for

# The chart's black box covers 4.0-6.0 inch across and 4.0-5.0 inch down; this region of
# one inch square is centred on its top left corner: paper in three quarters, black in one.
CORNER = dict(x=1050, y=1050, w=300, h=300)


def mean(rows, top, bottom, left, right, channels=1, channel=0):
    values = [row[c * channels + channel] for row in rows[top:bottom] for c in range(left, right)]
    return sum(values) / len(values)


class EsclClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon("--virtual")

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.stop() != 0:
            raise AssertionError("lumiscand did not stop cleanly: " + cls.daemon.errors())

    def scan(self, **kw):
        status, headers, body = self.daemon.post_job(**kw)
        self.assertEqual(status, 201, body)
        job = job_path(headers)
        self.assertIsNotNone(job, headers.get("Location"))
        status, headers, document = self.daemon.request("GET", job + "/NextDocument")
        self.assertEqual(status, 200, document[:200])
        return job, headers, document

    def test_capabilities_come_from_the_scanner(self):
        status, headers, body = self.daemon.request("GET", "/eSCL/ScannerCapabilities")
        self.assertEqual(status, 200)
        root = ET.fromstring(body)
        caps = root.find(f"{{{SCAN_NS}}}Platen/{{{SCAN_NS}}}PlatenInputCaps")
        # The model's scan window: 5100 x 7020 pixels at 600 dpi.
        self.assertEqual(caps.find(f"{{{SCAN_NS}}}MaxWidth").text, "2550")
        self.assertEqual(caps.find(f"{{{SCAN_NS}}}MaxHeight").text, "3510")
        self.assertEqual(caps.find(f"{{{SCAN_NS}}}MaxOpticalXResolution").text, "600")
        modes = [e.text for e in caps.iter(f"{{{SCAN_NS}}}ColorMode")]
        self.assertEqual(modes, ["RGB24", "Grayscale8", "BlackAndWhite1"])
        formats = {e.text for e in caps.iter(f"{{{PWG_NS}}}DocumentFormat")}
        self.assertEqual(formats, {"image/png", "image/jpeg", "application/pdf"})
        dpis = [int(e.text) for e in caps.iter(f"{{{SCAN_NS}}}XResolution")]
        self.assertIn(150, dpis)
        self.assertTrue(all(50 <= d <= 600 for d in dpis), dpis)
        self.assertRegex(root.find(f"{{{SCAN_NS}}}UUID").text, r"^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")

    def test_png_grey_has_the_chart_where_the_region_says(self):
        job, headers, png = self.scan(**CORNER, mode="Grayscale8", dpi=150, fmt="image/png")
        self.assertEqual(headers["Content-Type"], "image/png")
        width, height, channels, rows = read_png(png)
        self.assertEqual((width, height, channels), (150, 150, 1))
        paper = [mean(rows, 5, 65, 5, 65), mean(rows, 5, 65, 85, 145), mean(rows, 85, 145, 5, 65)]
        black = mean(rows, 85, 145, 85, 145)
        for level in paper:
            self.assertGreater(level, 170)
        self.assertLess(black, 50)
        # The box's edges at 4.0 inch: column and row 75 of the image, within a pixel.
        first_dark_column = next(c for c in range(width) if rows[120][c] < 110)
        first_dark_row = next(r for r in range(height) if rows[r][120] < 110)
        self.assertLessEqual(abs(first_dark_column - 75), 1)
        self.assertLessEqual(abs(first_dark_row - 75), 1)

        status, _, body = self.daemon.request("GET", job + "/NextDocument")
        self.assertEqual(status, 404, body)
        status, _, info = self.daemon.request("GET", job + "/ScanImageInfo")
        self.assertEqual(status, 200)
        self.assertIn(b"<scan:ActualWidth>150</scan:ActualWidth>", info)
        self.assertIn(b"<scan:ActualHeight>150</scan:ActualHeight>", info)
        self.assertEqual(self.daemon.job_state(job), "Completed")

    def test_jpeg_colour_and_pdf(self):
        # The red patch: 1.0-1.9 inch across, 2.0-3.0 inch down.
        job, headers, jpeg = self.scan(x=300, y=600, w=270, h=300, mode="RGB24", dpi=150, fmt="image/jpeg")
        self.assertEqual(headers["Content-Type"], "image/jpeg")
        self.assertEqual(jpeg_size(jpeg), (135, 150, 3))
        self.assertEqual(self.daemon.request("GET", job + "/NextDocument")[0], 404)

        job, headers, pdf = self.scan(**CORNER, mode="Grayscale8", dpi=75, fmt="application/pdf")
        self.assertEqual(headers["Content-Type"], "application/pdf")
        self.assertTrue(pdf.startswith(b"%PDF-"))
        self.assertIn(b"%%EOF", pdf[-32:])
        self.assertRegex(pdf, rb"/Width\s+75\b")
        self.assertRegex(pdf, rb"/Height\s+75\b")
        self.assertEqual(self.daemon.request("GET", job + "/NextDocument")[0], 404)

        # Colour PNG of the same patch: red well above green and blue.
        _, _, png = self.scan(x=330, y=630, w=212, h=240, mode="RGB24", dpi=75, fmt="image/png")
        width, height, channels, rows = read_png(png)
        self.assertEqual((width, height, channels), (53, 60, 3))
        red, green, blue = (mean(rows, 5, 55, 5, 48, 3, k) for k in range(3))
        self.assertGreater(red, green + 60)
        self.assertGreater(red, blue + 60)

    def test_image_info_gives_the_packed_line_width(self):
        # A 75-pixel line: three bytes a pixel in colour, one in grey, one bit in black and white.
        for mode, fmt, packed in [("RGB24", "image/png", 225), ("Grayscale8", "image/png", 75),
                                  ("BlackAndWhite1", "image/png", 10)]:
            job, _, _ = self.scan(x=300, y=300, w=300, h=60, mode=mode, dpi=75, fmt=fmt)
            status, _, info = self.daemon.request("GET", job + "/ScanImageInfo")
            self.assertEqual(status, 200)
            self.assertIn(b"<scan:ActualWidth>75</scan:ActualWidth>", info, mode)
            self.assertIn(f"<scan:ActualBytesPerLine>{packed}</scan:ActualBytesPerLine>".encode(), info, mode)

    def test_busy_cancel_and_bad_requests_leave_the_daemon_serving(self):
        status, headers, _ = self.daemon.post_job(**CORNER, dpi=300)
        self.assertEqual(status, 201)
        first = job_path(headers)
        status, _, body = self.daemon.post_job(**CORNER)
        self.assertEqual(status, 503, body)
        self.assertIn(b"busy", body)

        status, _, body = self.daemon.request("DELETE", first)
        self.assertEqual(status, 200, body)
        self.assertEqual(self.daemon.job_state(first), "Canceled")
        self.assertEqual(self.daemon.request("DELETE", first)[0], 404)
        self.assertEqual(self.daemon.request("GET", first + "/NextDocument")[0], 404)

        for body, why in [(b"<scan:ScanSettings><unclosed", "malformed XML"),
                          (settings(x=0, y=0, w=99999, h=300).encode(), "region wider than the glass"),
                          (settings(x=-5, y=0, w=300, h=300).encode(), "negative offset"),
                          (settings(x=0, y=0, w=0, h=0).encode(), "empty region")]:
            status, _, answer = self.daemon.request("POST", "/eSCL/ScanJobs", body)
            self.assertEqual(status, 400, why)
            self.assertTrue(answer.strip(), why)
        self.assertEqual(self.daemon.post_job(dpi=123)[0], 409)

        self.scan(**CORNER, mode="Grayscale8", dpi=75, fmt="image/png")
        self.assertEqual(self.daemon.request("GET", "/eSCL/ScannerStatus")[0], 200)


class Abandoned(unittest.TestCase):
    def test_a_job_nobody_fetches_is_ended_and_the_scanner_freed(self):
        daemon = Daemon("--virtual", "--job-timeout", "1")
        try:
            status, headers, _ = daemon.post_job(**CORNER, mode="Grayscale8", dpi=75)
            self.assertEqual(status, 201)
            job = job_path(headers)
            self.assertEqual(daemon.post_job(**CORNER)[0], 503)
            self.assertEqual(wait_for(lambda: daemon.job_state(job) == "Aborted", 30), True)
            self.assertEqual(daemon.request("GET", job + "/NextDocument")[0], 404)
            status, headers, _ = daemon.post_job(**CORNER, mode="Grayscale8", dpi=75)
            self.assertEqual(status, 201)
            self.assertEqual(daemon.request("GET", job_path(headers) + "/NextDocument")[0], 200)
        finally:
            self.assertEqual(daemon.stop(), 0)
        self.assertIn("abandoned", daemon.errors())
        # Without an Avahi daemon the daemon says so once and serves all the same.
        if "Daemon not running" in daemon.errors():
            self.assertEqual(daemon.errors().count("not announced"), 1)


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
