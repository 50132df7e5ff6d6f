"""Starts lumiscand on a free loopback port with the virtual scanner and talks to it
the way an eSCL client does, with Python's standard library only."""
import os
import re
import signal
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib

SCAN_NS = "http://schemas.hp.com/imaging/escl/2011/05/03"
PWG_NS = "http://www.pwg.org/schemas/2010/12/sm"

# Straight to the daemon: no proxy from the environment stands in between.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Daemon:
    def __init__(self, *args, env=None):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [os.environ["LUMISCAND"], "--port", "0", "--www", os.environ["LUMISCAND_WWW"], *args],
            stdout=subprocess.PIPE, stderr=self.stderr, text=True, env={**os.environ, **(env or {})})
        line = self.proc.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.stop()
            raise RuntimeError("lumiscand did not start: " + line + self.errors())
        self.base = f"http://127.0.0.1:{match.group(1)}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def request(self, method, path, body=None, timeout=60):
        """(status, headers, body bytes); HTTP errors are answers too."""
        url = path if path.startswith("http") else self.base + path
        req = urllib.request.Request(url, data=body, method=method,
                                     headers={"Content-Type": "text/xml"} if body is not None else {})
        try:
            with _opener.open(req, timeout=timeout) as res:
                return res.status, res.headers, res.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def until_answered(self, method, path, body=None, seconds=600):
        """The answer once it is not 503 (the scanner busy, the page still being scanned), as
        an eSCL client retries; a slow build takes longer than the daemon waits for a page."""
        answer = wait_for(lambda: (lambda a: a if a[0] != 503 else None)(self.request(method, path, body)),
                          seconds=seconds, step=0.2)
        return answer or self.request(method, path, body)

    def post_job(self, **kw):
        return self.request("POST", "/eSCL/ScanJobs", settings(**kw).encode())

    def job_state(self, job_path):
        _, _, body = self.request("GET", "/eSCL/ScannerStatus")
        uuid = job_path.rstrip("/").split("/")[-1]
        text = body.decode()
        at = text.find(uuid)
        match = re.search(r"<pwg:JobState>(\w+)</pwg:JobState>", text[at:]) if at >= 0 else None
        return match.group(1) if match else None


def settings(x=None, y=None, w=None, h=None, mode=None, dpi=None, fmt=None):
    parts = [f'<scan:ScanSettings xmlns:scan="{SCAN_NS}" xmlns:pwg="{PWG_NS}">',
             "<pwg:Version>2.63</pwg:Version><scan:Intent>Document</scan:Intent>"]
    if x is not None:
        parts.append("<pwg:ScanRegions><pwg:ScanRegion>"
                     "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
                     f"<pwg:XOffset>{x}</pwg:XOffset><pwg:YOffset>{y}</pwg:YOffset>"
                     f"<pwg:Width>{w}</pwg:Width><pwg:Height>{h}</pwg:Height>"
                     "</pwg:ScanRegion></pwg:ScanRegions>")
    parts.append("<pwg:InputSource>Platen</pwg:InputSource>")
    if mode:
        parts.append(f"<scan:ColorMode>{mode}</scan:ColorMode>")
    if dpi:
        parts.append(f"<scan:XResolution>{dpi}</scan:XResolution><scan:YResolution>{dpi}</scan:YResolution>")
    if fmt:
        parts.append(f"<pwg:DocumentFormat>{fmt}</pwg:DocumentFormat>")
    parts.append("</scan:ScanSettings>")
    return "".join(parts)


def job_path(headers):
    location = headers.get("Location", "")
    match = re.search(r"(/eSCL/ScanJobs/[0-9a-f-]{36})$", location)
    return match.group(1) if match else None


def read_png(data):
    """(width, height, channels, rows) of an 8-bit, non-interlaced grey or RGB PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (0, 2) and interlace == 0, header
    channels = 1 if colour == 0 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for r in range(height):
        kind = raw[r * (stride + 1)]
        line = bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, channels, rows


def jpeg_size(data):
    """(width, height, components) from a JPEG's frame header."""
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    pos = 2
    while pos < len(data):
        marker, length = data[pos + 1], struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[pos + 5:pos + 9])
            return width, height, data[pos + 9]
        pos += 2 + length
    raise AssertionError("no frame header")


def memory_kib(pid, field):
    """A memory figure of a process from /proc (VmRSS: resident now, VmHWM: its peak)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def wait_for(predicate, seconds=20.0, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()
