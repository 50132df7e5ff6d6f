"""PDF jobs with their text through the daemon: a page of text of known layout on the
virtual glass, scanned as a PDF; the daemon's ocr setting gives every PDF its text, the
browser page's SearchableText element its own job's; the words must be where the page
has them (the text_page helper checks, as the tool's OCR test does)."""
import os
import subprocess
import tempfile
import unittest

from escl_daemon import PWG_NS, SCAN_NS, Daemon, job_path

DPI = 300
# The page's strip of 210 x 100 mm, in 1/300 inch.
WIDTH, HEIGHT = 2480, 1181


def pdf_settings(fmt="application/pdf", text=False, height=HEIGHT):
    return (f'<scan:ScanSettings xmlns:scan="{SCAN_NS}" xmlns:pwg="{PWG_NS}" xmlns:l="urn:lumikit:lumiscand">'
            "<pwg:Version>2.63</pwg:Version><scan:Intent>Document</scan:Intent>"
            "<pwg:ScanRegions><pwg:ScanRegion>"
            "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
            f"<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
            f"<pwg:Width>{WIDTH}</pwg:Width><pwg:Height>{height}</pwg:Height>"
            "</pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>Platen</pwg:InputSource>"
            "<scan:ColorMode>Grayscale8</scan:ColorMode>"
            f"<scan:XResolution>{DPI}</scan:XResolution><scan:YResolution>{DPI}</scan:YResolution>"
            f"<pwg:DocumentFormat>{fmt}</pwg:DocumentFormat>"
            + ("<l:SearchableText>true</l:SearchableText>" if text else "") + "</scan:ScanSettings>")


def text_page(*args):
    return subprocess.run([os.environ["LUMISCAND_TEXT_PAGE"], *args], capture_output=True, text=True)


class SearchablePdf(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.glass = os.path.join(cls.folder.name, "text.bmp")
        made = text_page("make", cls.glass)
        if made.returncode != 0:
            raise AssertionError("no page of text: " + made.stderr)
        # One OCR thread: spinning OpenMP threads cost more than they give on a busy machine.
        cls.env = {"LUMIKIT_VIRTUAL_GLASS": cls.glass, "LUMIKIT_VIRTUAL_GLASS_DPI": str(DPI),
                   "OMP_THREAD_LIMIT": "1"}

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def scan(self, daemon, settings):
        status, headers, body = daemon.request("POST", "/eSCL/ScanJobs", settings.encode())
        self.assertEqual(status, 201, body)
        status, headers, document = daemon.until_answered("GET", job_path(headers) + "/NextDocument")
        self.assertEqual(status, 200, document[:300])
        self.assertEqual(headers["Content-Type"], "application/pdf")
        path = os.path.join(self.folder.name, "scan.pdf")
        with open(path, "wb") as f:
            f.write(document)
        return text_page("check", path)

    def run_daemon(self, *args):
        daemon = Daemon("--virtual", *args, env=self.env)
        self.addCleanup(lambda: self.assertEqual(daemon.stop(), 0, daemon.errors()))
        return daemon

    def test_the_ocr_setting_gives_every_pdf_its_text(self):
        daemon = self.run_daemon("--ocr", "eng")
        checked = self.scan(daemon, pdf_settings())
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_the_page_asks_for_text_for_its_own_job_and_only_for_a_pdf(self):
        daemon = self.run_daemon()
        checked = self.scan(daemon, pdf_settings(text=True))
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # Without the ask and the setting a PDF is its images only.
        plain = self.scan(daemon, pdf_settings(height=300))
        self.assertEqual(plain.returncode, 3, plain.stdout)
        status, _, body = daemon.request("POST", "/eSCL/ScanJobs", pdf_settings("image/png", text=True).encode())
        self.assertEqual(status, 409, body)
        self.assertIn(b"choose PDF", body)

    def test_a_language_tesseract_lacks_stops_the_daemon_at_its_start(self):
        proc = subprocess.run([os.environ["LUMISCAND"], "--port", "0", "--virtual", "--ocr", "eng+zzz"],
                              capture_output=True, text=True, timeout=60, env={**os.environ, **self.env})
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn("tesseract-ocr-zzz", proc.stderr)


if __name__ == "__main__":
    unittest.main()
