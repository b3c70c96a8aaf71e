"""Shared helpers for the end-to-end tests of the built binary: start it on a free loopback port
(optionally with the profiling service or a lowered descriptor limit), or run it to its exit, look
at its process in /proc, and talk raw HTTP/1.1 to it with exact expectations for every answer.

Only processes started here are ever ended, by their own handle. Every wait is bounded.
"""

import email.utils
import fcntl
import http.client
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST = "127.0.0.1"
START_TIMEOUT = 15.0
READ_TIMEOUT = 10.0
PPROF_PORT = 6060
PORT_LOCK = "/tmp/kestrel-vitrine-6060.lock"

IMF_FIXDATE = re.compile(
    rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    rb"\d{4} \d{2}:\d{2}:\d{2} GMT")
DATE_LINE = re.compile(rb"Date: " + IMF_FIXDATE.pattern)
PLAIN = "text/plain; charset=utf-8"


def binary():
    path = os.environ.get("KV_BINARY")
    if not path:
        raise RuntimeError("KV_BINARY must name the built kestrel-vitrine binary")
    return path


def child_env(extra=None):
    """This environment without EXPOSE_PORT (it would override --port), plus `extra` (a value of
    None takes a variable out)."""
    env = {k: v for k, v in os.environ.items() if k != "EXPOSE_PORT"}
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_to_exit(args, env=None, timeout=START_TIMEOUT):
    """Runs the binary to its end; returns (status, stdout, stderr) with the output as text."""
    done = subprocess.run([binary()] + args, env=child_env(env), capture_output=True,
                          timeout=timeout, check=False)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode(
        "utf-8", "replace")


def free_port():
    """A port the system just handed out on loopback; free again once this returns."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def accepts(port, timeout=0.5):
    try:
        with socket.create_connection((HOST, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_until(predicate, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def log_fields(line):
    """The items of one key=value log line: bare values, or quoted ones with escapes."""
    items = {}
    for match in re.finditer(r'(\S+?)=("(?:[^"\\]|\\.)*"|\S*)', line):
        value = match.group(2)
        if value.startswith('"'):
            value = value[1:-1].encode().decode("unicode_escape")
        items[match.group(1)] = value
    return items


def log_records(text, msg=None):
    """The key=value records of a log, each as a dict; only those whose message is `msg` when
    given."""
    records = (log_fields(line) for line in text.splitlines() if line)
    return [r for r in records if r and (msg is None or r.get("msg") == msg)]


def index_body():
    """The index page's body: its copyright line names the current local year (that of the
    server too, unless its TZ differs)."""
    return ('<div class="copyright">&copy; %d</div>' % time.localtime().tm_year).encode()


def index_response(head=False, close=False):
    """The exact bytes of the index page's answer, with the Date line as "Date: *"."""
    body = index_body()
    return (b"HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html\r\nContent-Length: %d\r\n%s\r\n%s"
            % (len(body), b"Connection: close\r\n" if close else b"", b"" if head else body))


def not_found_response(method, path, close=False):
    body = b"Cannot " + method + b" " + path
    return (b"HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Content-Length: %d\r\n%s\r\n%s" % (len(body), b"Connection: close\r\n" if close else b"",
                                                 body))


def check_date(testcase, value):
    """The Date value is an IMF-fixdate within a few seconds of now, its weekday that of its day
    (normalise_date only checks the form)."""
    raw = value.encode("latin-1") if isinstance(value, str) else value
    testcase.assertRegex(raw, b"^" + IMF_FIXDATE.pattern + b"$")
    stamp = email.utils.parsedate_to_datetime(raw.decode())
    testcase.assertEqual(email.utils.format_datetime(stamp, usegmt=True), raw.decode(),
                         "weekday and date agree")
    testcase.assertLess(abs(stamp.timestamp() - time.time()), 5.0)


def normalise_date(raw):
    """The response bytes with its one Date value replaced by "*" (None when it has no sound one)."""
    text, count = DATE_LINE.subn(b"Date: *", raw, count=1)
    return text if count == 1 else None


