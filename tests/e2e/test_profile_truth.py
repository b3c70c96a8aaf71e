"""The profiles held against what the process really did, as /proc and the allocator see it.

CPU: the samples of a CPU profile taken while the main service is loaded come to the process's
CPU time over the same window (utime + stime from /proc/PID/stat) times 100 Hz, within 2 %.
Heap: in steady state, the heap profile's in-use bytes come near the allocator's live bytes (in
use plus mmapped), which the text form prints in its "# malloc:" trailer. The server's own heap at
rest is small beside the mean sampling distance (512 KiB): 3-5 MB where its symbolizer finds no
debugging information for the C library, only a handful of samples, whose estimate spreads by a
third and more. So the test holds the heap up first, with four request bodies of about 4 MB that
the profiling service keeps while they arrive (the rest of each never comes): allocations each
all but certain to be sampled, about 16 MB the profile must count at their size. The estimate then
spreads by under 8 %; the bound is 35 %, which no run should miss and which a profile that
counted only part of the heap, or weighed samples wrongly, cannot meet. The 20 % goal is held by
the profiler's unit test, on a heap large enough to measure it.

The profiling service's port 6060 is fixed, so this test runs in a network of its own where it can,
and takes its turn at the port like the others where it cannot.
The load comes from a few client processes, bounded in requests and in time. The CPU window
opens before the profile starts and closes while it still records, after the load: what the
server does once the sampling has stopped (building and sending the profile) is outside it.
"""

import gzip
import multiprocessing
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402
from kvtest import pprof_get  # noqa: E402
from test_profiling import decode_profile, fields  # noqa: E402

CLIENTS = 4
LOAD_SECONDS = 5.0
PROFILE_SECONDS = 8
REQUESTS_PER_CLIENT = 3_000_000
BATCH = 50
PIPELINE = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * BATCH
HELD_BODIES = 4
HELD_BODY_BYTES = 4_000_000  # of a body of the largest length allowed
HELD_HEAD = (b"POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
             % (4 * 1024 * 1024))


def load_client(port, seconds, stop):
    """Pipelined index requests on one keep-alive connection until `stop`, `seconds` or the count
    runs out."""
    deadline = time.monotonic() + seconds
    sent = 0
    with socket.create_connection((kvtest.HOST, port), timeout=10) as s:
        while not stop.is_set() and time.monotonic() < deadline and sent < REQUESTS_PER_CLIENT:
            s.sendall(PIPELINE)
            got = 0
            while got < BATCH:
                chunk = s.recv(262144)
                if not chunk:
                    return
                got += chunk.count(b"</div>")
            sent += BATCH


class Load:
    def __init__(self, port, seconds):
        self.stop_flag = multiprocessing.Event()
        self.procs = [multiprocessing.Process(target=load_client, args=(port, seconds, self.stop_flag))
                      for _ in range(CLIENTS)]
        for p in self.procs:
            p.start()

    def stop(self):
        self.stop_flag.set()
        for p in self.procs:
            p.join(30)
        for p in self.procs:  # only ever our own children, by their PID
            if p.is_alive():
                p.kill()
                p.join(5)


def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        after_name = f.read().rsplit(")", 1)[1].split()
    return int(after_name[11]) + int(after_name[12])


def profile_comments(data):
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    strings, comment_ids = [], []
    for number, _, value in fields(data):
        if number == 6:
            strings.append(value.decode("utf-8"))
        elif number == 13:
            comment_ids.append(value)
    return [strings[i] for i in comment_ids]


