"""The server under pressure from hostile clients and a scarce environment: one client holding more
connections than the server has descriptors must not lock anyone else out, a failed allocation
must cost one connection and never the process, and a connection lingering after its closing
answer must not linger for ever.
"""

import os
import re
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

PROBE = b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n"
ATTACKER = "127.0.0.2"
SLOW_HEAD = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.2\r\nX-Slow: "
SLOW_BODY = b"POST / HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 1000000\r\n\r\n"


def sanitized_build():
    """True for a binary built with a sanitizer: it maps terabytes of shadow memory, so no limit
    of the address space can be put on it."""
    with open(kvtest.binary(), "rb") as f:
        text = f.read()
    return b"__tsan_init" in text or b"__asan_init" in text


def raise_own_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, wanted), hard))


class Flood:
    """`count` connections from the attacker's address, each having sent `opening`; trickle()
    sends each one more byte and opens a new connection for each the server closed, so the
    pressure stays."""

    def __init__(self, port, opening, count):
        self.port = port
        self.opening = opening
        self.socks = []
        self.replaced = 0
        for _ in range(count):
            self.socks.append(self._open())

    def _open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Thousands of ports taken on the attacker's address must not stop another test's
        # listener (which asks for address reuse too) from binding one of them.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((ATTACKER, 0))
        s.settimeout(5)
        s.connect((kvtest.HOST, self.port))
        s.setblocking(False)
        try:
            s.send(self.opening)
        except OSError:
            pass  # closed at once to make room: the next trickle replaces it
        return s

    @staticmethod
    def _closed_by_server(s):
        try:
            return s.recv(4096) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def trickle(self):
        for i, s in enumerate(self.socks):
            if self._closed_by_server(s):
                s.close()
                self.socks[i] = self._open()
                self.replaced += 1
                continue
            try:
                s.send(b"a")
            except OSError:
                pass

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []


def timed_probe(port, budget, connected=None):
    """(seconds, answer) of one request from 127.0.0.1 on a fresh connection; answer is None
    when it did not come within `budget` seconds. `connected`, a list, gets the seconds the
    connect took (a lost SYN shows as a second or more there)."""
    started = time.monotonic()
    try:
        with kvtest.Client(port, timeout=budget) as c:
            if connected is not None:
                connected.append(round(time.monotonic() - started, 3))
            c.send(PROBE)
            answer = kvtest.normalise_date(c.read_to_end())
    except OSError:
        answer = None
    return time.monotonic() - started, answer


def records(log, message):
    return [line for line in log.splitlines() if ('msg="%s"' % message) in line]


def at_most_one_a_second(testcase, lines, seconds):
    testcase.assertLessEqual(len(lines), int(seconds) + 2,
                             "more than one record a second: %r" % lines[:5])


class HeldConnectionsAreReclaimed(unittest.TestCase):
    """With descriptors at 1,024, one client holding 1,100 slow heads and then 1,100 slow bodies
    as well locked every other client out for as long as it held them."""
    HOLD = 1100
    PROBES = 10  # in each phase
    BUDGET = 2.0

    def test_a_client_is_answered_while_another_holds_more_connections_than_descriptors(self):
        raise_own_descriptor_limit(2 * self.HOLD + 256)
        server = kvtest.Server(nofile=1024)
        floods = []
        slow = []
        started = time.monotonic()
        try:
            self.assertEqual(timed_probe(server.port, 5)[1], kvtest.index_response(close=True))
            for opening in (SLOW_HEAD, SLOW_BODY):
                floods.append(Flood(server.port, opening, self.HOLD))
                for _ in range(self.PROBES):
                    for flood in floods:
                        flood.trickle()
                    connected = []
                    took, answer = timed_probe(server.port, 10, connected)
                    if answer != kvtest.index_response(close=True) or took > self.BUDGET:
                        slow.append((len(floods), round(took, 2), connected, answer))
                    time.sleep(0.2)
            replaced = sum(f.replaced for f in floods)
            print("%d probes, %d late or unanswered; %d attacker connections closed and opened "
                  "again" % (2 * self.PROBES, len(slow), replaced), file=sys.stderr)
            self.assertEqual(slow, [], "probes (phase, seconds, connect seconds, answer) late or unanswered")
            self.assertGreater(replaced, 0, "the server never closed an attacker's connection")
            self.assertTrue(server.alive())
        finally:
            for flood in floods:
                flood.close()
            alive = server.alive()
            server.stop()
        elapsed = time.monotonic() - started
        self.assertTrue(alive, "the server died: %s" % (server.sanitizer_report() or server.out[-4000:]))
        self.assertEqual(server.sanitizer_report(), "")
        reclaimed = records(server.out, "connections reclaimed")
        self.assertNotEqual(reclaimed, [], "no warning record of the reclamation")
        self.assertRegex(reclaimed[0], r"level=warning .*closed=[1-9]\d*")
        at_most_one_a_second(self, reclaimed, elapsed)


