"""lumiscand against hostile and careless clients on loopback, on the virtual scanner:
names that are not the daemon's, pages of other origins, floods of header lines and of
chunked body (with the daemon's peak memory), slow connections while a client scans,
too many connections, a client that gives up before its job starts. The time-outs are
set short, so slow clients cost little real time."""
import os
import socket
import sys
import threading
import time
import unittest

from escl_daemon import Daemon, job_path, memory_kib, settings, wait_for

SMALL = dict(x=1050, y=1050, w=60, h=60, mode="Grayscale8", dpi=50, fmt="image/png")


def connect(port, source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s, limit=1 << 16):
    """The bytes until the daemon closes (or `limit`), b"" on a reset."""
    data = b""
    try:
        while len(data) < limit:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    except (ConnectionResetError, socket.timeout):
        pass
    return data


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.") else None


def closed(s, seconds):
    """True when the daemon closes the connection within `seconds`."""
    s.settimeout(seconds)
    try:
        while True:
            if not s.recv(4096):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def flood(port, head, piece, total):
    """Sends `head`, then `piece` again and again (up to `total` bytes) while reading
    the answer on the side; the answer and the bytes sent before the daemon stopped us."""
    s = connect(port)
    answer, sent = [b""], [0]
    reader = threading.Thread(target=lambda: answer.__setitem__(0, read_answer(s)))
    reader.start()
    try:
        s.sendall(head)
        while sent[0] < total:
            s.sendall(piece)
            sent[0] += len(piece)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass
    reader.join(10)
    s.close()
    return answer[0], sent[0]