class ProfileTruth(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kvtest.take_pprof_port_turn()
        cls.server = kvtest.start_own_profiling_server()

    @classmethod
    def tearDownClass(cls):
        alive = cls.server.alive()
        cls.server.stop()
        kvtest.give_back_pprof_port_turn()
        assert alive, "the server died: %r" % cls.server.log[-4000:]

    def record_cpu_window(self):
        """(samples, CPU ticks over the window, comments) of one CPU profile under load.

        The window opens before the request and closes in the idle tail of the recording,
        after the load has stopped and before the profile is built."""
        timers_idle = self.server.posix_timers()
        ticks_before = cpu_ticks(self.server.pid)
        answer = {}
        recorder = threading.Thread(target=lambda: answer.update(
            got=pprof_get("/debug/pprof/profile?seconds=%d" % PROFILE_SECONDS)))
        recorder.start()
        recording = (lambda: self.server.posix_timers() > timers_idle) if timers_idle is not None \
            else (lambda: True)
        started = time.monotonic()
        self.assertTrue(kvtest.wait_until(recording, PROFILE_SECONDS - LOAD_SECONDS - 1),
                        "the CPU timers were not armed")
        load = Load(self.server.port, LOAD_SECONDS)
        time.sleep(LOAD_SECONDS)
        load.stop()
        time.sleep(0.2)  # the last answers are written
        ticks = cpu_ticks(self.server.pid) - ticks_before
        still_recording = recording()
        late = time.monotonic() - started
        recorder.join(PROFILE_SECONDS + 30)
        self.assertFalse(recorder.is_alive(), "the CPU profile never came")
        self.assertTrue(still_recording, "the window closed %.1f s after the recording began, when "
                        "it had already ended" % late)
        status, _, body = answer["got"]
        self.assertEqual(status, 200, body[:200])
        p = decode_profile(body)
        samples = sum(s["values"][0] for s in p["sample"])
        return samples, ticks, profile_comments(body)

    def test_cpu_samples_match_the_cpu_time_in_proc(self):
        hz = os.sysconf("SC_CLK_TCK")
        samples, ticks, comments = self.record_cpu_window()
        expected = ticks * 100 / hz
        ratio = samples / expected if expected else 0
        print("CPU profile: %d samples, /proc CPU time %.2f s (%.0f samples' worth): ratio %.3f; "
              "comments %r" % (samples, ticks / hz, expected, ratio, comments), file=sys.stderr)
        self.assertGreater(expected, 50, "the load gave the server too little CPU time to compare")
        # 2 %, and the two readings' granularity of one clock tick each.
        self.assertLessEqual(abs(samples - expected), 0.02 * expected + 2 * 100 / hz)

    def heap_figures(self):
        """(in-use bytes of the profile, the allocator's live bytes) of one heap profile."""
        status, _, body = pprof_get("/debug/pprof/heap?debug=1")
        self.assertEqual(status, 200, body[:200])
        text = body.decode()
        if "heap sampling is not linked into this program" in text:
            raise unittest.SkipTest("heap sampling is left out of this build (sanitizers)")
        header = re.match(r"heap profile: (\d+): (\d+) \[(\d+): (\d+)\] @ heap/", text)
        trailer = re.search(r"# malloc: arena = \d+ mmapped = \d+ in_use = (\d+) ", text)
        self.assertTrue(header and trailer, text[:300] + text[-300:])
        return int(header.group(2)), int(trailer.group(1))

    def hold_bodies(self):
        """Connections to the profiling service, each in the middle of a body the symbol endpoint
        keeps; the caller closes them."""
        held = []
        for _ in range(HELD_BODIES):
            s = socket.create_connection((kvtest.HOST, kvtest.PPROF_PORT), timeout=10)
            held.append(s)
            s.sendall(HELD_HEAD + b"0" * HELD_BODY_BYTES)
        return held

    def test_heap_in_use_matches_the_allocators_live_bytes(self):
        load = Load(self.server.port, 1.0)
        time.sleep(1.0)
        load.stop()
        # Steady state: the symbol tables that profiles need are loaded, the held bodies have
        # arrived, and the live bytes stop moving from one profile to the next.
        pprof_get("/debug/pprof/profile?seconds=1")
        held = self.hold_bodies()
        self.addCleanup(lambda: [s.close() for s in held])
        self.assertTrue(kvtest.wait_until(
            lambda: self.heap_figures()[1] > HELD_BODIES * HELD_BODY_BYTES, 10, step=0.2),
            "the held bodies never showed in the allocator's live bytes")
        figures = [self.heap_figures()]
        for _ in range(5):
            figures.append(self.heap_figures())
            if abs(figures[-1][1] / figures[-2][1] - 1) < 0.02:
                break
        in_use, live = figures[-1]
        print("heap profile: in use %d bytes, allocator's live bytes %d: ratio %.3f (all: %r)"
              % (in_use, live, in_use / live, figures), file=sys.stderr)
        self.assertLess(abs(in_use / live - 1), 0.35)


if __name__ == "__main__":
    kvtest.run_in_own_network()
    unittest.main()