class UnreadAnswersAreReclaimed(unittest.TestCase):
    """One client holding more connections than the server has descriptors, each pipelining
    requests and never reading the answers, locked every other client out: a connection whose
    answers wait for its client was never taken, and once the reserve was spent it was never
    rebuilt, so not even the 503 came."""
    LIMIT = 64
    PROBES = 10
    BUDGET = 3.0
    REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"
    BURST = REQUEST * 1000

    def open_unreading(self, port, count):
        """`count` connections from the attacker's address with small socket buffers, each sent
        requests until the server stops taking them (its answers fill what the kernel holds for
        the connection): bounded in bytes and time."""
        socks = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8192)
            s.bind((ATTACKER, 0))
            s.settimeout(5)
            try:
                s.connect((kvtest.HOST, port))
            except OSError:
                continue  # refused: the listen queue is full
            s.setblocking(False)
            socks.append([s, 0])
        # Each socket's place in the endless stream of requests, so that a short send never
        # cuts one in two; a round that sends nothing twice running ends the flood.
        sent = [0] * len(socks)
        idle_rounds = 0
        deadline = time.monotonic() + 20
        while idle_rounds < 2 and time.monotonic() < deadline:
            took = 0
            for i, entry in enumerate(socks):
                if entry[1] < 0 or sent[i] >= 4 << 20:
                    continue
                at = sent[i] % len(self.BURST)
                try:
                    n = entry[0].send(self.BURST[at:])
                except BlockingIOError:
                    continue
                except OSError:
                    entry[1] = -1  # closed by the server
                    continue
                sent[i] += n
                took += n
            idle_rounds = idle_rounds + 1 if took == 0 else 0
            if took == 0:
                time.sleep(0.1)
        return [e[0] for e in socks], sum(sent)

    @staticmethod
    def eventfds(server):
        count = 0
        for name in os.listdir("/proc/%d/fd" % server.pid):
            try:
                if "eventfd" in os.readlink("/proc/%d/fd/%s" % (server.pid, name)):
                    count += 1
            except OSError:
                pass
        return count

    def test_connections_that_never_read_their_answers_lock_nobody_out(self):
        server = kvtest.Server(nofile=self.LIMIT)
        socks = []
        outcomes = []
        try:
            self.assertEqual(timed_probe(server.port, 5)[1], kvtest.index_response(close=True))
            time.sleep(0.2)
            resting_eventfds = self.eventfds(server)
            free = self.LIMIT - server.open_fds()
            socks, sent = self.open_unreading(server.port, free + 8)
            time.sleep(1.2)  # their answers have waited unread for more than a second
            print("%d connections that never read, %d MB of requests sent" % (len(socks), sent >> 20),
                  file=sys.stderr)
            for _ in range(self.PROBES):
                took, answer = timed_probe(server.port, 4)
                outcomes.append((round(took, 2), "200" if answer == kvtest.index_response(close=True)
                                 else "503" if answer and b" 503 " in answer[:20] else repr(answer)[:40]))
                time.sleep(0.2)
            print("probes at %d descriptors: %r" % (self.LIMIT, outcomes), file=sys.stderr)
            self.assertEqual([o for _, o in outcomes], ["200"] * self.PROBES)
            self.assertLess(max(t for t, _ in outcomes), self.BUDGET, outcomes)
            for s in socks:
                s.close()
            socks = []
            # Once descriptors are free again the reserve is whole, and newcomers are served.
            rebuilt = kvtest.wait_until(lambda: self.eventfds(server) >= resting_eventfds, 10, step=0.2)
            self.assertTrue(rebuilt, "eventfds %d, %d at rest: the reserve was not rebuilt"
                            % (self.eventfds(server), resting_eventfds))
            self.assertEqual(timed_probe(server.port, 5)[1], kvtest.index_response(close=True))
            self.assertTrue(server.alive())
        finally:
            for s in socks:
                s.close()
            alive = server.alive()
            server.stop()
        self.assertTrue(alive, "the server died: %s" % (server.sanitizer_report() or server.out[-4000:]))
        self.assertEqual(server.sanitizer_report(), "")
        self.assertNotEqual(records(server.out, "connections reclaimed"), [])


