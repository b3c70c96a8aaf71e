"""The profiling service on localhost:6060 cannot hurt the public service: its connections are
capped, the bodies nothing reads are not held, only loopback host names are served, its redirects
stay on this site and its command line hides the configuration URL's password.

Runs in a network of its own where it can, else takes turns at port 6060 like the other profiling
tests (see kvtest). Each test prints its figures.
"""

import http.server
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

CAP = 64
BODY = 4 << 20  # the largest request body
FOREIGN_HOST_TEXT = (b"host not allowed: the profiling service answers only requests for localhost, "
                     b"127.0.0.1 or [::1]\n")


def setUpModule():
    kvtest.take_pprof_port_turn()


def tearDownModule():
    kvtest.give_back_pprof_port_turn()


def pprof_client(timeout=kvtest.READ_TIMEOUT):
    return kvtest.Client(kvtest.PPROF_PORT, timeout=timeout)


def pprof_exchange(data):
    with pprof_client() as c:
        c.send(data)
        return c.read_response()


def public_port_answers(server):
    with server.connect() as c:
        c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        return c.read_response().normalised == kvtest.index_response()


@unittest.skipUnless(os.environ.get("KV_BINARY"), "KV_BINARY is not set")
class ProfilingGuard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = kvtest.start_own_profiling_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_connections_beyond_the_cap_are_refused_at_once(self):
        time.sleep(3)  # the idle threads of earlier tests leave the pool
        threads_before = self.server.threads()
        held = []
        try:
            for _ in range(CAP):
                held.append(pprof_client())
            # The held connections send nothing; the service must not wait for them.
            kvtest.wait_until(lambda: self.server.threads() >= threads_before + CAP, 5)
            started = time.monotonic()
            answers = []
            for _ in range(200):
                with pprof_client(timeout=5) as c:
                    answers.append(c.read_to_end())
            refused_in = time.monotonic() - started
            threads_at_most = self.server.threads()
            fds = self.server.open_fds()
            public = public_port_answers(self.server)
            print("cap: %d held + 200 more connections: %d threads before, %d with them, %d fds, "
                  "200 refusals in %.2f s, public port answers: %s"
                  % (CAP, threads_before, threads_at_most, fds, refused_in, public), file=sys.stderr)
            for a in answers:
                self.assertTrue(a.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), a[:200])
                self.assertTrue(a.endswith(b"\r\n\r\nprofiling service busy: 64 connections are open; "
                                           b"try again later\n"), a[-200:])
            self.assertLessEqual(threads_at_most, threads_before + CAP)
            self.assertTrue(public)
            # A held connection is still served.
            held[0].send(b"GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(held[0].read_response().status, 200)
        finally:
            for c in held:
                c.close()
        # Idle threads leave the pool once their connections are gone.
        self.assertTrue(kvtest.wait_until(lambda: self.server.threads() <= threads_before, 15),
                        "threads: %d before, %d after" % (threads_before, self.server.threads()))

    def test_bodies_nothing_reads_are_not_held(self):
        connections = 32
        rss_before = self.server.rss_kib()
        body = b"b" * BODY
        clients = []
        try:
            for _ in range(connections):
                c = pprof_client(timeout=30)
                c.send(b"POST /debug/pprof/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n"
                       % BODY + body)
                self.assertEqual(c.read_response().status, 200)
                clients.append(c)  # kept open: an idle keep-alive connection
            rss_held = self.server.rss_kib()
        finally:
            for c in clients:
                c.close()
        time.sleep(0.5)
        rss_after = self.server.rss_kib()
        print("bodies: %d connections x %d MiB unread bodies: RSS %d KiB before, %d KiB while "
              "they idle, %d KiB after they closed"
              % (connections, BODY >> 20, rss_before, rss_held, rss_after), file=sys.stderr)
        # Held, the bodies alone would be 128 MiB; a thread per connection costs a little.
        self.assertLess(rss_held - rss_before, 32 << 10)

    def test_chunk_framing_counts_against_the_body_limit(self):
        rss_before = self.server.rss_kib()
        chunk = b"1;" + b"e" * 4000 + b"\r\nx\r\n"
        sent = 0
        with pprof_client(timeout=30) as c:
            c.send(b"POST /debug/pprof/ HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")
            try:
                # At most 8 MiB of framing around 2,000 bytes of data.
                for _ in range(2000):
                    c.send(chunk)
                    sent += len(chunk)
                c.send(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            answer = c.read_to_end()
        rss_after = self.server.rss_kib()
        print("chunk framing: %d KiB sent before the service stopped reading; RSS %d KiB before, "
              "%d KiB after" % (sent >> 10, rss_before, rss_after), file=sys.stderr)
        self.assertIn(b"Connection: close\r\n", answer[:1000])
        self.assertLess(rss_after - rss_before, 4 << 10)

    def test_only_loopback_host_names_are_served(self):
        for host in (b"localhost", b"localhost:6060", b"127.0.0.1:6060", b"[::1]:6060"):
            with self.subTest(host=host):
                r = pprof_exchange(b"GET /debug/pprof/cmdline HTTP/1.1\r\nHost: %s\r\n\r\n" % host)
                self.assertEqual(r.status, 200)
        for host in (b"rebound.example", b"rebound.example:6060", b"localhost.rebound.example"):
            with self.subTest(host=host):
                r = pprof_exchange(b"GET /debug/pprof/cmdline HTTP/1.1\r\nHost: %s\r\n\r\n" % host)
                self.assertEqual((r.status, r.body), (403, FOREIGN_HOST_TEXT))
                self.assertEqual(r.header("Content-Type"), kvtest.PLAIN)

    def test_two_host_lines_are_refused(self):
        """The first of two Host lines decided, so "localhost" followed by another name was
        served as though it were for this machine."""
        for hosts in ((b"localhost", b"evil.example"), (b"evil.example", b"localhost"),
                      (b"localhost", b"localhost")):
            with self.subTest(hosts=hosts):
                r = pprof_exchange(b"GET /debug/pprof/cmdline HTTP/1.1\r\nHost: %s\r\nHost: %s\r\n\r\n"
                                   % hosts)
                self.assertEqual(r.status, 400)
                self.assertIn(b"more than one Host header", r.body)

    def test_clean_path_redirect_stays_on_this_site(self):
        for path, location in ((b"/\\evil.example/debug/pprof/..", "/%5Cevil.example/debug"),
                               (b"//evil.example/debug/pprof/..", "/evil.example/debug")):
            with self.subTest(path=path):
                r = pprof_exchange(b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path)
                self.assertEqual((r.status, r.header("Location")), (301, location))


class DocumentServer:
    """A loopback HTTP server in a thread that answers every GET with a small document."""

    def __init__(self, document):
        self.paths = []  # of every GET, in order
        paths = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *unused):
                pass

            def do_GET(self):
                paths.append(self.path)
                data = document.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer((kvtest.HOST, 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.port = self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


@unittest.skipUnless(os.environ.get("KV_BINARY"), "KV_BINARY is not set")
class CommandLinePassword(unittest.TestCase):
    def test_cmdline_shows_the_config_urls_password_as_stars(self):
        documents = DocumentServer("log:\n  level: info\n")
        try:
            url = "http://reader:s3cret-word@%s:%d/app.yaml" % (kvtest.HOST, documents.port)
            free = kvtest.pprof_port_free if kvtest.in_own_network() else lambda: kvtest.steadily_free(3.0)
            if not kvtest.wait_until(free, 120, step=0.5):
                raise unittest.SkipTest("port 6060 stayed taken by another program")
            # The first --config is overridden by the second, its password (with a raw "/") is
            # still in the command line.
            overridden = "http://alice:pa/ss@%s:1/x" % kvtest.HOST
            server = kvtest.Server(["--profile", "--config", overridden, "--config=" + url])
            try:
                self.assertTrue(kvtest.wait_until(lambda: kvtest.accepts(kvtest.PPROF_PORT), 10))
                status, _, body = kvtest.pprof_get("/debug/pprof/cmdline", timeout=10)
            finally:
                server.stop()
        finally:
            documents.close()
        if ("--port=%d" % server.port).encode() not in body.split(b"\0"):
            raise unittest.SkipTest("port 6060 was served by another program")
        self.assertEqual(status, 200)
        self.assertNotIn(b"s3cret-word", body)
        self.assertNotIn(b"pa/ss", body)
        self.assertIn(("http://alice:***@%s:1/x" % kvtest.HOST).encode(), body.split(b"\0"))
        self.assertIn(("--config=http://reader:***@%s:%d/app.yaml"
                       % (kvtest.HOST, documents.port)).encode(), body.split(b"\0"))


@unittest.skipUnless(os.environ.get("KV_BINARY"), "KV_BINARY is not set")
class DebugInformationStaysLocal(unittest.TestCase):
    def test_profiles_ask_no_debuginfod_server(self):
        # libdw asks the servers in DEBUGINFOD_URLS for the debug information of every library
        # that has none on this machine; the profiles must be symbolized from local files only.
        servers = DocumentServer("not debug information")
        try:
            server = kvtest.start_own_profiling_server(
                env={"DEBUGINFOD_URLS": "http://%s:%d" % (kvtest.HOST, servers.port)})
            try:
                for path in ["/debug/pprof/profile?seconds=1", "/debug/pprof/heap",
                             "/debug/pprof/threadcreate", "/debug/pprof/threads?debug=2"]:
                    status, _, _ = kvtest.pprof_get(path)
                    self.assertEqual(status, 200, path)
            finally:
                server.stop()
        finally:
            servers.close()
        print("debuginfod requests during four profiles: %d" % len(servers.paths))
        self.assertEqual(servers.paths, [])


if __name__ == "__main__":
    kvtest.run_in_own_network()
    unittest.main()
