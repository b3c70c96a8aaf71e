"""The stacks of the profiles held against gdb's, which unwinds the same process from outside.

gdb attaches to the running server (`thread apply all bt`) while it is idle, so every thread sits
in the same place for gdb and for the profiler: the thread dump (threads?debug=2) must then list
the same threads with the same frames, the program's own frames named, the threads blocked in a
system call (sigwait, accept, the engine's wait) included. The outermost frames gdb shows, where
each thread began (the thread library's clone3 for every thread it started, _start for the main
thread), are the only roots a stack may have: each sample of a CPU profile taken under load, of
the heap, allocation, threads and thread-creation profiles must end in one of them, with nothing
above it and nothing cut short on the way. Every location carries a name a reader shows.

The test starts the server itself and attaches as the same user; it is skipped, saying why, only
where gdb is missing or the system refuses the attachment. It runs once per engine.
"""

import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402
from kvtest import pprof_get  # noqa: E402
from test_profile_truth import Load  # noqa: E402
from test_profiling import decode_profile  # noqa: E402

GDB_TIMEOUT = 180
PROFILE_SECONDS = 4
LOAD_SECONDS = 3.0
THREAD_HEADER = re.compile(r'^thread (\d+) "([^"]*)" \[')
GDB_THREAD = re.compile(r"^Thread \d+ \(.*\(LWP (\d+)\)")
GDB_FRAME = re.compile(r"^#\d+\s+(0x[0-9a-f]+) in (\S+)")
# A frame our dump prints: its name, then "\t<where> +0xOFF pc=0xPC"; or the bare address, then
# "\t<library>+0xOFFSET" when no symbol covers it.
OUR_PC = re.compile(r"pc=(0x[0-9a-f]+)$")


def gdb_stacks(pid):
    """{tid: [(pc, name)]} as gdb unwinds each thread, innermost first (callers' pcs are their
    return addresses, as gdb prints them)."""
    done = subprocess.run(
        ["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "set backtrace past-main on",
         "-ex", "set backtrace past-entry on", "-ex", "set print frame-info location-and-address",
         "-ex", "set print frame-arguments none", "-ex", "thread apply all bt"],
        capture_output=True, text=True, timeout=GDB_TIMEOUT, stdin=subprocess.DEVNULL)
    stacks, current = {}, None
    for line in done.stdout.splitlines():
        m = GDB_THREAD.match(line)
        if m:
            current = stacks.setdefault(int(m.group(1)), [])
            continue
        m = GDB_FRAME.match(line)
        if m and current is not None:
            current.append((int(m.group(1), 16), m.group(2)))
    return stacks, done.stdout + done.stderr


def our_stacks(dump):
    """{tid: [(pc, name)]} of the thread dump, innermost first, callers' pcs given back as return
    addresses (the dump shows call sites, one byte before)."""
    stacks, current, name = {}, None, None
    for line in dump.splitlines():
        m = THREAD_HEADER.match(line)
        if m:
            current = stacks.setdefault(int(m.group(1)), [])
            continue
        if current is None or not line:
            continue
        if not line.startswith("\t"):
            name = line
            continue
        m = OUR_PC.search(line)
        pc = int(m.group(1), 16) if m else int(name, 16)
        current.append((pc, name if m else line.strip()))
    for frames in stacks.values():
        leaf = frames[0][0] if frames else None
        frames[:] = [(pc if pc == leaf else pc + 1, n) for pc, n in frames]
    return stacks


def distinct_pcs(frames):
    """The frames' pcs, inlined frames (which share their pc) counted once."""
    out = []
    for pc, _ in frames:
        if not out or out[-1] != pc:
            out.append(pc)
    return out


def same_stack(mine, theirs):
    """Equal pcs, but for a leaf our signal found where the kernel had set a waiting system call
    back to be restarted after it: on the two-byte syscall instruction, where gdb shows the pc
    behind it."""
    a, b = distinct_pcs(mine), distinct_pcs(theirs)
    return len(a) == len(b) and a[1:] == b[1:] and (not a or a[0] in (b[0], b[0] - 2))