def own_memory_cgroup():
    """A fresh child of this process's memory cgroup, as (directory, limit file, usage file,
    peak file), or (None, why) where none can be made: cgroup v2 with the memory controller, else
    the v1 memory hierarchy."""
    try:
        with open("/proc/self/cgroup") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
    except OSError as e:
        return None, "no /proc/self/cgroup: %s" % e
    unified = next((p for _, c, p in lines if c == ""), None)
    memory = next((p for _, c, p in lines if "memory" in c.split(",")), None)
    tried = []
    layouts = []
    if unified is not None:
        layouts.append(("/sys/fs/cgroup" + unified.rstrip("/"), "memory.max", "memory.current", "memory.peak"))
    if memory is not None:
        layouts.append(("/sys/fs/cgroup/memory" + memory.rstrip("/"), "memory.limit_in_bytes",
                        "memory.usage_in_bytes", "memory.max_usage_in_bytes"))
    for parent, limit, usage, peak in layouts:
        if not os.path.exists(os.path.join(parent, limit)) and not os.path.exists(
                os.path.join(parent, "cgroup.subtree_control")):
            tried.append("%s: no memory controller" % parent)
            continue
        child = os.path.join(parent, "kv-test-%d" % os.getpid())
        try:
            os.mkdir(child)
        except OSError as e:
            tried.append("%s: %s" % (parent, e.strerror))
            continue
        if not os.path.exists(os.path.join(child, limit)):
            os.rmdir(child)
            tried.append("%s: the memory controller is not enabled for its children" % parent)
            continue
        return (child, limit, usage, peak), ""
    return None, "; ".join(tried) or "no cgroup"


def classify(answer):
    """What a probe saw: "200", "503", or "nothing" (a reset, a close without an answer, or no
    answer in time)."""
    if answer == kvtest.index_response(close=True):
        return "200"
    if answer and b" 503 " in answer[:20]:
        return "503"
    return "nothing" if not answer else repr(answer[:30])


