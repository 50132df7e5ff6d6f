"""Two virtual scanners behind one lumiscand: each is a service of its own, with its own
eSCL root, name and id; both take a job at once (a job on one does not hold the other),
each still takes one job at a time, and each delivers its own scan."""
import json
import os
import sys
import unittest
import xml.etree.ElementTree as ET

from escl_daemon import SCAN_NS, Daemon, read_png

SMALL = dict(x=1050, y=1050, w=300, h=300, mode="Grayscale8", dpi=75, fmt="image/png")


class TwoScanners(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon("--virtual", env={"LUMIKIT_VIRTUAL_SCANNERS": "2"})

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.stop() != 0:
            raise AssertionError("lumiscand did not stop cleanly: " + cls.daemon.errors())

    def scanners(self):
        status, _, body = self.daemon.request("GET", "/lumiscand/scanners")
        self.assertEqual(status, 200)
        return json.loads(body)

    def post(self, root):
        from escl_daemon import settings
        return self.daemon.request("POST", root + "/ScanJobs", settings(**SMALL).encode())

    def test_each_scanner_has_its_own_root_name_and_id(self):
        listed = self.scanners()
        self.assertEqual([s["root"] for s in listed], ["/eSCL", "/eSCL/pictaro1"])
        self.assertEqual([s["device"] for s in listed], ["virtual:pictaro0", "virtual:pictaro1"])
        self.assertEqual(len({s["name"] for s in listed}), 2, listed)
        uuids = set()
        for s in listed:
            status, _, body = self.daemon.request("GET", s["root"] + "/ScannerCapabilities")
            self.assertEqual(status, 200, body)
            uuids.add(ET.fromstring(body).find(f"{{{SCAN_NS}}}UUID").text)
            self.assertEqual(self.daemon.request("GET", "/lumiscand/status/" + s["slug"] if s["slug"]
                                                 else "/lumiscand/status")[0], 200)
        self.assertEqual(len(uuids), 2)
        self.assertEqual(self.daemon.request("GET", "/eSCL/pictaro7/ScannerStatus")[0], 404)

    def test_both_scan_at_once_and_each_takes_one_job_at_a_time(self):
        first = self.post("/eSCL")
        self.assertEqual(first[0], 201, first[2])
        # The first scanner's job holds it until its page is fetched; the second is free.
        second = self.post("/eSCL/pictaro1")
        self.assertEqual(second[0], 201, second[2])
        self.assertEqual(self.post("/eSCL")[0], 503)
        self.assertEqual(self.post("/eSCL/pictaro1")[0], 503)
        jobs = [first[1]["Location"], second[1]["Location"]]
        self.assertIn("/eSCL/ScanJobs/", jobs[0])
        self.assertIn("/eSCL/pictaro1/ScanJobs/", jobs[1])
        # Each root knows its own job only.
        _, _, status = self.daemon.request("GET", "/eSCL/pictaro1/ScannerStatus")
        self.assertIn(jobs[1].split("/")[-1].encode(), status)
        self.assertNotIn(jobs[0].split("/")[-1].encode(), status)
        self.assertIn(b"/eSCL/pictaro1/ScanJobs/", status)
        self.assertEqual(self.daemon.request("GET", jobs[0].replace("/eSCL/", "/eSCL/pictaro1/")
                                             + "/NextDocument")[0], 404)
        images = []
        for job in jobs:
            status, _, png = self.daemon.request("GET", job + "/NextDocument")
            self.assertEqual(status, 200, png[:200])
            images.append(read_png(png))
        for width, height, channels, rows in images:
            self.assertEqual((width, height, channels), (75, 75, 1))
            # The chart's black box fills the lower right quarter of the region.
            black = sum(rows[60][60:70]) / 10
            paper = sum(rows[10][5:15]) / 10
            self.assertLess(black, 80)
            self.assertGreater(paper, 150)
        # Two machines, each its own: their images are not the same bytes.
        self.assertNotEqual(images[0][3], images[1][3])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
