"""A strict trace reader accepts the execution trace of a loaded server and finds it whole:
@tracerbench/trace-model, run by node through tests/trace-reader/check-trace.cjs, builds its model
of a 2-second trace taken while clients keep the main service busy; every thread is named, and
the requests of the main service go on to the end of the window, one event each with its args.

scripts/install-deps test installs node and the reader; without them the module fails. Like the
other profiling tests, the script runs in a network of its own where it can (see kvtest) and takes
turns at port 6060 elsewhere.
"""

import json
import os
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

NODE = kvtest.node()
CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "trace-reader",
                       "check-trace.cjs")
TRACE_SECONDS = 2
# The last request on a busy reactor begins this close to the end of the window, at most.
END_SLACK_US = 300_000


def setUpModule():
    kvtest.set_up_reader_module()


def tearDownModule():
    kvtest.give_back_pprof_port_turn()


def read_trace(path):
    """(exit status, the reader's summary or None, stderr)."""
    done = subprocess.run([NODE, CHECKER, path], capture_output=True, text=True, timeout=120)
    if done.returncode == 2:
        raise AssertionError("the reader could not run: %s" % done.stderr)
    summary = json.loads(done.stdout) if done.returncode == 0 else None
    return done.returncode, summary, done.stderr


class TraceUnderLoad(kvtest.OwnProfilingServerCase):
    def take_trace_under_load(self):
        load = kvtest.MainServiceLoad(self.server.port, connections=4, seconds=60)
        try:
            # A profiling request during the trace shows the service's side too.
            side = threading.Timer(0.5, lambda: kvtest.pprof_get("/debug/pprof/cmdline"))
            side.start()
            status, _, body = kvtest.pprof_get("/debug/pprof/trace?seconds=%d" % TRACE_SECONDS)
            side.join(10)
        finally:
            stopped = load.stop()
        self.assertTrue(stopped, "main-service clients hung")
        self.assertEqual(load.failures, [])
        self.assertEqual(status, 200, body[:200])
        return body, load.answers

    def test_the_reader_finds_requests_to_the_end_of_the_window_on_named_threads(self):
        body, answers = self.take_trace_under_load()
        path = os.path.join(self.scratch.name, "trace.json")
        with open(path, "wb") as f:
            f.write(body)
        status, summary, errors = read_trace(path)
        self.assertEqual((status, errors), (0, ""), "the reader refused the trace")

        doc = json.loads(body)
        events = doc["traceEvents"]
        meta = [e for e in events if e["ph"] == "M"]
        self.assertTrue(all(e.get("cat") == "__metadata" and "ts" in e for e in meta), meta[:3])
        window_start = meta[0]["ts"]
        (stats,) = [e for e in events if e["name"] == "trace_stats"]
        window_end = stats["ts"]

        threads = summary["threads"]
        busy = [t for t in threads if t["requests"] > 0 and t["name"].startswith("reactor-")]
        requests = sum(t["requests"] for t in busy)
        print("trace of %d s under load (%d answers while it ran): %d bytes, %d events kept, %d "
              "dropped, %d requests on %d reactors; last request %.0f ms before the end"
              % (TRACE_SECONDS, answers, len(body), stats["args"]["events"],
                 stats["args"]["dropped"], requests, len(busy),
                 (window_end - max(t["lastRequest"] for t in busy)) / 1000 if busy else -1),
              file=sys.stderr)
        self.assertTrue(busy, threads)
        self.assertEqual(sum(t["badRequests"] for t in threads), 0)
        self.assertEqual(stats["args"]["dropped"], 0, "this load fits the budget")
        self.assertGreaterEqual(min(t["firstRequest"] for t in busy), window_start)
        # The events do not stop early: the busiest reactor's last request began near the end.
        self.assertGreater(max(t["lastRequest"] for t in busy), window_end - END_SLACK_US)

        # Every thread has a name of its own, the main thread the program's.
        names = {t["id"]: t["name"] for t in threads}
        unnamed = [n for tid, n in names.items()
                   if n == "kestrel-vitrine" and tid != self.server.pid]
        # A sanitizer's runtime may run a thread of its own, which the program cannot name.
        with open("/proc/%d/maps" % self.server.pid) as maps:
            sanitized = any(lib in maps.read() for lib in ("libtsan", "libasan"))
        self.assertLessEqual(len(unnamed), 1 if sanitized else 0, names)
        for expected in ("date-clock", "pprof-accept", "pprof-conn"):
            self.assertIn(expected, names.values())
        # The full dump of the threads profile lists the same names.
        status, _, text = kvtest.pprof_get("/debug/pprof/threads?debug=2")
        self.assertEqual(status, 200)
        listed = dict((int(tid), name) for tid, name in
                      re.findall(r'(?m)^thread (\d+) "([^"]*)"', text.decode()))
        reactors = {tid: n for tid, n in names.items() if n.startswith("reactor-")}
        self.assertTrue(reactors)
        for tid, name in reactors.items():
            self.assertEqual(listed.get(tid), name, listed)
        self.assertIn("date-clock", listed.values())

    def test_the_reader_refused_the_metadata_of_old(self):
        """What the reader is strict about: metadata without a category is refused."""
        status, _, body = kvtest.pprof_get("/debug/pprof/trace?seconds=0.2")
        self.assertEqual(status, 200)
        doc = json.loads(body)
        for e in doc["traceEvents"]:
            if e["ph"] == "M":
                del e["cat"]
        path = os.path.join(self.scratch.name, "old.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        status, _, errors = read_trace(path)
        self.assertEqual(status, 1)
        self.assertIn("refused the trace", errors)


if __name__ == "__main__":
    kvtest.run_in_own_network()
    unittest.main(verbosity=2)