class Names(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon("--virtual", "--names", "scanner.example.lan")
        cls.port = int(cls.daemon.base.rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def raw(self, text):
        s = connect(self.port)
        s.sendall(text.encode())
        answer = read_answer(s)
        s.close()
        return answer

    def get(self, path, host):
        return self.raw(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n")

    def test_only_the_daemons_own_names_are_answered(self):
        port = self.port
        for host, expected in [(f"127.0.0.1:{port}", 200), ("127.0.0.1", 200), (f"localhost:{port}", 200),
                               (f"scanner.example.lan:{port}", 200), (f"SCANNER.example.lan.:{port}", 200),
                               (f"{socket.gethostname()}:{port}", 200),
                               (f"rebind.attacker.example:{port}", 421), ("192.168.1.5", 421),
                               ("[::1]", 421), ("127.0.0.1@evil", 421), ("", 421)]:
            answer = self.get("/eSCL/ScannerCapabilities", host)
            self.assertEqual(status_of(answer), expected, (host, answer[:200]))
            if expected == 200:
                self.assertIn(f"<scan:AdminURI>http://{host}/</scan:AdminURI>".encode(), answer)
            elif host:
                self.assertNotIn(host.encode(), answer)
        # HTTP/1.1 needs a Host; the page itself and the job list are refused too.
        self.assertEqual(status_of(self.raw("GET / HTTP/1.1\r\nConnection: close\r\n\r\n")), 400)
        self.assertEqual(status_of(self.get("/", "evil.example")), 421)

    def test_a_rebound_name_cannot_post_a_job_and_no_location_names_it(self):
        body = settings(**SMALL)
        answer = self.raw(f"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: evil.example:{self.port}\r\n"
                          f"Content-Type: text/xml\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}")
        self.assertEqual(status_of(answer), 421)
        self.assertNotIn(b"Location", answer)
        self.assertNotIn(b"evil", answer)
        _, _, status = self.daemon.request("GET", "/eSCL/ScannerStatus")
        self.assertNotIn(b"<scan:JobInfo>", status)

    def test_other_origins_cannot_change_anything_and_no_cors_is_offered(self):
        body = settings(**SMALL)
        own = f"http://127.0.0.1:{self.port}"

        def post(origin, content_type="text/plain"):
            return self.raw(f"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nOrigin: {origin}\r\n"
                            f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
                            f"Connection: close\r\n\r\n{body}")

        for origin in ["http://127.0.0.1:9999", "http://evil.example", "null", f"https://127.0.0.1:{self.port}",
                       f"http://rebind.example:{self.port}"]:
            answer = post(origin)
            self.assertEqual(status_of(answer), 403, (origin, answer[:200]))
            self.assertNotIn(b"Access-Control-Allow", answer)
        _, _, status = self.daemon.request("GET", "/eSCL/ScannerStatus")
        self.assertNotIn(b"<scan:JobInfo>", status)

        answer = post(own, "text/xml")
        self.assertEqual(status_of(answer), 201, answer[:300])
        location = [line for line in answer.split(b"\r\n") if line.startswith(b"Location: ")][0]
        job = location.split(b" ", 1)[1].decode()
        self.assertTrue(job.startswith(own + "/eSCL/ScanJobs/"), job)
        path = job[len(own):]
        delete = f"DELETE {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nOrigin: %s\r\nConnection: close\r\n\r\n"
        self.assertEqual(status_of(self.raw(delete % "http://127.0.0.1:9999")), 403)
        self.assertEqual(status_of(self.raw(delete % own)), 200)
        # A preflight finds nothing to allow.
        answer = self.raw(f"OPTIONS /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                          "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n"
                          "Connection: close\r\n\r\n")
        self.assertNotIn(b"Access-Control-Allow", answer)
        self.assertGreaterEqual(status_of(answer), 400)

    def test_a_put_or_patch_without_a_body_is_refused_at_once(self):
        for method in ("PUT", "PATCH"):
            start = time.monotonic()
            answer = self.raw(f"{method} /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(status_of(answer), 400, answer[:200])
            self.assertLess(time.monotonic() - start, 2.0)


class Floods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon("--virtual")
        cls.port = int(cls.daemon.base.rsplit(":", 1)[1])
        # Settle the daemon's memory with a scan first.
        status, headers, _ = cls.daemon.post_job(**SMALL)
        assert status == 201
        cls.daemon.request("GET", job_path(headers) + "/NextDocument")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def check_memory(self, before, what):
        after = memory_kib(self.daemon.proc.pid, "VmHWM")
        print(f"{what}: peak resident {before} -> {after} KiB", file=sys.stderr)
        if not os.environ.get("LUMISCAND_SANITIZED"):
            self.assertLess(after - before, 4 * 1024, what)

    def test_a_chunked_body_past_the_limit_is_refused_early(self):
        before = memory_kib(self.daemon.proc.pid, "VmHWM")
        chunk = b"%x\r\n%s\r\n" % (65536, b"<" * 65536)
        answer, sent = flood(self.port, b"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        b"Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n",
                             chunk, 200 << 20)
        self.assertEqual(status_of(answer), 413, answer[:200])
        self.assertLess(sent, 16 << 20, "the daemon read far past its limit")
        self.check_memory(before, f"chunked flood ({sent >> 20} MiB sent)")

    def test_a_flood_of_header_lines_is_refused(self):
        before = memory_kib(self.daemon.proc.pid, "VmHWM")
        answer, sent = flood(self.port, b"GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                             b"X-Padding: " + b"a" * 25 + b"\r\n", 38 << 20)
        self.assertEqual(status_of(answer), 431, answer[:200])
        self.assertLess(sent, 16 << 20)
        self.check_memory(before, f"header flood ({sent >> 10} KiB sent)")

    def test_too_many_fields_too_long_a_header_and_a_large_length_are_refused(self):
        many = "".join(f"X-{i}: {i}\r\n" for i in range(100))
        cases = [(f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n{many}\r\n", 431),
                 ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + "a" * 20000 + "\r\n\r\n", 431),
                 ("GET /" + "a" * 20000 + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 431),
                 # Refused on the length alone, before any of the body is sent.
                 ("POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000000\r\n\r\n", 413)]
        for text, expected in cases:
            s = connect(self.port)
            s.sendall(text.encode())
            answer = read_answer(s)
            s.close()
            self.assertEqual(status_of(answer), expected, (text[:60], answer[:200]))
        self.assertEqual(self.daemon.request("GET", "/eSCL/ScannerStatus")[0], 200)


class SlowClients(unittest.TestCase):
    def test_a_client_scans_while_64_slow_connections_hang_on_and_they_are_dropped(self):
        daemon = Daemon("--virtual", "--header-timeout", "2", "--body-timeout", "2")
        port = int(daemon.base.rsplit(":", 1)[1])
        slow, stop = [], threading.Event()
        opened = time.monotonic()  # the slow ones' time-outs run from here
        try:
            # 64 connections from eight addresses, each sending a header line now and then
            # and never finishing; half of them stall in the body instead.
            for i in range(64):
                s = connect(port, f"127.0.0.{2 + i % 8}")
                if i % 2:
                    s.sendall(b"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n<")
                else:
                    s.sendall(b"GET / HTTP/1.1\r\n")
                slow.append(s)

            def trickle():
                while not stop.wait(0.1):
                    for s in slow:
                        try:
                            s.send(b"X: y\r\n")
                        except OSError:
                            pass

            trickler = threading.Thread(target=trickle)
            trickler.start()
            status, headers, body = daemon.post_job(**SMALL)
            self.assertEqual(status, 201, body)
            status, _, document = daemon.request("GET", job_path(headers) + "/NextDocument")
            self.assertEqual(status, 200)
            self.assertTrue(document.startswith(b"\x89PNG"))
            if time.monotonic() - opened < 1.5:
                # They were all still there while the client was served.
                self.assertFalse(any(closed(s, 0.01) for s in slow))
            # However busily they trickle, each is dropped once its time is up.
            self.assertTrue(all(closed(s, 5) for s in slow))
            stop.set()
            trickler.join()
        finally:
            stop.set()
            for s in slow:
                s.close()
            daemon.stop()

    def test_connections_are_limited_per_client_and_in_all(self):
        daemon = Daemon("--virtual", "--connections-per-client", "4", "--connections", "10")
        port = int(daemon.base.rsplit(":", 1)[1])
        held = []

        def open_one(source):
            # Answered once, and kept open: the daemon has taken it in.
            s = connect(port, source)
            s.sendall(b"GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert s.recv(4096).startswith(b"HTTP/1.1 200")
            return s

        try:
            held += [open_one("127.0.0.2") for _ in range(4)]
            extra = connect(port, "127.0.0.2")
            answer = read_answer(extra)
            self.assertTrue(answer == b"" or status_of(answer) == 503, answer[:200])
            extra.close()
            # Another address is still served, until all together reach the limit.
            self.assertEqual(daemon.request("GET", "/eSCL/ScannerStatus")[0], 200)
            held += [open_one(f"127.0.0.{3 + i // 4}") for i in range(6)]
            last = connect(port, "127.0.0.9")
            self.assertTrue(closed(last, 3))
            last.close()
        finally:
            for s in held:
                s.close()
        try:
            # Once they have gone, everyone is served again.
            self.assertEqual(wait_for(lambda: daemon.request("GET", "/eSCL/ScannerStatus")[0] == 200, 5), True)
        finally:
            daemon.stop()

    def test_a_job_whose_client_has_gone_is_not_started(self):
        daemon = Daemon("--virtual")
        port = int(daemon.base.rsplit(":", 1)[1])
        try:
            body = settings(**SMALL).encode()
            s = connect(port)
            # The request and the client's hang-up arrive together.
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            s.sendall(b"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            s.close()
            self.assertTrue(wait_for(lambda: "not started" in daemon.errors(), 5), daemon.errors())
            _, _, status = daemon.request("GET", "/eSCL/ScannerStatus")
            self.assertNotIn(b"<scan:JobInfo>", status)
            status, headers, _ = daemon.post_job(**SMALL)
            self.assertEqual(status, 201)
            self.assertEqual(daemon.request("GET", job_path(headers) + "/NextDocument")[0], 200)
        finally:
            daemon.stop()


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
