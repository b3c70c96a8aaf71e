"""The installed systemd unit: `systemd-analyze verify` accepts it, `systemd-analyze security`
rates it 2.0 or lower (both printed), it asks for the hardening an operator expects, and its
system-call filter, address families and write-execute ban fit what the server really does: the
server runs under strace while it serves, profiles and stops, and every call, socket family and
mapping it makes must be one the unit allows (no systemd runs here to try the unit itself)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402
from test_install import install  # noqa: E402

UNIT = "kestrel-vitrine.service"
SOCKET = "kestrel-vitrine.socket"
HARDENING = {
    "DynamicUser": "yes", "NoNewPrivileges": "yes", "ProtectSystem": "strict",
    "ProtectHome": "yes", "PrivateTmp": "yes", "PrivateDevices": "yes",
    "MemoryDenyWriteExecute": "yes", "CapabilityBoundingSet": "", "AmbientCapabilities": "",
}


def directives(unit_text):
    """Every Key=value line of the unit, comments left out, in order."""
    return [tuple(line.split("=", 1)) for line in unit_text.splitlines()
            if "=" in line and not line.startswith(("#", ";"))]


def syscall_set(groups):
    """The system calls a list of names and @groups stands for, groups expanded recursively."""
    calls, todo, seen = set(), list(groups), set()
    while todo:
        name = todo.pop()
        if not name.startswith("@"):
            calls.add(name)
            continue
        if name in seen:
            continue
        seen.add(name)
        out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True,
                             text=True, timeout=60, check=True).stdout
        todo += [line.strip() for line in out.splitlines()[1:]
                 if line.strip() and not line.strip().startswith("#")]
    return calls


def allowed_syscalls(unit_text):
    """The calls SystemCallFilter= lets through: the first allow-list, minus every ~ list."""
    allowed = None
    for key, value in directives(unit_text):
        if key != "SystemCallFilter":
            continue
        deny = value.startswith("~")
        names = value.lstrip("~").split()
        if deny:
            allowed = (allowed if allowed is not None else set()) - syscall_set(names)
        else:
            allowed = (allowed or set()) | syscall_set(names)
    return allowed


class ServiceUnit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.destdir = tempfile.mkdtemp(prefix="kv-unit-")
        install(cls.destdir, "/usr")
        cls.unit_path = os.path.join(cls.destdir, "usr/lib/systemd/system", UNIT)
        with open(cls.unit_path) as f:
            cls.unit = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir)

    def test_systemd_analyze_verify_accepts_it(self):
        # verify checks that ExecStart names an executable and that Documentation= opens; the
        # copy points at the staged binary and man reads the staged manual page.
        staged = os.path.join(self.destdir, "verify")
        os.mkdir(staged)
        copy = os.path.join(staged, UNIT)
        with open(copy, "w") as f:
            f.write(self.unit.replace("ExecStart=/usr/bin/", "ExecStart=%s/usr/bin/" % self.destdir))
        # The socket unit that holds the listener, which the service requires, beside it.
        socket = os.path.join(staged, SOCKET)
        shutil.copy(os.path.join(os.path.dirname(self.unit_path), SOCKET), socket)
        done = subprocess.run(["systemd-analyze", "verify", copy, socket], capture_output=True, text=True,
                              timeout=120, check=False, cwd=staged,
                              env=dict(os.environ, MANPATH=self.destdir + "/usr/share/man"))
        print("systemd-analyze verify: status %d, output %r" % (done.returncode,
                                                               done.stdout + done.stderr))
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_systemd_analyze_security_rates_it_ok(self):
        done = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                               self.unit_path], capture_output=True, text=True, timeout=120,
                              check=False, env=dict(os.environ, LC_ALL="C.UTF-8"))
        print(done.stdout)
        level = re.search(r"Overall exposure level for %s: (\d+\.\d+) (\S+)" % re.escape(UNIT),
                          done.stdout)
        self.assertIsNotNone(level, done.stdout + done.stderr)
        print("systemd-analyze security: %s %s" % level.groups())
        self.assertLessEqual(float(level.group(1)), 2.0)

    def test_it_asks_for_the_hardening_and_passes_a_configuration_document(self):
        found = dict(directives(self.unit))
        for key, value in HARDENING.items():
            self.assertEqual(found.get(key), value, key)
        self.assertEqual(found.get("RestrictAddressFamilies"), "AF_INET AF_INET6 AF_UNIX AF_NETLINK")
        self.assertEqual(found.get("SystemCallErrorNumber"), "EPERM",
                         "a refused call must fail, not kill: an engine falls back")
        self.assertIn("@system-service", [v for k, v in directives(self.unit)
                                          if k == "SystemCallFilter"])
        self.assertRegex(found["ExecStart"], r" --config /etc/kestrel-vitrine/config\.yaml$")
        comment = self.unit.split("\nExecStart=", 1)[0].rsplit("\n\n", 1)[-1]
        self.assertIn("--config", comment, "the line before ExecStart explains --config")

    def test_it_is_ready_when_it_serves_and_its_socket_outlives_a_restart(self):
        found = dict(directives(self.unit))
        for key, value in {"Type": "notify", "NotifyAccess": "main", "RestartPreventExitStatus": "2",
                           "Requires": SOCKET, "ExecReload": '/bin/sh -c "kill -HUP $MAINPID"'}.items():
            self.assertEqual(found.get(key), value, key)
        with open(os.path.join(os.path.dirname(self.unit_path), SOCKET)) as f:
            socket = dict(directives(f.read()))
        # The server's own default address and port, and a unit that starts with the system.
        self.assertEqual(socket.get("ListenStream"), "0.0.0.0:8080")
        self.assertEqual(socket.get("WantedBy"), "sockets.target")

    def test_the_server_makes_only_calls_the_filter_lets_through(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (scripts/install-deps test installs it)")
        allowed = allowed_syscalls(self.unit)
        self.assertIn("epoll_wait", allowed)
        trace = self.trace_a_serving_profiling_run()
        calls = set(re.findall(r"^\d+ +(?:<\.\.\. )?([a-z0-9_]+)[( ]", trace, re.M))
        calls -= {"exit", "exit_group", "execve", "resumed", "restart_syscall"}
        self.assertGreater(len(calls), 20, trace[:2000])
        self.assertEqual(sorted(calls - allowed), [], "calls outside SystemCallFilter=")
        families = set(re.findall(r"socket\((AF_[A-Z0-9]+)", trace))
        self.assertIn("AF_INET", families)
        unit_families = set(dict(directives(self.unit))["RestrictAddressFamilies"].split())
        self.assertEqual(sorted(families - unit_families), [],
                         "families outside RestrictAddressFamilies=")
        wx = [line for line in trace.splitlines()
              if re.search(r"(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE", line)]
        self.assertEqual(wx, [], "writable executable memory is refused by MemoryDenyWriteExecute=")
        writes = [line for line in trace.splitlines() if re.search(r"open(at)?\(.*O_(WRONLY|RDWR|CREAT)", line)
                  and not re.search(r'"/(dev|proc)/', line)]
        self.assertEqual(writes, [], "ProtectSystem=strict leaves no file writable")

    def trace_a_serving_profiling_run(self):
        kvtest.take_pprof_port_turn()
        self.addCleanup(kvtest.give_back_pprof_port_turn)
        out = tempfile.mkdtemp(prefix="kv-strace-")
        self.addCleanup(shutil.rmtree, out)
        trace_file = os.path.join(out, "trace")
        port = kvtest.free_port()
        proc = subprocess.Popen(["strace", "-f", "-qq", "-o", trace_file, kvtest.binary(),
                                 "--address=127.0.0.1", "--port=%d" % port, "--profile",
                                 "--log.level=debug"], env=kvtest.child_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(kvtest.wait_until(lambda: kvtest.accepts(port), 30))
            self.assertTrue(kvtest.wait_until(lambda: kvtest.accepts(kvtest.PPROF_PORT), 30))
            for _ in range(3):
                with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=30) as r:
                    r.read()
            for path in ("profile?seconds=1", "heap", "allocs?debug=1", "threads?debug=2",
                         "trace?seconds=1", "nonesuch", "cmdline"):
                try:
                    urllib.request.urlopen("http://127.0.0.1:6060/debug/pprof/" + path,
                                           timeout=60).read()
                except urllib.error.HTTPError:
                    pass  # an unknown profile's 404 is an answer too
        finally:
            # The server is strace's child; strace itself follows it to its end.
            with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                children = [int(pid) for pid in f.read().split()]
            for pid in children:
                os.kill(pid, signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                for pid in children:
                    os.kill(pid, signal.SIGKILL)
                proc.kill()
                proc.wait(timeout=60)
        with open(trace_file) as f:
            return f.read()


if __name__ == "__main__":
    kvtest.run_in_own_network()
    unittest.main(verbosity=2)
