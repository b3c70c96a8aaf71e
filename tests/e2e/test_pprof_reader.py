"""An independent pprof reader accepts every profile of the profiling service: npm's pprof-format,
run by node through tests/pprof-reader/check-profile.cjs, decodes the CPU, heap, allocs, threads,
threadcreate, block and mutex profiles of a running server and checks what a viewer relies on
(the string table, ids, sample types, every location and function reference resolving). Here the
summary it prints is held to the conventions viewers follow for each kind of profile, and the
reader is shown to refuse profiles broken in the ways a faulty encoder would break them.

scripts/install-deps test installs node and pprof-format; without them the module fails. Like
the other profiling tests, the script runs in a network of its own where it can (see kvtest) and
takes turns at port 6060 elsewhere.
"""

import gzip
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

NODE = kvtest.node()
CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "pprof-reader",
                       "check-profile.cjs")
URL = "http://%s:%d/debug/pprof/" % (kvtest.HOST, kvtest.PPROF_PORT)
READER_TIMEOUT = 120
NO_CREATION_STACKS = "creation stacks are not recorded in this build"
HEAP_TYPES = ["alloc_objects/count", "alloc_space/bytes", "inuse_objects/count", "inuse_space/bytes"]
CONTENTION_TYPES = ["contentions/count", "delay/nanoseconds"]


def setUpModule():
    kvtest.set_up_reader_module()


def tearDownModule():
    kvtest.give_back_pprof_port_turn()


def read_profiles(*sources):
    """(exit status, one summary per source that was accepted, stderr) of the reader."""
    done = subprocess.run([NODE, CHECKER] + list(sources), capture_output=True, text=True,
                          timeout=READER_TIMEOUT)
    if done.returncode == 2:
        raise AssertionError("the reader could not run: %s" % done.stderr)
    summaries = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    return done.returncode, summaries, done.stderr


# --- protobuf pieces, for profiles broken on purpose ---

def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def number_field(number, value):
    return varint(number << 3) + varint(value)


def bytes_field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def sample(location_ids, values):
    return bytes_field(2, bytes_field(1, b"".join(map(varint, location_ids)))
                       + bytes_field(2, b"".join(map(varint, values))))


