"""The Python module lumikit on the virtual scanners: images of the right shape, type and
content for colour, grey and line art; progress by phase on the caller's thread; a
cancel from another thread and a progress function that raises end the scan with their
exceptions; every failure is a lumikit.Error with its status and message; help()
documents every call.

    lumikit_test.py   (PYTHONPATH names the built module; run through tests/isolated)
"""
import inspect
import os
import pydoc
import sys
import threading
import unittest

import numpy as np

import lumikit

# A piece of the chart with dark and light parts, at a low resolution.
AREA = dict(l=20, t=100, x=60, y=30, resolution=75)


class Images(unittest.TestCase):
    def test_each_mode_gives_its_shape_and_type_and_the_same_picture(self):
        with lumikit.open("virtual:pictaro0") as d:
            images = {}
            for mode, channels in (("Color", 3), ("Gray", 1), ("Lineart", 1), ("Halftone", 1)):
                with self.subTest(mode=mode):
                    d.set(mode=mode, **AREA)
                    p = d.parameters()
                    image = d.scan()
                    shape = (p.height, p.width, 3) if channels == 3 else (p.height, p.width)
                    self.assertEqual(image.shape, shape)
                    self.assertEqual(image.dtype, np.uint8)
                    self.assertTrue(image.flags.c_contiguous and image.flags.writeable)
                    images[mode] = image
        colour, grey = images["Color"].astype(float), images["Gray"].astype(float)
        for mode in ("Lineart", "Halftone"):
            self.assertEqual(set(np.unique(images[mode])), {0, 1}, mode)
        # The same picture in every mode: grey follows the colour's brightness, line
        # art is black where grey is dark.
        brightness = colour.mean(axis=2)
        self.assertGreater(np.corrcoef(brightness.ravel(), grey.ravel())[0, 1], 0.95)
        dark, light = grey < 60, grey > 200
        self.assertTrue(dark.any() and light.any(), "the area has no dark and light parts")
        self.assertLess(images["Lineart"][dark].mean(), 0.05)
        self.assertGreater(images["Lineart"][light].mean(), 0.95)

    def test_a_preview_and_a_narrow_odd_width_come_whole(self):
        with lumikit.open() as d:
            # Widths that are not a whole number of 4-byte words or of bytes of pixels.
            for mode, x in (("Gray", 3.7), ("Lineart", 3.7), ("Color", 1.1)):
                with self.subTest(mode=mode, x=x):
                    d.set(mode=mode, resolution=100, x=x, y=5)
                    p = d.parameters()
                    self.assertEqual(d.scan().shape[:2], (p.height, p.width))
            d.set(preview=True)
            p = d.parameters()
            self.assertEqual(d.scan().shape, (p.height, p.width, 3))


class Progress(unittest.TestCase):
    def test_phases_come_in_order_on_the_callers_thread(self):
        calls = []
        with lumikit.open() as d:
            d.set(mode="Gray", **AREA)
            d.scan(progress=lambda phase, f: calls.append((phase, f, threading.get_ident())))
        phases = [c[0] for c in calls]
        self.assertIn("calibrate", phases)
        self.assertEqual(phases[-1], "scan")
        self.assertEqual(phases.index("scan"), len(phases) - phases[::-1].index("calibrate"),
                         "calibration and scan interleave")
        scan = [f for phase, f, _ in calls if phase == "scan"]
        self.assertEqual(scan, sorted(scan))
        self.assertEqual(scan[-1], 1.0)
        self.assertTrue(all(0 <= f <= 1 for _, f, _ in calls))
        self.assertEqual({c[2] for c in calls}, {threading.get_ident()})

    def test_a_progress_function_that_raises_ends_the_scan_with_its_exception(self):
        class Stop(Exception):
            pass

        def stop(phase, fraction):
            if phase == "scan":
                raise Stop(fraction)

        with lumikit.open() as d:
            d.set(mode="Gray", **AREA)
            with self.assertRaises(Stop):
                d.scan(progress=stop)
            self.assertEqual(d.scan().shape[0], d.parameters().height)


class Threads(unittest.TestCase):
    def test_another_thread_runs_while_the_scanner_reads(self):
        # With a long switch interval a thread waiting for the GIL gets it only when the
        # scanning thread gives it up: it must do so while its reads run.
        go, ran, seen = threading.Event(), threading.Event(), []
        other = threading.Thread(target=lambda: (go.wait(60), ran.set()))
        other.start()

        def progress(phase, fraction):
            if phase == "scan" and not go.is_set():
                go.set()
            elif phase == "scan" and fraction == 1.0:
                seen.append(ran.is_set())

        interval = sys.getswitchinterval()
        sys.setswitchinterval(30)
        try:
            with lumikit.open() as d:
                d.set(mode="Gray", resolution=150)
                d.scan(progress=progress)
        finally:
            sys.setswitchinterval(interval)
            go.set()
            other.join()
        self.assertEqual(seen, [True], "the other thread did not run during the scan's reads")


