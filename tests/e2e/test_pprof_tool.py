"""The standard pprof tool (`go tool pprof`) reads the profiles of the profiling service: it fetches
them by URL or reads one saved to a file, and names the functions from the profile alone, with no
binary of ours where it would look for one.

The tool runs with its home, temporary, cache and binary-search directories in a scratch
directory. Anything it writes to stderr beyond its usual fetch and save lines is a complaint about
a profile and fails the test. Runs take turns at port 6060 like the other profiling tests; without
`go` on PATH the module is skipped (scripts/install-deps test installs golang-go).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

GO = shutil.which("go")
URL = "http://localhost:%d/debug/pprof/" % kvtest.PPROF_PORT
TOOL_TIMEOUT = 120
# What the tool writes to stderr when all is well.
USUAL_STDERR = ("Fetching profile over HTTP from ", "Saved profile in ")
NO_CREATION_STACKS = "creation stacks are not recorded in this build"
HEAP_TYPES = ["alloc_objects/count", "alloc_space/bytes", "inuse_objects/count", "inuse_space/bytes"]


def setUpModule():
    if not GO:
        raise unittest.SkipTest("`go` is not on PATH, so `go tool pprof` cannot read the profiles "
                                "(scripts/install-deps test installs golang-go)")
    if not os.environ.get("KV_BINARY"):
        raise unittest.SkipTest("KV_BINARY is not set")
    kvtest.take_pprof_port_turn()


def tearDownModule():
    kvtest.give_back_pprof_port_turn()


def parse_raw(report):
    """The parts of a `-raw` report: its header fields, sample types, sample values and mapping
    lines, and the text of its locations."""
    head, _, rest = report.partition("\nSamples:\n")
    types_line, _, rest = rest.partition("\n")
    samples, _, rest = rest.partition("Locations\n")
    locations, _, mappings = rest.partition("Mappings\n")
    fields = dict(line.split(": ", 1) for line in head.splitlines() if ": " in line)
    values = [[int(v) for v in m.group(1).split()]
              for m in re.finditer(r"(?m)^\s*(\d+(?:\s+\d+)*):", samples)]
    # A default sample type that is not the last one is marked "[dflt]"; the `-top` report's Type
    # line shows which type is the default.
    types = [t.replace("[dflt]", "") for t in types_line.split()]
    return {"fields": fields, "types": types, "values": values,
            "locations": locations, "mappings": mappings.splitlines()}


class PprofToolReadsTheProfiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="kv-pprof-tool-")
        dirs = {}
        for name in ("home", "tmp", "gocache", "gopath", "binaries"):
            dirs[name] = os.path.join(cls.scratch.name, name)
            os.mkdir(dirs[name])
        # A fresh environment: no proxy settings, and an empty binary search path.
        cls.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C",
                   "HOME": dirs["home"], "PPROF_TMPDIR": dirs["tmp"], "GOCACHE": dirs["gocache"],
                   "GOPATH": dirs["gopath"], "PPROF_BINARY_PATH": dirs["binaries"],
                   "GOPROXY": "off", "GOFLAGS": ""}
        try:
            cls.server = kvtest.start_own_profiling_server()
        except BaseException:
            cls.scratch.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        alive = cls.server.alive()
        cls.server.stop()
        cls.scratch.cleanup()
        if not alive or cls.server.sanitizer_report():
            raise AssertionError("the server died or a sanitizer spoke: %r"
                                 % cls.server.log[-4000:])

    def pprof(self, *args):
        """The tool's report on stdout, after checking it exited 0 and raised no complaint."""
        command = [GO, "tool", "pprof"] + list(args)
        done = subprocess.run(command, env=self.env, cwd=self.scratch.name, capture_output=True,
                              text=True, timeout=TOOL_TIMEOUT)
        complaints = [line for line in done.stderr.splitlines()
                      if line.strip() and not line.startswith(USUAL_STDERR)]
        self.assertEqual((done.returncode, complaints), (0, []),
                         "%s\n--- stdout:\n%s\n--- stderr:\n%s"
                         % (" ".join(command), done.stdout[-3000:], done.stderr[-3000:]))
        return done.stdout

    def assert_binary_mapping_has_functions(self, raw):
        """The executable's mapping says the profile carries its function names, so the tool
        looks for no binary to symbolize it."""
        ours = [m for m in raw["mappings"] if os.path.realpath(kvtest.binary()) in m]
        self.assertEqual(len(ours), 1, raw["mappings"])
        self.assertIn("[FN]", ours[0])

    def test_cpu_profile_by_url_and_from_a_saved_file(self):
        load = kvtest.MainServiceLoad(self.server.port, connections=4, seconds=60)
        try:
            raw = parse_raw(self.pprof("-raw", URL + "profile?seconds=2"))
            status, _, body = kvtest.pprof_get("/debug/pprof/profile?seconds=2")
        finally:
            stopped = load.stop()
        self.assertTrue(stopped, "main-service clients hung")
        self.assertEqual(load.failures, [])

        self.assertEqual(raw["fields"].get("PeriodType"), "cpu nanoseconds", raw["fields"])
        self.assertEqual(raw["types"], ["samples/count", "cpu/nanoseconds"])
        self.assertTrue(raw["values"], "no samples while the main service was loaded")
        self.assertIn("kv::http::", raw["locations"])
        self.assert_binary_mapping_has_functions(raw)

        # The same kind of profile, saved as served, read from the file with symbolization off:
        # every name in the report comes from the file.
        self.assertEqual(status, 200, body[:200])
        saved = os.path.join(self.scratch.name, "cpu.pb.gz")
        with open(saved, "wb") as f:
            f.write(body)
        top = self.pprof("-top", "-symbolize=none", "-nodefraction=0", saved)
        self.assertRegex(top, r"(?m)^Type: cpu$")
        self.assertRegex(top, r"(?m)^File: %s$" % re.escape(os.path.basename(kvtest.binary())))
        self.assertIn("kv::http::", top)

    def test_heap_and_allocs_by_url(self):
        for name, default_type in (("heap", "inuse_space"), ("allocs", "alloc_space")):
            with self.subTest(name):
                raw = parse_raw(self.pprof("-raw", URL + name))
                self.assertEqual(raw["fields"].get("PeriodType"), "space bytes", raw["fields"])
                self.assertEqual(raw["types"], HEAP_TYPES)
                self.assertTrue(all(len(v) == len(HEAP_TYPES) for v in raw["values"]), raw["values"])
                # The report's type is the profile's default sample type.
                self.assertRegex(self.pprof("-top", URL + name), r"(?m)^Type: %s$" % default_type)

    def test_thread_profiles_by_url(self):
        # Both name the main service's threads by the engine's functions: the stacks they run
        # now, and the stacks that started them. Sanitizer builds link no creation hook and list
        # the live threads instead, each under a function saying that its creation stack is not
        # recorded. Either way the tool counts every record the text form counts.
        for name in ("threads", "threadcreate"):
            with self.subTest(name):
                status, _, text = kvtest.pprof_get("/debug/pprof/%s?debug=1" % name)
                self.assertEqual(status, 200, text[:200])
                header = re.search(r"(?m)^%s profile: total (\d+)$" % name, text.decode())
                self.assertIsNotNone(header, text[:200])
                raw = parse_raw(self.pprof("-raw", URL + name))
                top = self.pprof("-top", URL + name)
                self.assertEqual(raw["types"], [name + "/count"])
                shown = re.search(r"(?m)^Showing nodes accounting for .* of (\d+) total$", top)
                self.assertIsNotNone(shown, top)
                # Between the two reads threads are only created (the tool's own connection), and
                # the threads of the idle server stay.
                self.assertGreater(int(header.group(1)), 0, text[:200])
                self.assertGreaterEqual(int(shown.group(1)), int(header.group(1)), top)
                if NO_CREATION_STACKS in raw["fields"].get("Comment", ""):
                    self.assertIn("[thread pprof-accept: creation stack not recorded]", top)
                    self.assertIn("creation stack not recorded]", raw["locations"])
                else:
                    self.assertIn("kv::http::", raw["locations"])

if __name__ == "__main__":
    unittest.main(verbosity=2)