class PprofReaderReadsTheProfiles(kvtest.OwnProfilingServerCase):
    def read_accepted(self, *sources):
        status, summaries, errors = read_profiles(*sources)
        self.assertEqual((status, errors), (0, ""), "the reader refused a profile")
        self.assertEqual([s["source"] for s in summaries], list(sources))
        return summaries

    def assert_every_location_named(self, summary):
        """Every location carries a line with a function, as readers show locations: one that no
        symbol covers is named by its place, library+0xoffset."""
        self.assertEqual(summary["namedLocations"], summary["locations"], summary["source"])

    def assert_binary_mapping_has_functions(self, summary):
        """The executable's mapping says the profile carries its function names, so a viewer
        looks for no binary to symbolize it."""
        ours = [m for m in summary["mappings"] if m["file"] == os.path.realpath(kvtest.binary())]
        self.assertEqual(len(ours), 1, summary["mappings"])
        self.assertTrue(ours[0]["hasFunctions"], ours[0])
        self.assertTrue(ours[0]["buildId"], ours[0])

    def test_cpu_profile_of_a_loaded_server(self):
        load = kvtest.MainServiceLoad(self.server.port, connections=4, seconds=60)
        try:
            (cpu,) = self.read_accepted(URL + "profile?seconds=2")
        finally:
            stopped = load.stop()
        self.assertTrue(stopped, "main-service clients hung")
        self.assertEqual(load.failures, [])

        self.assertEqual(cpu["sampleTypes"], ["samples/count", "cpu/nanoseconds"])
        self.assertEqual((cpu["periodType"], cpu["period"]), ("cpu/nanoseconds", 10_000_000))
        self.assertGreater(cpu["timeNanos"], 0)
        self.assertGreaterEqual(cpu["durationNanos"], 1_900_000_000)
        self.assertGreater(cpu["samples"], 0, "no samples while the main service was loaded")
        self.assertEqual(cpu["totals"][1], cpu["totals"][0] * cpu["period"])
        self.assertTrue(any("kv::http::" in n for n in cpu["functionNames"]), cpu["functionNames"])
        self.assert_binary_mapping_has_functions(cpu)
        self.assert_every_location_named(cpu)

    def test_heap_allocs_and_a_heap_delta(self):
        heap, allocs, delta = self.read_accepted(URL + "heap", URL + "allocs",
                                                 URL + "heap?seconds=1")
        for summary, shown in ((heap, "inuse_space/bytes"), (allocs, "alloc_space/bytes"),
                               (delta, "inuse_space/bytes")):
            with self.subTest(summary["source"]):
                self.assertEqual(summary["sampleTypes"], HEAP_TYPES)
                self.assertEqual(summary["periodType"], "space/bytes")
                self.assertGreater(summary["period"], 0)
                self.assertEqual(summary["shownType"], shown)
                # Sanitizer builds link no heap hooks: their heap profiles hold no samples, and a
                # mapping without locations claims no names.
                if summary["locations"]:
                    self.assert_binary_mapping_has_functions(summary)
                self.assert_every_location_named(summary)
        self.assertGreaterEqual(delta["durationNanos"], 900_000_000)

    def text_total(self, name):
        status, _, text = kvtest.pprof_get("/debug/pprof/%s?debug=1" % name)
        self.assertEqual(status, 200, text[:200])
        header = re.search(r"(?m)^%s profile: total (\d+)$" % name, text.decode())
        self.assertIsNotNone(header, text[:200])
        return int(header.group(1))

    def read_between_equal_totals(self, name):
        """The profile as the reader sees it, read between two text forms of equal totals. The
        profiling service's idle threads leave on their own after a while, so a thread counted
        by one read may be gone by the next; the bracket is retried until none left meanwhile."""
        for _ in range(10):
            before = self.text_total(name)
            (summary,) = self.read_accepted(URL + name)
            if self.text_total(name) == before:
                return before, summary
        self.fail("the %s total never held still over one read" % name)

    def test_thread_profiles(self):
        # Both name the main service's threads by the engine's functions: the stacks they run
        # now, and the stacks that started them. Sanitizer builds link no creation hook and list
        # the live threads instead, each under a function saying that its creation stack is not
        # recorded. Either way the reader counts every record the text form counts.
        for name in ("threads", "threadcreate"):
            with self.subTest(name):
                total, summary = self.read_between_equal_totals(name)
                self.assertEqual(summary["sampleTypes"], [name + "/count"])
                self.assertGreater(total, 0)
                # The reader's own connection may be served by a thread started for it.
                self.assertIn(summary["totals"][0], (total, total + 1))
                names = summary["functionNames"]
                if any(NO_CREATION_STACKS in c for c in summary["comments"]):
                    self.assertIn("[thread pprof-accept: creation stack not recorded]", names)
                else:
                    self.assertTrue(any("kv::http::" in n for n in names), names)

    def test_contention_profiles_are_valid_when_empty(self):
        for summary in self.read_accepted(URL + "block", URL + "mutex"):
            with self.subTest(summary["source"]):
                self.assertEqual(summary["sampleTypes"], CONTENTION_TYPES)
                self.assertEqual(summary["shownType"], "delay/nanoseconds")

    def test_the_reader_refuses_broken_profiles(self):
        """A served heap profile, broken as a faulty encoder would break it: each is refused with
        the fault named, while the profile as served passes."""
        status, _, served = kvtest.pprof_get("/debug/pprof/heap")
        self.assertEqual(status, 200, served[:200])
        raw = gzip.decompress(served)
        broken = [
            ("as served", served, None),
            ("empty", b"", "empty input"),
            ("gzip cut short", served[:-8], "unexpected end of file"),
            ("a field cut short", raw + bytes_field(6, b"abc")[:-2], "runs 2 bytes past its end"),
            ("string_table[0] not empty", bytes_field(6, b"x") + raw, 'string_table[0] is "x"'),
            ("a sample's location missing", raw + sample([987654], [1, 1, 1, 1]),
             "no location 987654"),
            ("a sample with one value for four types", raw + sample([], [1]),
             "has 1 values for 4 sample types"),
            ("a location's function missing",
             raw + bytes_field(4, number_field(1, 987653) + bytes_field(4, number_field(1, 987652))),
             "location 987653: no function 987652"),
            ("a function name outside the string table",
             raw + bytes_field(5, number_field(1, 987651) + number_field(2, 1 << 30)),
             "function 987651 name: string index %d outside" % (1 << 30)),
            ("a function id used twice",
             raw + bytes_field(5, number_field(1, 987650)) * 2, "function id 987650 is used twice"),
            ("a location with id 0", raw + bytes_field(4, number_field(3, 4096)),
             "has id 0"),
        ]
        for name, data, fault in broken:
            with self.subTest(name):
                path = os.path.join(self.scratch.name, re.sub(r"\W+", "-", name) + ".pb")
                with open(path, "wb") as f:
                    f.write(data)
                status, summaries, errors = read_profiles(path)
                if fault is None:
                    self.assertEqual((status, errors, len(summaries)), (0, "", 1))
                else:
                    self.assertEqual((status, summaries), (1, []), errors)
                    self.assertIn(fault, errors)


if __name__ == "__main__":
    kvtest.run_in_own_network()
    unittest.main(verbosity=2)
