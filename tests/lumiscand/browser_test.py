"""The scanning page in a real browser: headless Chromium driven by Selenium loads the
page from lumiscand on the virtual scanner, at a desktop's 1280 x 800 and a phone's
390 px: preview, choose an area with the pointer and with the keyboard, scan, see the
result, download; cancel; the scanner's state; a name for every control. Screenshots
are kept in the build folder (LUMISCAND_ARTEFACTS)."""
import os
import re
import shutil
import struct
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from escl_daemon import Daemon, job_path, wait_for

DESKTOP = (1280, 800)
PHONE = (390, 844)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", head[16:24])


class ScanningPage(unittest.TestCase):
    # One daemon and one browser for the whole class: starting Chromium is the slow part.
    @classmethod
    def setUpClass(cls):
        self = cls
        # One OCR thread: spinning OpenMP threads cost more than they give on a busy machine.
        self.daemon = Daemon("--virtual", env={"OMP_THREAD_LIMIT": "1"})
        self.scratch = tempfile.mkdtemp(prefix="lumiscand-browser-")
        self.downloads = os.path.join(self.scratch, "downloads")
        os.mkdir(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--no-proxy-server", "--window-size=1280,800", "--hide-scrollbars",
                    f"--user-data-dir={os.path.join(self.scratch, 'profile')}"):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                                  "download.prompt_for_download": False})
        driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        self.browser = webdriver.Chrome(service=Service(driver_path), options=options)
        self.browser.execute_cdp_cmd("Page.setDownloadBehavior",
                                     {"behavior": "allow", "downloadPath": self.downloads})
        self.wait = WebDriverWait(self.browser, 60)

    def tearDown(self):
        self.shot(self._testMethodName)

    @classmethod
    def tearDownClass(cls):
        self = cls
        self.browser.quit()
        self.daemon.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def shot(self, name):
        artefacts = os.environ.get("LUMISCAND_ARTEFACTS")
        if artefacts:
            os.makedirs(artefacts, exist_ok=True)
            self.browser.save_screenshot(os.path.join(artefacts, f"{name}.png"))

    def element(self, id_):
        return self.browser.find_element(By.ID, id_)

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def open_page(self, size=DESKTOP):
        width, height = size
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": size == PHONE})
        self.browser.get(self.daemon.base + "/")
        self.wait.until(lambda b: self.element("state").text == "Ready")
        self.assertEqual(self.js("return [innerWidth, innerHeight]"), [width, height])

    def preview(self):
        self.element("preview-button").click()
        self.wait.until(lambda b: self.js("return document.getElementById('preview').naturalWidth") > 0)
        self.wait.until(lambda b: not self.element("preview-button").get_property("disabled"))

    def scan_and_wait(self):
        self.element("scan-button").click()
        self.wait.until(lambda b: self.element("download").is_displayed() or self.element("error").is_displayed())
        self.assertEqual(self.element("error").text, "")

    def area(self):
        match = re.search(r"Area: ([\d.]+) × ([\d.]+) in at ([\d.]+), ([\d.]+) in", self.element("area").text)
        self.assertIsNotNone(match, self.element("area").text)
        return tuple(map(float, match.groups()))

    def rect(self, id_):
        return self.js("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                       "return [r.left, r.top, r.right, r.bottom];", id_)

    def test_preview_drag_scan_and_download(self):
        self.open_page()
        self.preview()
        # The preview is the whole glass at the lowest resolution: 8.5 x 11.7 inch at 50 dpi.
        size = self.js("const i = document.getElementById('preview'); return [i.naturalWidth, i.naturalHeight];")
        self.assertEqual(size[0], 425)
        self.assertAlmostEqual(size[1], 585, delta=1)
        self.assertEqual(self.element("error").is_displayed(), False)

        # Drag from 3 inch to 5 inch in both directions, in the page's own scale.
        canvas = self.element("selection")
        box = canvas.rect
        per_inch = box["width"] / 8.5
        ActionChains(self.browser) \
            .move_to_element_with_offset(canvas, 3 * per_inch - box["width"] / 2, 3 * per_inch - box["height"] / 2) \
            .click_and_hold().move_by_offset(per_inch, per_inch).move_by_offset(per_inch, per_inch).release().perform()
        width, height, left, top = self.area()
        for value, expected in ((width, 2.0), (height, 2.0), (left, 3.0), (top, 3.0)):
            self.assertAlmostEqual(value, expected, delta=0.05)

        Select(self.element("mode")).select_by_value("Grayscale8")
        Select(self.element("resolution")).select_by_value("75")
        Select(self.element("format")).select_by_value("image/png")
        self.scan_and_wait()
        self.element("download").click()
        path = os.path.join(self.downloads, "scan.png")
        self.assertTrue(wait_for(lambda: os.path.exists(path), 30), os.listdir(self.downloads))
        # The dragged area at 75 dpi: width x 75 pixels, to within the pointer's pixel.
        got_width, got_height = png_size(path)
        self.assertAlmostEqual(got_width, width * 75, delta=1)
        self.assertAlmostEqual(got_height, height * 75, delta=1)
        self.assertTrue(self.element("result").is_displayed())

    def test_searchable_text_is_offered_for_a_pdf_of_the_area_and_asked_for(self):
        self.open_page()
        box = self.element("ocr")
        Select(self.element("format")).select_by_value("image/png")
        self.assertFalse(box.is_enabled())
        Select(self.element("format")).select_by_value("application/pdf")
        self.assertTrue(box.is_enabled())
        Select(self.element("photos")).select_by_value("zip")
        self.assertFalse(box.is_enabled())
        Select(self.element("photos")).select_by_value("")
        box.click()
        Select(self.element("mode")).select_by_value("Grayscale8")
        Select(self.element("resolution")).select_by_value("75")
        self.scan_and_wait()
        self.element("download").click()
        path = os.path.join(self.downloads, "scan.pdf")
        self.assertTrue(wait_for(lambda: os.path.exists(path), 30), os.listdir(self.downloads))
        # The text layer's own font comes with it, even where the glass has no words.
        with open(path, "rb") as f:
            self.assertIn(b"GlyphLessFont", f.read())

    def test_keyboard_area_and_the_result_in_view_at_1280_by_800(self):
        self.open_page(DESKTOP)
        self.preview()
        canvas = self.element("selection")
        canvas.click()
        self.assertEqual(self.js("return document.activeElement.id"), "selection")
        # From the whole glass (8.5 x 11.7 in): 5.5 in narrower, 8.7 in shorter, then moved
        # one inch right and two down, a tenth of an inch a key.
        keys = ActionChains(self.browser).key_down(Keys.SHIFT)
        keys.send_keys(Keys.ARROW_LEFT * 55).send_keys(Keys.ARROW_UP * 87).key_up(Keys.SHIFT)
        keys.send_keys(Keys.ARROW_RIGHT * 10).send_keys(Keys.ARROW_DOWN * 20).perform()
        self.assertEqual(self.area(), (3.0, 3.0, 1.0, 2.0))
        self.assertIn("Area: 3.00 × 3.00 in at 1.00, 2.00 in", canvas.accessible_name)
        # The area stays on the glass however far it is pushed.
        ActionChains(self.browser).send_keys(Keys.ARROW_LEFT * 20).perform()
        self.assertEqual(self.area()[2], 0.0)
        ActionChains(self.browser).send_keys(Keys.ESCAPE).perform()
        self.assertEqual(self.element("area").text, "Area: the whole glass")
        keys = ActionChains(self.browser).key_down(Keys.SHIFT)
        keys.send_keys(Keys.ARROW_LEFT * 55).send_keys(Keys.ARROW_UP * 87).key_up(Keys.SHIFT).perform()
        ActionChains(self.browser).send_keys(Keys.ARROW_RIGHT * 10).send_keys(Keys.ARROW_DOWN * 20).perform()

        Select(self.element("mode")).select_by_value("RGB24")
        Select(self.element("resolution")).select_by_value("75")
        self.scan_and_wait()
        size = self.js("const i = document.getElementById('result'); return [i.naturalWidth, i.naturalHeight];")
        self.assertEqual(size, [225, 225])
        # The glass and the result side by side, both wholly in the window.
        for id_ in ("bed", "result", "scan-button"):
            left, top, right, bottom = self.rect(id_)
            self.assertGreaterEqual(left, 0, id_)
            self.assertGreaterEqual(top, 0, id_)
            self.assertLessEqual(right, DESKTOP[0], id_)
            self.assertLessEqual(bottom, DESKTOP[1], id_)
        self.assertEqual(self.js("return scrollY"), 0)
        self.shot("desktop-1280x800")

    def test_the_page_fits_a_390_px_phone(self):
        self.open_page(PHONE)
        self.preview()
        Select(self.element("resolution")).select_by_value("75")
        self.scan_and_wait()
        self.assertEqual(self.js("return document.documentElement.scrollWidth"), PHONE[0])
        for id_ in ("controls", "bed", "result", "error", "message"):
            left, _, right, _ = self.rect(id_)
            self.assertGreaterEqual(left, 0, id_)
            self.assertLessEqual(right, PHONE[0], id_)
        # The result is brought into view once scanned.
        _, top, _, bottom = self.rect("result")
        self.assertLess(top, PHONE[1])
        self.assertGreater(bottom, 0)
        self.shot("phone-390-result")
        self.js("scrollTo(0, 0)")
        self.shot("phone-390-top")
        # A long message wraps instead of widening the page.
        self.js("const e = document.getElementById('error'); e.hidden = false;"
                "e.textContent = 'x'.repeat(400);")
        self.assertEqual(self.js("return document.documentElement.scrollWidth"), PHONE[0])

    def test_cancel_deletes_the_job_and_closing_the_page_too(self):
        self.open_page()
        # The whole glass in colour at the highest resolution takes long enough to cancel.
        Select(self.element("mode")).select_by_value("RGB24")
        resolution = Select(self.element("resolution"))
        resolution.select_by_value(resolution.options[-1].get_attribute("value"))
        self.element("scan-button").click()
        self.wait.until(lambda b: self.element("cancel-button").is_displayed())
        # Every control, the running ones included, has a name for assistive technology.
        for e in self.browser.find_elements(By.CSS_SELECTOR, "select, button, canvas, img, progress, a[href]"):
            if e.is_displayed():
                self.assertTrue(e.accessible_name.strip(), e.get_attribute("outerHTML")[:120])
        self.assertEqual(self.element("progress").accessible_name, "Scan progress")
        self.assertEqual(self.element("state").text, "Scanning…")
        self.element("cancel-button").click()
        self.wait.until(lambda b: self.element("message").text == "Cancelled.")
        self.assertFalse(self.element("error").is_displayed())
        self.assertFalse(self.element("cancel-button").is_displayed())
        status, headers, _ = self.daemon.post_job(x=0, y=0, w=300, h=300, dpi=75)
        self.assertEqual(status, 201)  # the scanner is free at once
        self.assertEqual(self.daemon.request("GET", job_path(headers) + "/NextDocument")[0], 200)

        # Closing the page mid-scan ends its job as well.
        self.element("scan-button").click()
        self.wait.until(lambda b: self.element("cancel-button").is_displayed())
        self.browser.get("about:blank")

        def free():
            status, headers, _ = self.daemon.post_job(x=0, y=0, w=300, h=300, dpi=75)
            return status == 201 and self.daemon.request("GET", job_path(headers) + "/NextDocument")[0] == 200

        self.assertTrue(wait_for(free, 20))

    def test_the_scanners_state_is_live(self):
        self.open_page()
        # Another client holds the scanner with a job it has not fetched yet.
        status, headers, _ = self.daemon.post_job(x=0, y=0, w=300, h=300, dpi=75)
        self.assertEqual(status, 201)
        self.wait.until(lambda b: self.element("state").text == "Busy: another scan is under way")
        self.shot("state-busy")
        self.element("scan-button").click()
        self.wait.until(lambda b: self.element("error").is_displayed())
        self.assertIn("busy", self.element("error").text)
        self.assertFalse(self.element("scan-button").get_property("disabled"))
        self.assertEqual(self.daemon.request("GET", job_path(headers) + "/NextDocument")[0], 200)
        self.wait.until(lambda b: self.element("state").text == "Ready")

    def test_a_missing_scanner_is_said_in_words(self):
        # A daemon that looks for USB hardware only, where there is none.
        absent = Daemon(env={"LUMIKIT_DEVICE": "usb"})
        try:
            self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": DESKTOP[0], "height": DESKTOP[1], "deviceScaleFactor": 1, "mobile": False})
            self.browser.get(absent.base + "/")
            self.wait.until(lambda b: self.element("state").text == "No scanner connected")
            self.assertEqual(self.element("state-detail").text, "No scanner is connected.")
            self.assertIn("No scanner is connected", self.element("error").text)
            self.assertTrue(self.element("scan-button").get_property("disabled"))
            self.assertTrue(self.element("preview-button").get_property("disabled"))
            self.shot("state-absent")
        finally:
            absent.stop()

    def test_with_two_scanners_the_page_offers_the_choice_and_scans_on_the_one_chosen(self):
        self.open_page()
        self.assertFalse(self.element("scanner-choice").is_displayed())  # one scanner: no choice
        two = Daemon("--virtual", env={"LUMIKIT_VIRTUAL_SCANNERS": "2"})
        try:
            self.browser.get(two.base + "/")
            self.wait.until(lambda b: self.element("state").text == "Ready")
            self.assertTrue(self.element("scanner-choice").is_displayed())
            choice = Select(self.element("scanner"))
            self.assertEqual([o.get_attribute("value") for o in choice.options], ["/eSCL", "/eSCL/pictaro1"])
            choice.select_by_value("/eSCL/pictaro1")
            self.wait.until(lambda b: self.element("state").text == "Ready")
            Select(self.element("mode")).select_by_value("Grayscale8")
            Select(self.element("resolution")).select_by_value("75")
            self.scan_and_wait()
            self.shot("two-scanners")
            # The job ran on the scanner chosen, and on it alone.
            _, _, chosen = two.request("GET", "/eSCL/pictaro1/ScannerStatus")
            _, _, other = two.request("GET", "/eSCL/ScannerStatus")
            self.assertIn(b"/eSCL/pictaro1/ScanJobs/", chosen)
            self.assertNotIn(b"<scan:JobInfo>", other)
        finally:
            two.stop()


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
