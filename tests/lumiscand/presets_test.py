"""The daemon's presets on the virtual scanner: a preset whose folder lies outside the
folders the daemon may write (also through a symbolic link), or that holds a key the
daemon does not apply, is refused when the daemon starts, with the file and line; the
others are listed (without the daemon's paths) and scan straight into their folders under
new names, over HTTP and from a button of the page in a real browser (Chromium), where the
paper sizes set the area too. A request names a preset, never a path."""
import json
import os
import re
import shutil
import tempfile
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from escl_daemon import Daemon, wait_for

PRESETS = """[Invoices]
mode = Gray
resolution = 50
page-size = A4
format = pdf
output-folder = {state}/consume
output-name = invoice-{{n}}

[Shared]
mode = Lineart
resolution = 50
x = 25.4
y = 50.8
format = png
output-folder = {shared}

[Escape]
resolution = 50
output-folder = {outside}

[Linked]
output-folder = {state}/link

[Effects]
brightness = 10
output-folder = {state}/consume

[Text]
mode = Gray
resolution = 75
page-size = 4x6
format = pdf
ocr = eng
output-folder = {state}/text

[TextAsPng]
format = png
ocr = eng
output-folder = {state}/text

[Klingon]
format = pdf
ocr = tlh
output-folder = {state}/text
"""


