"""The browser page's photos over HTTP: a scan job that asks for every photo on the glass
answers with one document, a zip of one PNG a photo or a PDF of one page a photo, each
photo straight and cut to its size; eSCL clients are offered no zip."""
import io
import math
import os
import re
import struct
import tempfile
import unittest
import zipfile

from escl_daemon import PWG_NS, SCAN_NS, Daemon, job_path, read_png

GLASS_DPI = 100
SCAN_DPI = 100
# Centre, size (inches), turn (degrees, upper edge rising to the right), colour.
PHOTOS = [((1.9, 1.7), (3.0, 2.0), 0.0, (200, 90, 60)),
          ((5.5, 2.7), (2.5, 3.4), 4.0, (60, 180, 120)),
          ((2.2, 5.4), (3.2, 2.2), -7.0, (90, 160, 80))]


def spans(photo, y):
    """The glass columns (inches) a photo covers on the line at y, or None."""
    (cx, cy), (w, h), deg, _ = photo
    a = math.radians(deg)
    # Corners of the turned photo, then where the line crosses its outline.
    e1, e2 = (math.cos(a), -math.sin(a)), (math.sin(a), math.cos(a))
    corners = [(cx + s * w / 2 * e1[0] + t * h / 2 * e2[0], cy + s * w / 2 * e1[1] + t * h / 2 * e2[1])
               for s, t in ((-1, -1), (1, -1), (1, 1), (-1, 1))]
    xs = []
    for (x0, y0), (x1, y1) in zip(corners, corners[1:] + corners[:1]):
        if (y0 <= y) != (y1 <= y):
            xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
    return (min(xs), max(xs)) if len(xs) >= 2 else None


def write_glass(path, width_in=7.5, height_in=7.2):
    """A 32-bit BMP, top line first: the photos, and alpha 0 (the lid) round them."""
    w, h = int(width_in * GLASS_DPI), int(height_in * GLASS_DPI)
    rows = []
    for y in range(h):
        line = bytearray(w * 4)
        for photo in PHOTOS:
            span = spans(photo, (y + 0.5) / GLASS_DPI)
            if not span:
                continue
            left = max(0, int(math.ceil(span[0] * GLASS_DPI - 0.5)))
            right = min(w, int(math.floor(span[1] * GLASS_DPI - 0.5)) + 1)
            r, g, b = photo[3]
            line[left * 4:right * 4] = bytes((b, g, r, 255)) * max(0, right - left)
        rows.append(bytes(line))
    ppm = int(GLASS_DPI * 39.37007874015747 + 0.5)
    header = struct.pack("<2sIHHI", b"BM", 54 + w * h * 4, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, -h, 1, 32, 0, w * h * 4, ppm, ppm, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + b"".join(rows))


def photo_settings(photos, mode="RGB24"):
    return (f'<scan:ScanSettings xmlns:scan="{SCAN_NS}" xmlns:pwg="{PWG_NS}" xmlns:l="urn:lumikit:lumiscand">'
            "<pwg:Version>2.63</pwg:Version><scan:Intent>Document</scan:Intent>"
            "<pwg:InputSource>Platen</pwg:InputSource>"
            f"<scan:ColorMode>{mode}</scan:ColorMode>"
            f"<scan:XResolution>{SCAN_DPI}</scan:XResolution><scan:YResolution>{SCAN_DPI}</scan:YResolution>"
            "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>"
            f"<l:Photos>{photos}</l:Photos></scan:ScanSettings>")


class Photos(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        glass = os.path.join(cls.folder.name, "glass.bmp")
        write_glass(glass)
        cls.daemon = Daemon("--virtual", env={"LUMIKIT_VIRTUAL_GLASS": glass})

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.stop()
        cls.folder.cleanup()
        if code != 0:
            raise AssertionError("lumiscand did not stop cleanly: " + cls.daemon.errors())

    def document(self, photos):
        status, headers, body = self.daemon.until_answered("POST", "/eSCL/ScanJobs", photo_settings(photos).encode())
        self.assertEqual(status, 201, body)
        status, headers, document = self.daemon.until_answered("GET", job_path(headers) + "/NextDocument")
        self.assertEqual(status, 200, document[:300])
        return headers, document

    def test_a_zip_holds_each_photo_straight_at_its_size(self):
        headers, document = self.document("zip")
        self.assertEqual(headers["Content-Type"], "application/zip")
        archive = zipfile.ZipFile(io.BytesIO(document))
        self.assertEqual(archive.namelist(), ["photo1.png", "photo2.png", "photo3.png"])
        for name, ((_, _), (w, h), _, colour) in zip(archive.namelist(), PHOTOS):
            width, height, channels, rows = read_png(archive.read(name))
            self.assertAlmostEqual(width, w * SCAN_DPI, delta=0.01 * w * SCAN_DPI + 1, msg=name)
            self.assertAlmostEqual(height, h * SCAN_DPI, delta=0.01 * h * SCAN_DPI + 1, msg=name)
            # Straight and cut to the photo: its corners are of its strong colour, not of
            # the light, nearly grey lid or the lid's grey shadow.
            for x, y in ((0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1)):
                pixel = rows[y][x * channels:(x + 1) * channels]
                self.assertGreater(max(pixel) - min(pixel), 30, f"{name} at {x},{y}: {list(pixel)}")
                self.assertEqual(max(range(3), key=lambda c: pixel[c]), max(range(3), key=lambda c: colour[c]),
                                 f"{name} at {x},{y}: {list(pixel)}")

    def test_a_pdf_has_a_page_a_photo_and_black_and_white_is_refused(self):
        headers, document = self.document("pdf")
        self.assertEqual(headers["Content-Type"], "application/pdf")
        self.assertEqual(len(re.findall(rb"/Type\s*/Page\b(?!s)", document)), 3)
        status, _, body = self.daemon.until_answered("POST", "/eSCL/ScanJobs",
                                              photo_settings("pdf", mode="BlackAndWhite1").encode())
        self.assertEqual(status, 409, body)
        self.assertIn(b"colour and grey", body)


if __name__ == "__main__":
    unittest.main()
