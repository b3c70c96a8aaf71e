"""Black-box tests of the profiling service on localhost:6060 of the built binary.

The service's port is fixed, so the tests here run one program at a time and wait for the port
to be free between them. The script runs in a network of its own where it can (see kvtest);
elsewhere runs of this file from several build directories take turns through a lock file, and
if some other program holds 6060, the tests are skipped.
"""

import gzip
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

BINARY = os.environ.get("KV_BINARY", "")
PPROF_PORT = 6060
HOST = "127.0.0.1"
TAKEN_TEXT = "listen tcp 127.0.0.1:6060: bind: Address already in use"


def setUpModule():
    kvtest.take_pprof_port_turn()


def tearDownModule():
    kvtest.give_back_pprof_port_turn()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection((HOST, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def require_free_pprof_port():
    # Our own programs of an earlier test have been ended; give the kernel a moment to free the port.
    if not wait_until(kvtest.pprof_port_free, 5):
        raise unittest.SkipTest("port 6060 is taken by another program on this machine; "
                                "cannot test the profiling service")


class Program:
    """The binary with the given arguments, its main service on a free port (EXPOSE_PORT)."""

    def __init__(self, args, wait_for_pprof):
        self.port = free_port()
        env = dict(os.environ, EXPOSE_PORT=str(self.port))
        self.args = [BINARY] + list(args)
        self.proc = subprocess.Popen(self.args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if not wait_until(lambda: accepts(self.port) or self.proc.poll() is not None, 10):
            self.stop()
            raise AssertionError("main service did not start")
        if self.proc.poll() is not None:
            out, err = self.proc.communicate()
            raise AssertionError("program exited: %r %r" % (out, err))
        if wait_for_pprof and not wait_until(lambda: accepts(PPROF_PORT), 10):
            self.stop()
            raise AssertionError("profiling service did not start")
        if wait_for_pprof and get("/debug/pprof/cmdline")[2] != "\0".join(self.args).encode():
            self.stop()
            raise unittest.SkipTest("port 6060 is served by another program; cannot test the profiling service")

    def stop(self):
        """Ends the program (by its own PID) and returns what it wrote to stdout and stderr."""
        if self.proc.poll() is None:
            self.proc.kill()
        out, err = self.proc.communicate(timeout=10)
        return out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def request(method, path, body=None, port=PPROF_PORT, timeout=30):
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        conn.request(method, path, body=body)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def get(path, **kw):
    return request("GET", path, **kw)


# --- a small reader of the pprof protocol-buffer message ---

def read_varint(buf, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(buf):
            raise ValueError("truncated varint")
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7
        if shift > 63:
            raise ValueError("varint too long")


def fields(buf):
    """Yields (field number, wire type, value); value is an int or bytes."""
    pos = 0
    while pos < len(buf):
        key, pos = read_varint(buf, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(buf, pos)
        elif wire == 2:
            size, pos = read_varint(buf, pos)
            if pos + size > len(buf):
                raise ValueError("truncated field")
            value, pos = buf[pos:pos + size], pos + size
        elif wire == 1:
            value, pos = int.from_bytes(buf[pos:pos + 8], "little"), pos + 8
        elif wire == 5:
            value, pos = int.from_bytes(buf[pos:pos + 4], "little"), pos + 4
        else:
            raise ValueError("bad wire type %d" % wire)
        yield number, wire, value


def repeated_ints(wire, value):
    if wire == 0:
        return [value]
    out, pos = [], 0
    while pos < len(value):
        v, pos = read_varint(value, pos)
        out.append(v)
    return out


def signed(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def decode_profile(data):
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    p = {"sample_type": [], "sample": [], "mapping": {}, "location": {}, "function": {}, "strings": []}
    for number, wire, value in fields(data):
        if number == 1:
            vt = dict((n, v) for n, _, v in fields(value))
            p["sample_type"].append((vt.get(1, 0), vt.get(2, 0)))
        elif number == 2:
            s = {"locs": [], "values": []}
            for n, w, v in fields(value):
                if n == 1:
                    s["locs"] += repeated_ints(w, v)
                elif n == 2:
                    s["values"] += [signed(x) for x in repeated_ints(w, v)]
            p["sample"].append(s)
        elif number == 3:
            m = dict((n, v) for n, _, v in fields(value))
            p.setdefault("mapping_ids", []).append(m.get(1, 0))
            p["mapping"][m.get(1, 0)] = m
        elif number == 4:
            loc = {"lines": [], "mapping": 0, "address": 0}
            for n, _, v in fields(value):
                if n == 1:
                    loc["id"] = v
                elif n == 2:
                    loc["mapping"] = v
                elif n == 3:
                    loc["address"] = v
                elif n == 4:
                    loc["lines"].append(dict((ln, lv) for ln, _, lv in fields(v)).get(1, 0))
            p.setdefault("location_ids", []).append(loc.get("id", 0))
            p["location"][loc.get("id", 0)] = loc
        elif number == 5:
            f = dict((n, v) for n, _, v in fields(value))
            p.setdefault("function_ids", []).append(f.get(1, 0))
            p["function"][f.get(1, 0)] = f
        elif number == 6:
            p["strings"].append(value.decode("utf-8"))
        elif number == 9:
            p["time_nanos"] = value
        elif number == 10:
            p["duration_nanos"] = value
    return p


class ProfileChecks:
    def assert_valid_profile(self, data):
        p = decode_profile(data)
        self.assertTrue(p["strings"], "no string table")
        self.assertEqual(p["strings"][0], "")
        self.assertTrue(p["sample_type"], "no sample types")
        for kind in ("mapping_ids", "location_ids", "function_ids"):
            ids = p.get(kind, [])
            self.assertNotIn(0, ids, kind)
            self.assertEqual(len(ids), len(set(ids)), kind + " not unique")
        for s in p["sample"]:
            self.assertEqual(len(s["values"]), len(p["sample_type"]))
            for loc in s["locs"]:
                self.assertIn(loc, p["location"])
        for loc in p["location"].values():
            if loc["mapping"]:
                self.assertIn(loc["mapping"], p["mapping"])
            for fid in loc["lines"]:
                self.assertIn(fid, p["function"])
        for f in p["function"].values():
            self.assertLess(f.get(2, 0), len(p["strings"]))
        return p

    @staticmethod
    def function_names(p):
        return {p["strings"][f.get(2, 0)] for f in p["function"].values()}

    @staticmethod
    def named_addresses(p):
        """(address, function name) of each location with a named innermost function (not one
        named by its place, "library+0xOFFSET", which has no system name)."""
        out = []
        for loc in p["location"].values():
            if loc["address"] and loc["lines"]:
                function = p["function"][loc["lines"][0]]
                name = p["strings"][function.get(2, 0)]
                if name and function.get(3, 0):
                    out.append((loc["address"], name))
        return out


@unittest.skipUnless(BINARY, "KV_BINARY is not set")
class ProfileOptionOff(unittest.TestCase):
    def test_nothing_listens_on_6060_without_profile(self):
        require_free_pprof_port()
        prog = Program([], wait_for_pprof=False)
        try:
            status, _, body = get("/", port=prog.port)
            self.assertEqual(status, 200)
            time.sleep(0.3)
            self.assertFalse(accepts(PPROF_PORT))
        finally:
            prog.stop()


@unittest.skipUnless(BINARY, "KV_BINARY is not set")
class ProfilingService(unittest.TestCase, ProfileChecks):
    @classmethod
    def setUpClass(cls):
        require_free_pprof_port()
        cls.prog = Program(["--profile"], wait_for_pprof=True)

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()

    def assert_error(self, path, status, text):
        got, headers, body = get(path)
        self.assertEqual((got, body), (status, text.encode() + b"\n"), path)
        self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
        self.assertEqual(headers.get("x-content-type-options"), "nosniff")
        self.assertNotIn("content-disposition", headers)

    def test_index_page(self):
        status, headers, body = get("/debug/pprof/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        page = body.decode()
        self.assertIn("<title>/debug/pprof/</title>", page)
        self.assertIn("Profile Descriptions:", page)
        names = ["allocs", "block", "cmdline", "heap", "mutex", "profile", "threadcreate", "threads", "trace"]
        positions = [page.find('href="%s?debug=1">%s</a>' % (n, n)) for n in names]
        self.assertNotIn(-1, positions, page)
        self.assertEqual(positions, sorted(positions))
        self.assertIn('href="threads?debug=2"', page)
        # The main service answers the same path itself.
        status, _, body = get("/debug/pprof/", port=self.prog.port)
        self.assertEqual(status, 404)
        self.assertTrue(body.startswith(b"Cannot GET"))

    def test_redirects_and_not_found(self):
        for path, location in [("/debug/pprof", "/debug/pprof/"),
                               ("//debug/pprof/", "/debug/pprof/"),
                               ("/debug/pprof/./heap?debug=1", "/debug/pprof/heap?debug=1")]:
            status, headers, _ = get(path)
            self.assertEqual((status, headers.get("location")), (301, location), path)
        for path in ["/", "/other"]:
            status, headers, body = get(path)
            self.assertEqual((status, body), (404, b"404 page not found\n"), path)
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
            self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_cmdline_is_the_arguments_joined_by_nul(self):
        status, headers, body = get("/debug/pprof/cmdline")
        self.assertEqual(status, 200)
        self.assertEqual(body, BINARY.encode() + b"\0--profile")
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")

    def test_profile_errors(self):
        self.assert_error("/debug/pprof/nosuch", 404, "Unknown profile")
        self.assert_error("/debug/pprof/heap?seconds=0", 400,
                          'invalid value for "seconds" - must be a positive integer')
        self.assert_error("/debug/pprof/heap?seconds=5&debug=1", 400, "seconds and debug params are incompatible")

    def test_heap_as_text_and_as_attachment(self):
        status, headers, body = get("/debug/pprof/heap?debug=1")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertTrue(body)
        status, headers, body = get("/debug/pprof/heap")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(headers["content-disposition"], 'attachment; filename="heap"')
        self.assertEqual(body[:2], b"\x1f\x8b")
        p = self.assert_valid_profile(body)
        self.assertEqual(len(p["sample_type"]), 4)

    def test_delta_profile(self):
        started = time.monotonic()
        status, headers, body = get("/debug/pprof/heap?seconds=1")
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(headers["content-disposition"], 'attachment; filename="heap-delta"')
        p = self.assert_valid_profile(body)
        # The delta spans the wait between its two snapshots.
        self.assertGreaterEqual(p.get("duration_nanos", 0), 900_000_000)
        self.assertLess(p.get("duration_nanos", 0), 10_000_000_000)

    def test_cpu_profile_under_load_and_a_second_recording_refused(self):
        result = {}
        first = threading.Thread(target=lambda: result.update(cpu=get("/debug/pprof/profile?seconds=2")))
        first.start()
        stop_load = threading.Event()
        load = threading.Thread(target=self.load_main_service, args=(stop_load,))
        load.start()
        try:
            time.sleep(0.5)
            status, headers, body = get("/debug/pprof/profile?seconds=1")
            self.assertEqual((status, body), (500, b"Could not enable CPU profiling: cpu profiling already in use\n"))
            self.assertNotIn("content-disposition", headers)
            first.join(30)
        finally:
            stop_load.set()
            load.join(30)
        status, headers, body = result["cpu"]
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-disposition"], 'attachment; filename="profile"')
        p = self.assert_valid_profile(body)
        self.assertEqual(len(p["sample_type"]), 2)
        self.assertTrue(p["sample"], "no samples while the main service was loaded")
        names = self.function_names(p)
        self.assertTrue(any("kv::http" in n for n in names), sorted(names)[:50])
        self.check_symbol_lookup(self.named_addresses(p))

    def load_main_service(self, stop):
        """At most 3 seconds or 2 million requests, 20 at a time on keep-alive connections."""
        deadline = time.monotonic() + 3
        sent = 0
        req = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
        while not stop.is_set() and time.monotonic() < deadline and sent < 2000000:
            with socket.create_connection((HOST, self.prog.port), timeout=5) as s:
                for _ in range(500):
                    s.sendall(req * 20)
                    got = b""
                    while got.count(b"</div>") < 20:
                        chunk = s.recv(65536)
                        if not chunk:
                            return
                        got += chunk
                    sent += 20
                    if stop.is_set() or time.monotonic() >= deadline:
                        return

    def check_symbol_lookup(self, named):
        self.assertTrue(named, "profile has no named locations")
        address = named[0][0]
        for method, path, body in [("GET", "/debug/pprof/symbol?%#x" % address, None),
                                   ("POST", "/debug/pprof/symbol", ("%#x+0" % address).encode())]:
            status, headers, answer = request(method, path, body=body)
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
            lines = answer.decode().splitlines()
            self.assertEqual(len(lines), 2, answer)
            self.assertEqual(lines[0], "num_symbols: 1")
            self.assertTrue(lines[1].startswith("%#x " % address), lines[1])
            self.assertGreater(len(lines[1]), len("%#x " % address))

    def test_symbol_without_query(self):
        self.assertEqual(get("/debug/pprof/symbol")[2], b"num_symbols: 1\n")

    def test_trace_takes_half_a_second(self):
        started = time.monotonic()
        status, headers, body = get("/debug/pprof/trace?seconds=0.5")
        elapsed = time.monotonic() - started
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-disposition"], 'attachment; filename="trace"')
        self.assertGreaterEqual(elapsed, 0.45)
        self.assertLess(elapsed, 5)
        self.assertIsInstance(json.loads(body)["traceEvents"], list)

    def test_trace_shows_the_services_own_connections(self):
        result = {}
        tracer = threading.Thread(target=lambda: result.update(trace=get("/debug/pprof/trace?seconds=1")))
        tracer.start()
        try:
            time.sleep(0.3)
            self.assertEqual(get("/debug/pprof/cmdline")[0], 200)
        finally:
            tracer.join(30)
        status, _, body = result["trace"]
        self.assertEqual(status, 200)
        doc = json.loads(body)
        threads = {e["tid"]: e["args"]["name"] for e in doc["traceEvents"]
                   if e["ph"] == "M" and e["name"] == "thread_name"}
        ours = [e for e in doc["traceEvents"] if e.get("cat") == "pprof"]
        names = {e["name"] for e in ours}
        self.assertTrue({"accept", "connection", "request", "close"} <= names, sorted(names))
        # The request is one event on a connection thread, apart from the accept thread.
        requests = [e for e in ours if e["name"] == "request"
                    and e["args"]["path"] == "/debug/pprof/cmdline"]
        self.assertEqual(len(requests), 1, ours)
        request = requests[0]
        self.assertEqual((request["ph"], request["args"]["method"], request["args"]["status"]),
                         ("X", "GET", 200))
        self.assertGreater(request["args"]["bytes_in"], 0)
        self.assertGreater(request["args"]["bytes_out"], 0)
        self.assertGreaterEqual(request["dur"], 0)
        accept = [e for e in ours if e["name"] == "accept"]
        self.assertEqual(threads.get(accept[0]["tid"]), "pprof-accept")
        self.assertEqual(threads.get(request["tid"]), "pprof-conn")

    def test_thread_dumps_for_seconds_leave_the_main_service_serving(self):
        # Each dump signals every thread, the main service's serving thread in its wait too; over
        # a few seconds some signal cuts that wait short in a turn where the thread also makes its
        # once-a-second looks, whose own calls change errno.
        deadline = time.monotonic() + 3
        dumps = 0
        while time.monotonic() < deadline and dumps < 300:
            try:
                status, _, body = get("/debug/pprof/threads?debug=1", timeout=10)
            except OSError as e:
                self.fail("dump %d: %r (the program %s)"
                          % (dumps, e, "ended" if self.prog.proc.poll() is not None else "runs"))
            self.assertEqual(status, 200, "dump %d: %r" % (dumps, body[:200]))
            dumps += 1
            time.sleep(0.01)
        self.assertIsNone(self.prog.proc.poll(), "the program ended after %d dumps" % dumps)
        self.assertEqual(get("/", port=self.prog.port)[0], 200)

    def test_keep_alive_serves_requests_in_order(self):
        with socket.create_connection((HOST, PPROF_PORT), timeout=10) as s:
            s.sendall(b"GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      b"GET /nope HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 "), 2, data)
        self.assertLess(data.find(b"num_symbols: 1\n"), data.find(b"404 page not found\n"))
        self.assertIn(b"Connection: close\r\n", data)


@unittest.skipUnless(BINARY, "KV_BINARY is not set")
class PortTaken(unittest.TestCase):
    def run_with_port_taken(self, args):
        require_free_pprof_port()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind((HOST, PPROF_PORT))
            holder.listen(1)
            prog = Program(["--profile"] + args, wait_for_pprof=False)
            try:
                status, _, body = get("/", port=prog.port)
                self.assertEqual(status, 200)
                self.assertIn(b"copyright", body)
                time.sleep(0.5)
                self.assertIsNone(prog.proc.poll(), "the program must run on")
            finally:
                out, err = prog.stop()
        return out, err

    def test_listen_failure_is_one_debug_record(self):
        out, _ = self.run_with_port_taken(["--log.level", "debug"])
        lines = [line for line in out.splitlines() if TAKEN_TEXT in line]
        self.assertEqual(len(lines), 1, out)
        self.assertIn("level=debug", lines[0])

    def test_listen_failure_is_silent_at_the_default_level(self):
        out, err = self.run_with_port_taken([])
        self.assertEqual(out, "")
        self.assertNotIn("listen tcp", err)


if __name__ == "__main__":
    kvtest.run_in_own_network()
    unittest.main(verbosity=2)