def without_tail_call_frames(pid, frames):
    """gdb's frames less those it makes up from debug information for a function that jumped to
    its callee (a tail call) and so has no frame on the stack: their pc follows a jmp, not a
    call. Those are gdb's own reconstruction, not something an unwinder of the stack can see."""
    kept = []
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for i, (pc, name) in enumerate(frames):
            if i > 0:
                try:
                    mem.seek(pc - 5)
                    before = mem.read(5)
                except OSError:
                    before = b""
                if before[:1] == b"\xe9" or before[3:4] == b"\xeb":
                    continue
            kept.append((pc, name))
    return kept


def program_ranges(pid, program):
    """The address ranges of the code of the object `program`, from /proc/PID/maps."""
    ranges = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and "x" in parts[1] and os.path.realpath(parts[5]) == program:
                low, high = (int(x, 16) for x in parts[0].split("-"))
                ranges.append((low, high))
    return ranges


class StacksAgainstGdb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("gdb"):
            raise unittest.SkipTest("gdb is not installed (scripts/install-deps test installs it)")
        kvtest.take_pprof_port_turn()
        cls.server = kvtest.start_own_profiling_server()
        cls.program = os.path.realpath(kvtest.binary())

    @classmethod
    def tearDownClass(cls):
        try:
            kvtest.end_shared_server(cls.server)
        finally:
            kvtest.give_back_pprof_port_turn()

    def snapshot(self):
        """(our stacks, gdb's stacks) of the idle server, taken one right after the other."""
        time.sleep(0.5)  # the answer before this one has left; every thread waits
        status, _, body = pprof_get("/debug/pprof/threads?debug=2")
        self.assertEqual(status, 200, body[:200])
        ours = our_stacks(body.decode())
        theirs, text = gdb_stacks(self.server.pid)
        if not theirs:
            if re.search(r"ptrace: Operation not permitted|Could not attach", text):
                raise unittest.SkipTest("the system does not let gdb attach: " + text[-300:])
            self.fail("gdb gave no stacks: " + text[-2000:])
        return ours, {tid: without_tail_call_frames(self.server.pid, frames)
                      for tid, frames in theirs.items()}

    def outermost_pcs(self):
        _, theirs = self.snapshot()
        return {frames[-1][0] for frames in theirs.values() if frames}

    def compare_dump_with_gdb(self):
        """(what differs between the dump and gdb's stacks, gdb's stacks)."""
        ours, theirs = self.snapshot()
        program = program_ranges(self.server.pid, self.program)
        # The thread that took the dump was busy with it then, and idle when gdb came.
        dumper = [tid for tid, frames in ours.items()
                  if any("CaptureAllThreadStacks" in n for _, n in frames)]
        self.assertEqual(len(dumper), 1, "the dump does not show the thread that took it")
        self.assertEqual(sorted(ours), sorted(theirs), "the dump's threads are not gdb's")
        differing = []
        for tid, frames in theirs.items():
            mine = ours[tid]
            if tid in dumper:
                continue
            if not same_stack(mine, frames):
                differing.append("thread %d:\n  gdb  %s\n  dump %s" % (
                    tid, [(hex(pc), n) for pc, n in frames], [(hex(pc), n) for pc, n in mine]))
                continue
            # The program's own frames are named, with the function gdb names there.
            names_at = {}
            for pc, n in mine:
                names_at.setdefault(pc, []).append(n)
            for pc, n in frames:
                if not any(low <= pc < high for low, high in program):
                    continue
                if not any(n in ours_name for ours_name in names_at.get(pc, [])):
                    differing.append("thread %d: gdb names %#x %s, the dump %r" % (
                        tid, pc, n, names_at.get(pc)))
        return differing, theirs

    def test_thread_dump_is_the_stacks_gdb_sees(self):
        # A thread the dump's own request still kept busy (the service's accept thread handing
        # the connection over) may have moved on by the time gdb looks: a few tries.
        for _ in range(3):
            differing, theirs = self.compare_dump_with_gdb()
            if not differing:
                break
        self.assertEqual(differing, [], "\n".join(differing))
        # Among them a thread blocked in sigwait, with the program's frames that wait there.
        waiting = [f for f in theirs.values() if any("sigwait" in n for _, n in f)]
        self.assertTrue(waiting, "no thread of the server waits in sigwait")

    def assert_roots(self, profile, roots, what, text_path=None, loader=()):
        """Every sample's outermost frame is one of `roots`, or, for a record of what was
        allocated before main, while the dynamic loader ran the libraries' initialisers, in the
        loader's code (`loader`), whose entry had called them: gdb never sees that frame."""
        p = decode_profile(profile)
        locations = p["location"]
        unnamed = [hex(l["address"]) for l in locations.values() if not l["lines"]]
        self.assertEqual(unnamed, [], "%s: locations without a name" % what)
        wrong = {}
        counted = 0
        for s in p["sample"]:
            if not s["locs"] or locations[s["locs"][-1]]["address"] == 0:
                continue  # a record whose stack is not known says so by its one location
            counted += 1
            root = locations[s["locs"][-1]]["address"] + 1
            if root not in roots and not any(low <= root < high for low, high in loader):
                wrong[hex(root)] = wrong.get(hex(root), 0) + s["values"][0]
        self.assertGreater(counted, 0, "%s: no samples" % what)
        example = ""
        if wrong and text_path:
            text = pprof_get(text_path)[2].decode()
            stray = min(wrong, key=lambda r: 0)
            example = next((r for r in text.split("\n\n") if r.split("\n")[0].endswith(
                " %#x" % (int(stray, 16) - 1))), "")
        self.assertEqual(wrong, {}, "%s: stacks rooted elsewhere than where a thread began (%s)\n%s" % (
            what, sorted(hex(r) for r in roots), example))

    def loader_path(self):
        """The program's interpreter, as its maps name it."""
        with open("/proc/%d/maps" % self.server.pid) as f:
            names = {line.split()[5] for line in f if len(line.split()) >= 6}
        return next(n for n in names if os.path.basename(n).startswith("ld-"))

    def test_cpu_profile_stacks_end_where_their_threads_began(self):
        roots = self.outermost_pcs()
        answer = {}
        recorder = threading.Thread(target=lambda: answer.update(
            got=pprof_get("/debug/pprof/profile?seconds=%d" % PROFILE_SECONDS)))
        recorder.start()
        time.sleep(0.3)
        load = Load(self.server.port, LOAD_SECONDS)
        time.sleep(LOAD_SECONDS)
        load.stop()
        recorder.join(PROFILE_SECONDS + 60)
        status, _, body = answer["got"]
        self.assertEqual(status, 200, body[:200])
        self.assert_roots(body, roots, "CPU profile")

    def test_heap_and_thread_profile_stacks_end_where_their_threads_began(self):
        load = Load(self.server.port, 1.0)
        time.sleep(1.0)
        load.stop()
        roots = self.outermost_pcs()
        loader = program_ranges(self.server.pid, os.path.realpath(self.loader_path()))
        self.assertTrue(loader, "no dynamic loader in the maps")
        for name in ("threads", "threadcreate", "allocs", "heap"):
            with self.subTest(name):
                status, _, body = pprof_get("/debug/pprof/" + name)
                self.assertEqual(status, 200, body[:200])
                p = decode_profile(body)
                if name != "threads" and not any(
                        p["location"][s["locs"][-1]]["address"] for s in p["sample"] if s["locs"]):
                    self.skipTest("heap and creation stacks are left out of this build (sanitizers)")
                self.assert_roots(body, roots, name, "/debug/pprof/%s?debug=1" % name,
                                  loader if name != "threads" else ())


if __name__ == "__main__":
    kvtest.run_in_own_network()
    unittest.main()