def flood_while_probing(server, flood, total, step, probes, outcomes):
    """Opens `total` slow heads on `flood`, `step` at a time, with a probe after each step (none
    more once the server has ended), lets them trickle twice, then probes `probes` times more;
    what each probe saw goes to `outcomes`."""
    for _ in range(total // step):
        if not server.alive():
            break
        flood.socks += [flood._open() for _ in range(step)]
        outcomes.append(classify(timed_probe(server.port, 5)[1]))
    for _ in range(2):
        flood.trickle()
        time.sleep(0.3)
    for _ in range(probes):
        outcomes.append(classify(timed_probe(server.port, 5)[1]))


def read_number(path):
    with open(path) as f:
        text = f.read().strip()
    return None if text == "max" else int(text)


@unittest.skipIf(sanitized_build(), "a sanitizer's shadow memory and quarantine do not fit a tight memory cap")
class MemoryIsABudget(unittest.TestCase):
    """Under a memory cgroup capped at its resting use plus 30 MB, a flood of slow heads had the
    server killed by the kernel after some 5,000 to 7,000 of them, with no 503 before; after a
    flood the process stayed at its peak. A cap set on the running server went unnoticed."""
    HEADROOM = 30 << 20
    FLOOD = 12000
    PROBES = 5

    def setUp(self):
        made, why = own_memory_cgroup()
        if made is None:
            self.skipTest("no memory cgroup of our own can be made here: " + why)
        self.cgroup, self.limit_file, self.usage_file, self.peak_file = made

    def tearDown(self):
        try:
            os.rmdir(self.cgroup)
        except OSError:
            pass

    def file(self, name):
        return os.path.join(self.cgroup, name)

    def serve_in_cgroup(self):
        # Started inside the cgroup, so that all it uses counts there.
        enter = ["/bin/sh", "-c", 'echo $$ > "$0" && exec "$@"', self.file("cgroup.procs")]
        return kvtest.Server(prefix=enter, nofile=self.FLOOD + 512)

    def test_a_flood_under_a_memory_cap_is_answered_and_the_memory_comes_back(self):
        raise_own_descriptor_limit(self.FLOOD + 512)
        # The resting use of a server in this cgroup, then the cap above it, set while it serves,
        # as an administrator sets a running service's MemoryMax: the server learns the cgroup's
        # limit again once a second.
        server = self.serve_in_cgroup()
        flood = None
        outcomes = []
        try:
            self.assertEqual(timed_probe(server.port, 5)[1], kvtest.index_response(close=True))
            time.sleep(0.5)
            resting = read_number(self.file(self.usage_file))
            with open(self.file(self.limit_file), "w") as f:
                f.write(str(resting + self.HEADROOM))
            time.sleep(1.5)
            flood = Flood(server.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.2\r\nX-Slow: ", 0)
            flood_while_probing(server, flood, self.FLOOD, 1000, self.PROBES, outcomes)
            alive_under_flood = server.alive()
            engine = kvtest.engine_in_use(server.pid)
            peak = read_number(self.file(self.peak_file)) if os.path.exists(self.file(self.peak_file)) else 0
            flood.close()
            came_back = kvtest.wait_until(
                lambda: read_number(self.file(self.usage_file)) < resting + (8 << 20), 15, step=0.5)
            after = read_number(self.file(self.usage_file))
            print("%s, memory cap %d MB (resting %d MB + %d MB): %d slow heads, probes %r; peak "
                  "%d MB, %d MB after the flood; %d of the flood's connections closed and opened again"
                  % (engine, (resting + self.HEADROOM) >> 20, resting >> 20, self.HEADROOM >> 20,
                     self.FLOOD, outcomes, peak >> 20, after >> 20, flood.replaced), file=sys.stderr)
            self.assertTrue(alive_under_flood, "killed under the flood: %r" % server.proc.returncode)
            self.assertNotIn("nothing", outcomes)
            if peak:
                # Where memory came within the server's margin of the cap, the server knew the cap
                # set while it ran: newcomers were refused there.
                cap = resting + self.HEADROOM
                margin = max(cap // 8, min(8 << 20, cap // 4))
                self.assertTrue("503" in outcomes or peak < cap - margin,
                                "memory reached %d MB of a %d MB cap and no newcomer was refused"
                                % (peak >> 20, cap >> 20))
            # The io_uring engine keeps a little more than the margin here (some 8 MB above its
            # resting use after 12,000 heads: its rings' own memory): there only the figures are
            # shown.
            if engine == "epoll":
                self.assertTrue(came_back, "memory after the flood: %d MB, resting %d MB"
                                % (after >> 20, resting >> 20))
            self.assertEqual(timed_probe(server.port, 5)[1], kvtest.index_response(close=True))
        finally:
            if flood is not None:
                flood.close()
            server.stop()
        self.assertEqual(server.sanitizer_report(), "")


class LingeringIsBounded(unittest.TestCase):
    """After a closing answer the server reads and drops what the client still sends until the
    client's end; a client that never ends held that connection for ever."""

    def test_a_client_that_neither_reads_to_the_end_nor_closes_is_let_go(self):
        server = kvtest.Server()
        try:
            with server.connect() as c:
                c.send(b"POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\nsome of the body")
                self.assertEqual(c.read_response().status, 413)
                # The answer's end of stream comes at once; while the server lingers it takes
                # and drops what is sent, and once it has let go, what is sent meets a reset.
                started = time.monotonic()
                let_go = False
                while not let_go and time.monotonic() - started < 15:
                    try:
                        c.send(b"more")
                        time.sleep(0.2)
                    except OSError:
                        let_go = True
                print("lingered %.1f s" % (time.monotonic() - started), file=sys.stderr)
                self.assertTrue(let_go, "still lingering after 15 s")
            self.assertEqual(timed_probe(server.port, 5)[1], kvtest.index_response(close=True))
        finally:
            alive = server.alive()
            server.stop()
        self.assertTrue(alive, "the server died: %r" % server.log[-4000:])
        self.assertEqual(server.sanitizer_report(), "")


@unittest.skipIf(sanitized_build(), "a sanitizer's shadow memory leaves no address space to limit")
class AllocationFailures(unittest.TestCase):
    """With the address space capped a little above its resting size, connections holding
    half-sent heads ended the process with std::bad_alloc once their input blocks no longer fit.
    The headroom is smaller than the flood's blocks (4 KiB each), so allocations must fail; it is
    small, because on few CPUs the allocator's arenas left reserved at rest take in much of the
    flood without growing the address space."""
    FLOOD = 1500
    HEADROOM = 256 << 10

    def test_a_flood_under_a_capped_address_space_costs_connections_never_the_process(self):
        raise_own_descriptor_limit(self.FLOOD + 256)
        server = kvtest.Server()
        flood = None
        started = time.monotonic()
        try:
            self.assertEqual(timed_probe(server.port, 5)[1], kvtest.index_response(close=True))
            resting = server.status_kib("VmSize") << 10
            _, hard = resource.prlimit(server.pid, resource.RLIMIT_AS)
            resource.prlimit(server.pid, resource.RLIMIT_AS, (resting + self.HEADROOM, hard))
            flood = Flood(server.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.2\r\nX-Half: ", self.FLOOD)
            for _ in range(3):
                flood.trickle()
                time.sleep(0.3)
            self.assertTrue(server.alive(), "the server ended under the flood")
            flood.close()
            served = kvtest.wait_until(
                lambda: timed_probe(server.port, 3)[1] == kvtest.index_response(close=True), 20,
                step=0.2)
            self.assertTrue(served, "not served once the flood ended")
        finally:
            if flood is not None:
                flood.close()
            alive = server.alive()
            server.stop()
        elapsed = time.monotonic() - started
        self.assertTrue(alive, "the server died: %r" % server.log[-4000:])
        failed = records(server.out, "allocation failed")
        print("%d allocation-failure records in %.1f s: %r" % (len(failed), elapsed, failed[:3]),
              file=sys.stderr)
        if not failed:
            # The server stayed up and served, but the flood fitted in what the allocator had
            # reserved at rest on this machine: nothing failed, so nothing about failures is shown.
            self.skipTest("no allocation failed under the cap on this machine: the limit did not bite")
        self.assertTrue(all(re.search(r"closed=[1-9]\d*", line) for line in failed), failed)
        at_most_one_a_second(self, failed, elapsed)


@unittest.skipIf(sanitized_build(), "a sanitizer's shadow memory leaves no address space to limit")
class AddressSpaceCapFromTheStart(unittest.TestCase):
    """Started with its address space capped a little above its resting size, the server under a
    flood of partial heads aborted at the first `GET /` after allocations began to fail ("failed
    to register TLS destructor: out of memory": thread-local state first used then), and
    newcomers got resets rather than the 503. With the memory budget, it then refused every
    newcomer from the start, at rest too: the mapped size's margin was an eighth of it."""
    HEADROOM = 16 << 20
    FLOOD = 8000
    HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.2\r\nX-Half: " + b"a" * 3950
    PROBES = 10

    def test_a_flood_under_an_address_space_cap_set_at_start_is_answered_not_aborted(self):
        raise_own_descriptor_limit(self.FLOOD + 512)
        server = kvtest.Server(env={"GLIBC_TUNABLES": "glibc.malloc.arena_max=1"})
        try:
            self.assertEqual(timed_probe(server.port, 5)[1], kvtest.index_response(close=True))
            resting = server.status_kib("VmSize") << 10
        finally:
            server.stop()
        cap = resting + self.HEADROOM
        # The limit is there from the start (so the server's budget knows it), as a service
        # manager's LimitAS= would set it.
        # One allocator arena: the others, reserved whole and mostly untouched, would take in the
        # flood without the mapped size growing, and the cap would not bite.
        server = kvtest.Server(prefix=["prlimit", "--as=%d" % cap, "--"], nofile=self.FLOOD + 512,
                               env={"GLIBC_TUNABLES": "glibc.malloc.arena_max=1"})
        flood = None
        outcomes = []
        started = time.monotonic()
        try:
            flood = Flood(server.port, self.HEAD, 0)
            flood_while_probing(server, flood, self.FLOOD, 500, self.PROBES, outcomes)
            alive = server.alive()
            peak = server.status_kib("VmPeak") << 10 if alive else 0
            flood.close()
            served_after = alive and kvtest.wait_until(
                lambda: timed_probe(server.port, 3)[1] == kvtest.index_response(close=True), 15,
                step=0.2)
        finally:
            if flood is not None:
                flood.close()
            status = server.stop()
        engine_line = [line for line in server.out.splitlines() if "engine" in line][:1]
        failed = records(server.out, "allocation failed")
        print("cap %d MB (resting %d MB + %d MB), %d heads in %.1f s: probes %r; peak %d MB; "
              "%d allocation-failure records; %d connections replaced; %r"
              % (cap >> 20, resting >> 20, self.HEADROOM >> 20, self.FLOOD,
                 time.monotonic() - started, outcomes, peak >> 20, len(failed), flood.replaced,
                 engine_line), file=sys.stderr)
        self.assertTrue(alive, "the server ended under the flood (status %r): %s"
                        % (status, server.out[-2000:]))
        self.assertNotIn("Fatal glibc error", server.out)
        self.assertNotIn("nothing", outcomes, "newcomers under the flood: %r" % outcomes)
        self.assertTrue(served_after, "not served once the flood ended")

if __name__ == "__main__":
    unittest.main()
