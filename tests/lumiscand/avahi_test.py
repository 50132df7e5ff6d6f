"""lumiscand announced by a real avahi-daemon, in a network and mount namespace of the
test's own (a veth pair with two addresses, a private system bus): only the listen
address is published, with every TXT key, and after avahi-daemon restarts the
announcement comes back. Needs root, unshare, dbus-daemon, avahi-daemon and
avahi-browse; skipped where any is missing (the stand-in library test covers the logic
everywhere)."""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

INSIDE = "LUMISCAND_AVAHI_INSIDE"
LISTEN, OTHER = "10.254.0.1", "10.254.0.2"


def missing():
    if os.geteuid() != 0:
        return "not root"
    for tool in ("unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse"):
        if not (shutil.which(tool) or os.path.exists(f"/usr/sbin/{tool}")):
            return f"no {tool}"
    if subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True).returncode != 0:
        return "no namespaces here"
    return None


def run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True, timeout=20)


def browse():
    """The resolved _uscan._tcp services: (interface, family, host, address, port, txt)."""
    out = run("avahi-browse", "-rtp", "_uscan._tcp", check=False).stdout
    found = []
    for line in out.splitlines():
        f = line.split(";")
        if f[0] == "=" and len(f) >= 10:
            found.append((f[1], f[2], f[6], f[7], int(f[8]), re.findall(r'"([^"]*)"', f[9])))
    return found


def until(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return predicate()


class RealAvahi(unittest.TestCase):
    def setUp(self):
        # The namespace: a veth pair (both ends here, no way out), a private /run for
        # the bus and the daemon.
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1")
        run("ip", "addr", "add", f"{LISTEN}/24", "dev", "v0")
        run("ip", "addr", "add", f"{OTHER}/24", "dev", "v0")
        run("ip", "link", "set", "v1", "up")
        run("ip", "link", "set", "v0", "up")
        run("mount", "-t", "tmpfs", "tmpfs", "/run")
        os.makedirs("/run/dbus")
        os.makedirs("/run/avahi-daemon")
        run("dbus-daemon", "--system", "--fork")
        self.start_avahi()

    def start_avahi(self):
        run("avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-D")

    def test_the_listen_address_is_announced_and_again_after_a_restart(self):
        log = open("/run/lumiscand.log", "w+")
        daemon = subprocess.Popen([os.environ["LUMISCAND"], "--virtual", "--listen", LISTEN, "--port", "0",
                                   "--www", os.environ["LUMISCAND_WWW"]],
                                  stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            port = int(re.search(r":(\d+)/", daemon.stdout.readline()).group(1))
            services = until(browse, 15)
            self.assertTrue(services, "not announced")
            host = services[0][2]
            for interface, family, name, address, got_port, txt in services:
                self.assertEqual((interface, family, address, got_port), ("v0", "IPv4", LISTEN, port))
                self.assertEqual(name, host)
                for key in ("txtvers=1", "rs=eSCL", "vers=2.63", "is=platen", "duplex=F",
                            "pdl=application/pdf,image/jpeg,image/png", "cs=color,grayscale,binary",
                            f"adminurl=http://{host}:{port}/"):
                    self.assertIn(key, txt)
                self.assertTrue(any(t.startswith("UUID=") for t in txt), txt)
            # Its host name carries the listen address alone, not the interface's other one.
            self.assertTrue(host.endswith("-scanner.local"), host)
            resolved = run("avahi-resolve", "-4", "-n", host, check=False).stdout if shutil.which(
                "avahi-resolve") else ""
            if resolved:
                self.assertIn(LISTEN, resolved)
                self.assertNotIn(OTHER, resolved)

            run("avahi-daemon", "-k")
            self.assertTrue(until(lambda: "went away" in open("/run/lumiscand.log").read(), 10))
            self.start_avahi()
            again = until(browse, 20)
            self.assertTrue(again, "not announced again after the restart")
            self.assertEqual({s[3] for s in again}, {LISTEN})
            self.assertEqual(again[0][5], services[0][5])
        finally:
            daemon.terminate()
            daemon.wait(20)
            run("avahi-daemon", "-k", check=False)


if __name__ == "__main__":
    if os.environ.get(INSIDE):
        sys.exit(unittest.main(verbosity=2))
    why = missing()
    if why:
        print(f"skipped: {why}")
        sys.exit(77)
    # Run the test again inside a network and mount namespace of its own.
    env = {**os.environ, INSIDE: "1"}
    try:
        code = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__)], env=env, timeout=120).returncode
    except subprocess.TimeoutExpired:
        code = 1
    sys.exit(code)
