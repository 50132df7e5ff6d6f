"""The scanning page in a real browser: headless Chromium driven by Selenium loads the
page from lumiscand on the virtual scanner, previews, drags an area, scans and
downloads the image. The screenshot is kept in the build folder."""
import os
import re
import shutil
import struct
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from escl_daemon import Daemon, job_path, wait_for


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
        self.daemon = Daemon("--virtual")
        self.scratch = tempfile.mkdtemp(prefix="lumiscand-browser-")
        self.downloads = os.path.join(self.scratch, "downloads")
        os.mkdir(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--no-proxy-server", "--window-size=1100,900",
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
        artefacts = os.environ.get("LUMISCAND_ARTEFACTS")
        if artefacts:
            os.makedirs(artefacts, exist_ok=True)
            self.browser.save_screenshot(os.path.join(artefacts, f"{self._testMethodName}.png"))

    @classmethod
    def tearDownClass(cls):
        self = cls
        self.browser.quit()
        self.daemon.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def element(self, id_):
        return self.browser.find_element(By.ID, id_)

    def open_page(self):
        self.browser.get(self.daemon.base + "/")
        self.wait.until(lambda b: self.element("state").text == "Ready")

    def test_preview_drag_scan_and_download(self):
        self.open_page()
        self.element("preview-button").click()
        # The preview is the whole glass at the lowest resolution: 8.5 x 11.7 inch at 50 dpi.
        self.wait.until(lambda b: b.execute_script("return document.getElementById('preview').naturalWidth") > 0)
        size = self.browser.execute_script(
            "const i = document.getElementById('preview'); return [i.naturalWidth, i.naturalHeight];")
        self.assertEqual(size[0], 425)
        self.assertAlmostEqual(size[1], 585, delta=1)
        self.assertEqual(self.element("error").is_displayed(), False)

        # Drag from 3 inch to 5 inch in both directions (50 canvas pixels to the inch).
        canvas = self.element("selection")
        box = canvas.rect
        ActionChains(self.browser) \
            .move_to_element_with_offset(canvas, 150 - box["width"] / 2, 150 - box["height"] / 2) \
            .click_and_hold().move_by_offset(50, 50).move_by_offset(50, 50).release().perform()
        match = re.search(r"Area: ([\d.]+) × ([\d.]+) in at ([\d.]+), ([\d.]+) in", self.element("area").text)
        self.assertIsNotNone(match, self.element("area").text)
        width, height, left, top = map(float, match.groups())
        for value, expected in ((width, 2.0), (height, 2.0), (left, 3.0), (top, 3.0)):
            self.assertAlmostEqual(value, expected, delta=0.05)

        Select(self.element("mode")).select_by_value("Grayscale8")
        Select(self.element("resolution")).select_by_value("75")
        Select(self.element("format")).select_by_value("image/png")
        self.element("scan-button").click()
        self.wait.until(lambda b: self.element("download").is_displayed() or self.element("error").is_displayed())
        self.assertEqual(self.element("error").text, "")
        self.element("download").click()
        path = os.path.join(self.downloads, "scan.png")
        self.assertTrue(wait_for(lambda: os.path.exists(path), 30), os.listdir(self.downloads))
        # The dragged area at 75 dpi: width x 75 pixels, to within the pointer's pixel.
        got_width, got_height = png_size(path)
        self.assertAlmostEqual(got_width, width * 75, delta=1)
        self.assertAlmostEqual(got_height, height * 75, delta=1)
        self.assertTrue(self.element("result").is_displayed())

    def test_the_scanners_refusal_is_shown_in_words(self):
        self.open_page()
        # Another client holds the scanner with a job it has not fetched yet.
        status, headers, _ = self.daemon.post_job(x=0, y=0, w=300, h=300, dpi=75)
        self.assertEqual(status, 201)
        self.element("scan-button").click()
        self.wait.until(lambda b: self.element("error").is_displayed())
        self.assertIn("busy", self.element("error").text)
        self.assertFalse(self.element("scan-button").get_property("disabled"))
        self.assertEqual(self.daemon.request("GET", job_path(headers) + "/NextDocument")[0], 200)


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
