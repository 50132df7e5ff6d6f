#!/usr/bin/env python3
"""CPU of a scan through the Python module against the same scan through the C
interface: each side is a process of its own that opens the virtual scanner, scans once
to warm up and calibrate, then times SCANS more scans of the same page by its process
CPU time (the engine and the virtual scanner included, as an application pays them).
The C side (bench_interface_scan) reads in the blocks the module reads in, into a page
buffer of its own; the Python side calls Device.scan(). The sides alternate, ROUNDS
processes each, on a private copy of the shipped settings.

    bench/python_scan.py [--build build] [--rounds 3] [--scans 4]

Prints, per page, the median CPU seconds of a scan each way and how much more Python
costs."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PAGES = {  # name -> options (8.5 x 11.7 in, as the service's read-loop benchmark)
    "grey 300 dpi page": {"mode": "Gray", "resolution": "300", "x": "215.9", "y": "297"},
    "colour 150 dpi page": {"mode": "Color", "resolution": "150", "x": "215.9", "y": "297"},
    "line art 300 dpi page": {"mode": "Lineart", "resolution": "300", "x": "215.9", "y": "297"},
}


def python_side(scans, options):
    import lumikit
    with lumikit.open() as d:
        d.set(**options)
        d.scan()
        for _ in range(scans):
            t0 = time.process_time()
            d.scan()
            print(f"{time.process_time() - t0:.6f}", flush=True)


def seconds(cmd, env):
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return [float(x) for x in out.split()]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(here, "..", "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--scans", type=int, default=4)
    ap.add_argument("--side", help=argparse.SUPPRESS)
    ap.add_argument("--page", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side == "python":
        return python_side(args.scans, PAGES[args.page])

    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="lk-python-bench-")
    try:
        shutil.copytree(os.path.join(here, "..", "data"), os.path.join(work, "data"),
                        ignore=shutil.ignore_patterns("www"))
        os.makedirs(os.path.join(work, "run"), mode=0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith("LUMIKIT_")}
        env.update(LUMIKIT_DEVICE="virtual", LUMIKIT_DATA_DIR=os.path.join(work, "data"),
                   LUMIKIT_STATE_DIR=os.path.join(work, "state"),
                   LUMIKIT_REGISTRY=os.path.join(work, "registry.db"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
                   PYTHONPATH=os.path.join(build, "python"))
        c_prog = os.path.join(build, "bench", "bench_interface_scan")
        print(f"{'page':24} {'C s/scan':>9} {'Python s/scan':>14} {'Python more':>12}")
        for page, options in PAGES.items():
            c, py = [], []
            for _ in range(args.rounds):
                c += seconds([c_prog, str(args.scans)] + [f"{k}={v}" for k, v in options.items()], env)
                py += seconds(["/usr/bin/python3", os.path.abspath(__file__), "--side", "python", "--page", page,
                               "--scans", str(args.scans)], env)
            mc, mp = statistics.median(c), statistics.median(py)
            print(f"{page:24} {mc:9.4f} {mp:14.4f} {100 * (mp / mc - 1):11.1f}%")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