class Cancel(unittest.TestCase):
    def test_cancel_from_another_thread_raises_cancelled_and_the_next_scan_works(self):
        with lumikit.open() as d:
            d.set(mode="Gray", resolution=100)
            scanning, cancelled = threading.Event(), threading.Event()

            def progress(phase, fraction):
                # The scan waits (GIL released) until the other thread's cancel is in.
                if phase == "scan" and not scanning.is_set():
                    scanning.set()
                    self.assertTrue(cancelled.wait(60))

            def canceller():
                scanning.wait(60)
                d.cancel()
                cancelled.set()

            other = threading.Thread(target=canceller)
            other.start()
            with self.assertRaises(lumikit.Cancelled) as caught:
                d.scan(progress=progress)
            other.join()
            e = caught.exception
            self.assertIsInstance(e, lumikit.Error)
            self.assertEqual(e.status, lumikit.Status.CANCELLED)
            self.assertEqual(e.status, 8)
            self.assertIn("cancel", e.message)
            self.assertEqual(str(e), e.message)
            d.set(**AREA)
            self.assertEqual(d.scan().shape[0], d.parameters().height)

    def test_a_second_thread_using_a_scanning_device_is_refused(self):
        with lumikit.open() as d:
            d.set(mode="Gray", **AREA)
            outcome = []
            d.scan(progress=lambda phase, f: outcome or _in_other_thread(outcome, d.parameters))
            self.assertIsInstance(outcome[0], lumikit.Error)
            self.assertEqual(outcome[0].status, lumikit.Status.INVALID)
            self.assertIn("another thread", outcome[0].message)


def _in_other_thread(out, call):
    """Runs call in another thread, waits for it and keeps what it raised."""
    def run():
        try:
            call()
            out.append(None)
        except Exception as e:  # noqa: BLE001 - the test looks at what it was
            out.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()


class Failures(unittest.TestCase):
    def test_every_failure_raises_its_type_with_its_status_and_message(self):
        held = lumikit.open("virtual:pictaro0")
        self.addCleanup(held.close)
        cases = [  # (what, call, exception type, status, a piece of the message)
            ("a missing scanner", lambda: lumikit.open("virtual:pictaro7"), lumikit.NoDevice,
             lumikit.Status.NO_DEVICE, "virtual:pictaro7"),
            ("a scanner held", lambda: lumikit.open("virtual:pictaro0"), lumikit.Busy, lumikit.Status.BUSY,
             f"(pid {os.getpid()})"),
            ("a value outside the list", lambda: held.set(mode="Sepia"), lumikit.Error, lumikit.Status.INVALID,
             "Sepia"),
            ("an unknown option", lambda: held.set(colour=1), lumikit.Error, lumikit.Status.INVALID, "colour"),
            ("an area off the glass", lambda: (held.set(l=200, x=40), held.parameters()), lumikit.Error,
             lumikit.Status.INVALID, "glass"),
        ]
        for what, call, kind, status, piece in cases:
            with self.subTest(what):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertEqual(caught.exception.status, status)
                self.assertIn(piece, caught.exception.message)
        with self.assertRaises(TypeError):
            held.set(resolution=[300])
        held.close()
        with self.assertRaises(lumikit.Error) as caught:
            held.scan()
        self.assertIn("closed", caught.exception.message)
        # Closed, the scanner is free again.
        lumikit.open("virtual:pictaro0").close()

    def test_options_read_back_in_their_string_form(self):
        with lumikit.open() as d:
            d.set(mode="gray", resolution=np.int64(150), l=np.float32(12.5), fill_dark_edge=True, invert=False)
            options = d.options()
            self.assertEqual(options["mode"].value, "Gray")
            self.assertEqual(options["resolution"].value, "150")
            self.assertEqual(float(options["l"].value), 12.5)
            self.assertEqual(options["fill-dark-edge"].value, "yes")
            self.assertEqual(options["invert"].value, "no")
            self.assertEqual(options["mode"].type, "enum")
            self.assertEqual(options["mode"].constraint, "Color|Gray|Lineart|Halftone")


class Devices(unittest.TestCase):
    def test_every_virtual_scanner_is_listed(self):
        os.environ["LUMIKIT_VIRTUAL_SCANNERS"] = "2"
        try:
            found = lumikit.devices()
        finally:
            del os.environ["LUMIKIT_VIRTUAL_SCANNERS"]
        self.assertEqual([d.name for d in found], ["virtual:pictaro0", "virtual:pictaro1"])
        for d in found:
            self.assertEqual((d.vendor, d.model, d.is_virtual), ("Korvane", "Pictaro M470C", True))
            self.assertEqual(d.bus, d.name)

    def test_the_first_found_says_its_name(self):
        with lumikit.open() as scanner:
            self.assertEqual(scanner.name, "virtual:pictaro0")


class Documentation(unittest.TestCase):
    def test_help_documents_every_call(self):
        text = pydoc.render_doc(lumikit, renderer=pydoc.plaintext)
        undocumented = []
        for name, obj in vars(lumikit).items():
            if name.startswith("_") or inspect.ismodule(obj):
                continue
            self.assertIn(name, text)
            if not _documented(obj):
                undocumented.append(name)
            if inspect.isclass(obj) and not issubclass(obj, BaseException) and name != "Status":
                for member, value in vars(obj).items():
                    if not member.startswith("_") and not _documented(value):
                        undocumented.append(f"{name}.{member}")
        self.assertEqual(undocumented, [])
        for word in ("height x width x 3", "0 (black) and 1 (white)", "Cancelled", "GIL"):
            self.assertIn(word, text)


def _documented(obj):
    """A docstring beyond the signature pybind11 writes for every function."""
    doc = inspect.getdoc(obj) or ""
    if callable(obj) and not inspect.isclass(obj):
        doc = doc.split("\n", 1)[1] if "\n" in doc else ""
    return bool(doc.strip())


if __name__ == "__main__":
    unittest.main()