class PresetDaemon:
    """A daemon with its own state folder, an allowed folder, one outside, and the presets."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="lumiscand-presets-")
        self.state = os.path.join(self.scratch, "state")
        self.shared = os.path.join(self.scratch, "shared")
        self.outside = os.path.join(self.scratch, "outside")
        for folder in (os.path.join(self.state, "consume"), os.path.join(self.state, "text"), self.shared,
                       self.outside):
            os.makedirs(folder)
        os.symlink(self.outside, os.path.join(self.state, "link"))
        self.file = os.path.join(self.scratch, "presets.ini")
        with open(self.file, "w") as f:
            f.write(PRESETS.format(state=self.state, shared=self.shared, outside=self.outside))
        self.daemon = Daemon("--virtual", "--no-mdns", "--presets", self.file, "--output-folders", self.shared,
                             env={"LUMIKIT_STATE_DIR": self.state})

    def stop(self):
        self.daemon.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def files(self, folder):
        return sorted(os.listdir(folder))


def wait_written(daemon, job):
    def done():
        _, _, body = daemon.request("GET", f"/lumiscand/preset-jobs/{job}")
        answer = json.loads(body)
        return answer if answer["state"] != "scanning" else None
    return wait_for(done, 60)


class PresetsOverHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = PresetDaemon()
        cls.d = cls.p.daemon

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()

    def test_presets_outside_the_allowed_folders_are_refused_at_start(self):
        errors = self.d.errors()
        for line, why in ((17, f"the folder {self.p.outside} is not below the state folder"),
                          (21, f"({self.p.outside}) is not below"),
                          (25, "'brightness' is not a key the daemon applies"),
                          (38, "ocr needs format = pdf"),
                          (0, "[Klingon]: ocr: ")):
            where = f"{self.p.file}:{line}: " if line else f"{self.p.file}: "
            self.assertRegex(errors, re.escape(where) + r".*" + re.escape(why), errors)
        self.assertIn("tesseract-ocr-tlh", errors)  # the package that would have the language
        status, _, body = self.d.request("GET", "/lumiscand/presets")
        self.assertEqual(status, 200)
        presets = json.loads(body)["presets"]
        self.assertEqual([p["name"] for p in presets], ["Invoices", "Shared", "Text"])
        self.assertEqual([p["folder"] for p in presets], ["consume", "shared", "text"])
        self.assertNotIn(self.p.scratch, body.decode())  # the daemon's paths stay its own
        for name in ("Escape", "Linked", "Effects", "TextAsPng", "Klingon", "..%2F..%2Foutside", "%2Ftmp", "%zz"):
            status, _, _ = self.d.request("POST", f"/lumiscand/presets/{name}", b"")
            self.assertIn(status, (400, 404), name)
        self.assertEqual(self.p.files(self.p.outside), [])

    def test_a_preset_scans_into_its_folder_under_new_names(self):
        for expected in ("invoice-1.pdf", "invoice-2.pdf"):
            status, _, body = self.d.request("POST", "/lumiscand/presets/Invoices", b"")
            self.assertEqual(status, 201, body)
            answer = wait_written(self.d, json.loads(body)["job"])
            self.assertEqual((answer["state"], answer["file"], answer["error"]), ("written", expected, ""))
        folder = os.path.join(self.p.state, "consume")
        self.assertEqual(self.p.files(folder), ["invoice-1.pdf", "invoice-2.pdf"])
        with open(os.path.join(folder, "invoice-2.pdf"), "rb") as f:
            pdf = f.read()
        # A4 at 50 dpi: 413 x 585 pixels, a 594.7 x 842.4 pt page.
        self.assertTrue(pdf.startswith(b"%PDF-"))
        self.assertRegex(pdf, rb"/MediaBox \[ ?0 0 594\.7\d* 842\.4\d* ?\]")

        status, _, body = self.d.request("POST", "/lumiscand/presets/Shared", b"")
        self.assertEqual(status, 201, body)
        answer = wait_written(self.d, json.loads(body)["job"])
        self.assertEqual(answer["state"], "written", answer)
        self.assertRegex(answer["file"], r"^scan-\d{4}-\d\d-\d\d-\d{6}\.png$")
        self.assertEqual(self.p.files(self.p.shared), [answer["file"]])
        with open(os.path.join(self.p.shared, answer["file"]), "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (50, 100))

    def test_a_preset_with_ocr_writes_a_pdf_with_its_text(self):
        status, _, body = self.d.request("POST", "/lumiscand/presets/Text", b"")
        self.assertEqual(status, 201, body)
        answer = wait_written(self.d, json.loads(body)["job"])
        self.assertEqual(answer["state"], "written", answer)
        with open(os.path.join(self.p.state, "text", answer["file"]), "rb") as f:
            pdf = f.read()
        self.assertIn(b"/Font", pdf)  # the text layer's font: the page carries words

    def test_a_page_of_another_origin_cannot_start_a_preset(self):
        req = urllib.request.Request(self.d.base + "/lumiscand/presets/Invoices", data=b"", method="POST",
                                     headers={"Origin": "http://evil.example"})
        try:
            urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=30)
            status = 200
        except urllib.error.HTTPError as e:
            status = e.code
        self.assertEqual(status, 403)



class PresetsOnThePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = PresetDaemon()
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-proxy-server",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--window-size=1280,800", f"--user-data-dir={os.path.join(cls.p.scratch, 'profile')}"):
            options.add_argument(arg)
        driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        cls.browser = webdriver.Chrome(service=Service(driver), options=options)
        cls.wait = WebDriverWait(cls.browser, 60)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.p.stop()

    def element(self, id_):
        return self.browser.find_element(By.ID, id_)

    def open_page(self):
        self.browser.get(self.p.daemon.base + "/")
        self.wait.until(lambda b: self.element("state").text == "Ready")

    def test_a_preset_button_writes_its_file_into_the_folder(self):
        self.open_page()
        self.wait.until(lambda b: self.element("presets").is_displayed())
        buttons = self.element("preset-buttons").find_elements(By.TAG_NAME, "button")
        self.assertEqual([b.text for b in buttons], ["Invoices", "Shared", "Text"])
        buttons[0].click()
        self.wait.until(lambda b: "saved" in self.element("preset-message").text or self.element("error").is_displayed())
        self.assertEqual(self.element("error").text, "")
        self.assertEqual(self.element("preset-message").text, "Invoices: saved invoice-1.pdf in consume.")
        self.assertEqual(self.p.files(os.path.join(self.p.state, "consume")), ["invoice-1.pdf"])

    def test_paper_sizes_set_the_area_and_larger_ones_are_refused(self):
        self.open_page()
        paper = Select(self.element("paper"))
        offered = {o.get_attribute("value"): o.get_property("disabled") for o in paper.options}
        # The glass is 8.5 x 11.7 inches: Legal does not fit, Letter just does.
        self.assertEqual(offered["Legal"], True)
        self.assertEqual([v for v, disabled in offered.items() if not disabled and v not in ("", "custom")],
                         ["A4", "A5", "B5", "Letter", "Executive", "4x6", "5x7"])
        paper.select_by_value("A4")
        self.assertEqual(self.element("area").text, "Area: 8.27 × 11.69 in at 0.00, 0.00 in")
        Select(self.element("mode")).select_by_value("Grayscale8")
        Select(self.element("resolution")).select_by_value("50")
        Select(self.element("format")).select_by_value("image/png")
        self.element("scan-button").click()
        self.wait.until(lambda b: self.element("result-box").is_displayed() or self.element("error").is_displayed())
        self.assertEqual(self.element("error").text, "")
        size = self.browser.execute_script(
            "const i = document.getElementById('result'); return [i.naturalWidth, i.naturalHeight];")
        self.assertEqual(size, [413, 585])  # A4 at 50 dpi
        paper.select_by_value("")
        self.assertEqual(self.element("area").text, "Area: the whole glass")


if __name__ == "__main__":
    unittest.main()