class Response:
    def __init__(self, raw_head, body):
        self.raw_head = raw_head
        self.body = body
        lines = raw_head[:-4].split(b"\r\n")
        self.status_line = lines[0]
        parts = lines[0].split(b" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(b": ")
            self.headers.append((name.decode("latin-1"), value.decode("latin-1")))

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    @property
    def raw(self):
        return self.raw_head + self.body

    @property
    def normalised(self):
        return normalise_date(self.raw)

    def __repr__(self):
        return "Response(%r)" % self.raw


def parse_response(data, head_request=False, at=0):
    """The first whole answer in data[at:] and the offset just past it, or (None, at)."""
    end = data.find(b"\r\n\r\n", at)
    if end < 0:
        return None, at
    response = Response(data[at:end + 4], b"")
    length = response.header("Content-Length")
    bodiless = head_request or response.status < 200 or response.status in (204, 304)
    size = 0 if bodiless or length is None else int(length)
    if len(data) < end + 4 + size:
        return None, at
    response.body = data[end + 4:end + 4 + size]
    return response, end + 4 + size


def split_responses(data, head_requests=()):
    """Splits a byte stream of answers into Responses and the unparsed rest. `head_requests` holds
    the indexes of answers to HEAD requests (no body despite their Content-Length)."""
    out = []
    at = 0
    while True:
        response, at = parse_response(data, len(out) in head_requests, at)
        if response is None:
            return out, data[at:]
        out.append(response)


class Client:
    """One raw client connection with its own receive buffer, so that pipelined answers can be
    read one by one."""

    def __init__(self, port, timeout=READ_TIMEOUT, nodelay=False):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        if nodelay:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.timeout = timeout

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def reset(self):
        """Closes with a reset (SO_LINGER with a zero time-out) instead of a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(262144)
        if not chunk:
            raise ConnectionError("closed by the server; unread bytes %r" % self.buffer[:400])
        self.buffer += chunk

    def read_exact(self, count):
        """The next `count` bytes, whatever they are (an interim answer, say, that
        read_response would take for the final one)."""
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_response(self, head_request=False):
        while True:
            response, used = parse_response(self.buffer, head_request)
            if response is not None:
                self.buffer = self.buffer[used:]
                return response
            self._fill()

    def read_to_end(self, limit=64 << 20):
        """Everything the server sends until it closes the connection (a reset counts as a close
        once the bytes before it have been read)."""
        self.sock.settimeout(self.timeout)
        data, self.buffer = self.buffer, b""
        while len(data) < limit:
            try:
                chunk = self.sock.recv(262144)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        return data

    def closed_by_server(self, wait=READ_TIMEOUT):
        """True when the server closes the connection (a FIN or a reset) within `wait` seconds
        with nothing more to read."""
        self.sock.settimeout(wait)
        try:
            return self.buffer == b"" and self.sock.recv(1) == b""
        except ConnectionResetError:
            return self.buffer == b""
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(self.timeout)

    def still_open(self, wait=0.3):
        """True when the server neither closed the connection nor sent anything unasked."""
        self.sock.settimeout(wait)
        try:
            self.sock.recv(1, socket.MSG_PEEK)
            return False
        except ConnectionResetError:
            return False
        except socket.timeout:
            return self.buffer == b""
        finally:
            self.sock.settimeout(self.timeout)


def first_answers(clients, seconds):
    """Waits on all clients at once, for at most `seconds` in all; returns, for each, its first
    whole answer or None when none came in time (or the server closed without one)."""
    import selectors
    sel = selectors.DefaultSelector()
    answers = {}
    for c in clients:
        response, used = parse_response(c.buffer)
        if response is not None:
            c.buffer = c.buffer[used:]
            answers[c] = response
        else:
            sel.register(c.sock, selectors.EVENT_READ, c)
    deadline = time.monotonic() + seconds
    while len(answers) < len(clients) and time.monotonic() < deadline:
        for key, _ in sel.select(max(0.0, min(0.1, deadline - time.monotonic()))):
            c = key.data
            try:
                chunk = c.sock.recv(65536)
            except (BlockingIOError, InterruptedError, socket.timeout):
                continue
            except ConnectionError:
                chunk = b""
            if not chunk:
                sel.unregister(c.sock)
                answers[c] = None
                continue
            c.buffer += chunk
            response, used = parse_response(c.buffer)
            if response is not None:
                c.buffer = c.buffer[used:]
                answers[c] = response
                sel.unregister(c.sock)
    sel.close()
    return [answers.get(c) for c in clients]


def exchange(port, data, timeout=READ_TIMEOUT):
    """Sends `data` on a fresh connection, then reads until the server closes it."""
    with Client(port, timeout=timeout) as c:
        c.send(data)
        return c.read_to_end()


_engine_refusal = None  # why a forced io_uring is not what the server serves on, once known


def engine_in_use(pid):
    """The engine a serving process moves its bytes with, read from its descriptors: an io_uring
    instance shows as an "anon_inode:[io_uring]" link in /proc/PID/fd, an epoll instance as
    "anon_inode:[eventpoll]"; None while it holds neither."""
    links = []
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            links.append(os.readlink("/proc/%d/fd/%s" % (pid, name)))
        except OSError:
            pass
    if any("[io_uring]" in link for link in links):
        return "io_uring"
    return "epoll" if any("[eventpoll]" in link for link in links) else None


def uring_refusal():
    """"" where the server serves on io_uring when asked for it; else why not, as its warning
    record says (the kernel refuses io_uring_setup). Asked once per process."""
    global _engine_refusal
    for _ in range(5 if _engine_refusal is None else 0):  # again when the port was taken
        port = free_port()
        proc = subprocess.Popen([binary(), "--address=" + HOST, "--port=%d" % port],
                                env=child_env({"KESTREL_VITRINE_ENGINE": "io_uring"}),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: accepts(port) or proc.poll() is not None, START_TIMEOUT)
            engine = engine_in_use(proc.pid) if proc.poll() is None else None
        finally:
            proc.kill()
            out, _ = proc.communicate(timeout=START_TIMEOUT)
        if engine is None:
            continue
        warning = [line for line in out.decode("utf-8", "replace").splitlines()
                   if "engine fallback" in line]
        _engine_refusal = "" if engine == "io_uring" else (
            (warning[0].strip() if warning else "") or "the server served on %s" % engine)
    return _engine_refusal if _engine_refusal is not None else "the server did not start"


def check_forced_engine():
    """Where KESTREL_VITRINE_ENGINE forces io_uring (a suite run by hand on it), the server falls
    back to epoll if the kernel refuses io_uring: those tests are then skipped, saying why, rather
    than run on the other engine."""
    if os.environ.get("KESTREL_VITRINE_ENGINE") == "io_uring" and uring_refusal():
        raise unittest.SkipTest("io_uring is not in use here: " + uring_refusal())


class Server:
    """The binary serving on a free loopback port, started again on another one when the chosen
    port was taken between probing and listening. `nofile` lowers both the soft and the hard
    open-file limit of the child (the program raises its soft limit to the hard one at start).

    What the process writes ends up in self.log once it is stopped, standard error included;
    `split_stderr` keeps standard error apart in self.err_log instead, for tests that read the
    records of standard output alone (while it runs, from self.proc.stdout). `prefix` is a
    command that runs the binary (a wrapper that restricts it, say)."""

    def __init__(self, extra_args=(), nofile=None, attempts=5, env=None, split_stderr=False,
                 prefix=()):
        check_forced_engine()
        last = ""
        for _ in range(attempts):
            self.log = self.err_log = b""  # only the output of the process that serves
            self.port = free_port()
            self.args = list(prefix) + [binary(), "--address=" + HOST, "--port=%d" % self.port] + list(extra_args)
            preexec = None
            if nofile is not None:
                def preexec(limit=nofile):
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            self.proc = subprocess.Popen(
                self.args, env=child_env(env), stdout=subprocess.PIPE,
                stderr=subprocess.PIPE if split_stderr else subprocess.STDOUT, preexec_fn=preexec)
            if wait_until(lambda: self.proc.poll() is not None or accepts(self.port), START_TIMEOUT):
                if self.proc.poll() is None:
                    return
            self.stop()
            last = self.out + self.err
            if "in use" not in last:
                break
        raise RuntimeError("the server did not start listening: %r" % last)

    @property
    def out(self):
        """self.log as text."""
        return self.log.decode("utf-8", "replace")

    @property
    def err(self):
        """self.err_log as text (empty unless standard error was kept apart)."""
        return self.err_log.decode("utf-8", "replace")

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def status_kib(self, field):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise RuntimeError("no %s in /proc/%d/status" % (field, self.pid))

    def rss_kib(self):
        return self.status_kib("VmRSS")

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def posix_timers(self):
        """The number of POSIX timers the process holds, or None where /proc does not show them."""
        try:
            with open("/proc/%d/timers" % self.pid) as f:
                return sum(1 for line in f if line.startswith("ID:"))
        except FileNotFoundError:
            return None

    def sanitizer_report(self):
        """What a sanitizer wrote before the process ended (empty when nothing)."""
        text = self.out + self.err
        marks = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                 "WARNING: ThreadSanitizer")
        at = min([i for i in (text.find(m) for m in marks) if i >= 0] or [-1])
        return "" if at < 0 else text[at:at + 4000]

    def connect(self, **kw):
        return Client(self.port, **kw)

    def stop(self):
        """Ends the process this object started; keeps what it wrote in self.log (and
        self.err_log). Returns its exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            out, err = self.proc.communicate(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate(timeout=START_TIMEOUT)
        self.log += out or b""
        self.err_log += err or b""
        return self.proc.returncode


# --- the profiling service on its fixed port 6060 ---
#
# The program fixes that port, so on a shared machine every run of these tests, and any other
# program that happens to use it, contends for one port. A test script that starts the profiling
# service therefore runs in a network namespace of its own where it can (root, or user namespaces
# allowed; util-linux's unshare and iproute2's ip present): there the port is the script's alone,
# and it neither waits for nor disturbs anything outside. Elsewhere it takes turns through a lock
# file and waits for the port to stay free, as every such run on the machine does.

_OWN_NETWORK = "KV_OUTER_NETWORK"  # the namespace the script was started in, once it left it
_port_turn = None


def _network_namespace():
    try:
        return os.readlink("/proc/self/ns/net")
    except OSError:
        return ""


def in_own_network():
    """True when this process runs in the network namespace that run_in_own_network made."""
    outer = os.environ.get(_OWN_NETWORK, "")
    return bool(outer) and outer != _network_namespace()


def run_in_own_network():
    """Runs this test script again, with its arguments, in a new network namespace whose loopback
    interface is up; returns only where that cannot be had (or when already there)."""
    if _OWN_NETWORK in os.environ:
        return
    unshare, ip = shutil.which("unshare"), shutil.which("ip")
    here = _network_namespace()
    if not (unshare and ip and here):
        return
    enter = [unshare, "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    try:
        probe = subprocess.run(enter + [ip, "link", "set", "lo", "up"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=START_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        return
    if probe.returncode != 0:
        return
    script = os.path.abspath(sys.argv[0])
    command = enter + ["--", "/bin/sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                       sys.executable, "-B", script] + sys.argv[1:]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(unshare, command, dict(os.environ, **{_OWN_NETWORK: here}))


def take_pprof_port_turn(seconds=300):
    """Waits (bounded) for this run's turn at port 6060: runs from several build directories
    take turns through a lock file. Raises SkipTest when the turn does not come. In a network of
    its own a script needs no turn."""
    global _port_turn
    if in_own_network():
        return
    _port_turn = open(PORT_LOCK, "a")
    deadline = time.monotonic() + seconds
    while True:
        try:
            fcntl.flock(_port_turn, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise unittest.SkipTest("another run kept %s for %d s" % (PORT_LOCK, seconds))
            time.sleep(0.2)


def give_back_pprof_port_turn():
    global _port_turn
    if _port_turn is not None:
        _port_turn.close()
        _port_turn = None


def pprof_port_free():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((HOST, PPROF_PORT))
            return True
        except OSError:
            return False


def steadily_free(seconds):
    """The port stayed free for `seconds`: no other test is between two of its programs."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not pprof_port_free():
            return False
        time.sleep(0.1)
    return True


def pprof_get(path, timeout=60):
    """(status, headers, body) of one GET on the profiling service."""
    conn = http.client.HTTPConnection(HOST, PPROF_PORT, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.getheaders(), response.read()
    finally:
        conn.close()


def start_own_profiling_server(port_wait=600, env=None):
    """A server with --profile whose profiling service is its own, or SkipTest. `env` is added to
    its environment."""
    deadline = time.monotonic() + port_wait
    while time.monotonic() < deadline:
        # In a network of its own the port is free once our last program has ended. Elsewhere
        # wait for a free spell of a few seconds: longer than the gaps between the programs of
        # another test that uses the port, so this one does not cut in between them.
        if in_own_network():
            free = wait_until(pprof_port_free, min(START_TIMEOUT, deadline - time.monotonic()))
        else:
            free = wait_until(lambda: steadily_free(3.0), deadline - time.monotonic(), step=0.5)
        if not free:
            break
        server = Server(["--profile"], env=env)
        if wait_until(lambda: accepts(PPROF_PORT), 10):
            try:
                status, _, body = pprof_get("/debug/pprof/cmdline", timeout=10)
            except OSError:
                status, body = 0, b""
            # The command line names our own main port, so the service is ours.
            if status == 200 and ("--port=%d" % server.port).encode() in body.split(b"\0"):
                return server
        server.stop()  # another program won the port in between; wait for it again
    raise unittest.SkipTest("port 6060 stayed taken by another program for %d s; cannot test the "
                            "profiling service" % port_wait)


def node():
    """The node command, for the tests that run an npm reader."""
    return shutil.which("node") or shutil.which("nodejs")


def set_up_reader_module():
    """setUpModule of a test script that runs an npm reader against the profiling service: node
    must be there (scripts/install-deps test installs it), and the script takes its turn at
    port 6060."""
    if not node():
        raise AssertionError("neither `node` nor `nodejs` is on PATH; scripts/install-deps test "
                             "installs them")
    if not os.environ.get("KV_BINARY"):
        raise unittest.SkipTest("KV_BINARY is not set")
    take_pprof_port_turn()


class SharedServerCase(unittest.TestCase):
    """Tests that share one server (cls.server), started with the class; the class fails at its
    end when the server died or a sanitizer spoke."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        end_shared_server(cls.server)


def end_shared_server(server):
    alive = server.alive()
    server.stop()
    if not alive or server.sanitizer_report():
        raise AssertionError("the server died or a sanitizer spoke: %r" % server.log[-4000:])


class OwnProfilingServerCase(unittest.TestCase):
    """Tests of one server whose profiling service is its own (cls.server), with a scratch folder
    (cls.scratch) for what they write; the class fails at its end when the server died or a
    sanitizer spoke."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="kv-e2e-")
        try:
            cls.server = start_own_profiling_server()
        except BaseException:
            cls.scratch.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            end_shared_server(cls.server)
        finally:
            cls.scratch.cleanup()


class MainServiceLoad:
    """Keep-alive clients on the main service, each checking every answer exactly; each stops
    when told, after `seconds` or after 200000 answers, whichever comes first."""

    def __init__(self, port, connections, seconds=120):
        self.port = port
        self.deadline = time.monotonic() + seconds
        self.stop_flag = threading.Event()
        self.answers = 0
        self.failures = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(connections)]
        for t in self.threads:
            t.start()

    def run(self, index):
        n = 0
        try:
            with Client(self.port, timeout=30) as c:
                while (not self.stop_flag.is_set() and n < 200000
                       and time.monotonic() < self.deadline):
                    path = b"/missing-%d-%d" % (index, n)
                    c.send(b"GET /?n=%d HTTP/1.1\r\n\r\nGET %s HTTP/1.1\r\n\r\n" % (n, path))
                    if c.read_response().normalised != index_response():
                        raise AssertionError("answer to GET /?n=%d" % n)
                    if c.read_response().normalised != not_found_response(b"GET", path):
                        raise AssertionError("answer to GET %r" % path)
                    n += 2
        except Exception as e:  # noqa: BLE001 - reported by the test
            with self.lock:
                self.failures.append("load client %d after %d answers: %r" % (index, n, e))
        with self.lock:
            self.answers += n

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(60)
        return not any(t.is_alive() for t in self.threads)
