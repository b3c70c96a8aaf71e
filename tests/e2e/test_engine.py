"""The engine choice at start: io_uring unless the kernel refuses it, KESTREL_VITRINE_ENGINE forces
epoll or io_uring, a value naming neither ends the start with a fatal record, and where the kernel
refuses io_uring_setup (here a seccomp filter installed before the server starts, as a container
runtime or a service manager would) the server serves on epoll, with a warning when io_uring was
forced. No record names the engine on an ordinary start: the tests read it from the process's
descriptors (an io_uring instance is an "[io_uring]" link in /proc/PID/fd). The help screen is
the same whatever the variable says.
"""

import errno
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

VARIABLE = "KESTREL_VITRINE_ENGINE"
GET_CLOSE = b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n"


def refusing(error, call="io_uring_setup"):
    """The command prefix that runs the server with the system call `call` failing with
    `error`."""
    return [os.environ["KV_REFUSE_IO_URING"], "--call=" + call, str(error)]


class EngineChoice(unittest.TestCase):
    def serve_once(self, env, prefix=(), level="debug"):
        """Starts the server, checks that it serves the index page, reads the engine in use from
        its descriptors, stops it; returns (engine, log). No record of the log names the engine
        but the fallback's warning."""
        server = kvtest.Server(["--log.level=" + level], env=env, prefix=prefix)
        try:
            self.assertEqual(kvtest.normalise_date(kvtest.exchange(server.port, GET_CLOSE)),
                             kvtest.index_response(close=True))
            engine = kvtest.engine_in_use(server.pid)
        finally:
            server.stop()
        self.assertEqual(server.sanitizer_report(), "")
        self.assertEqual(kvtest.log_records(server.out, "engine"), [], server.out)
        return engine, server.out

    def test_epoll_forced_is_used(self):
        engine, log = self.serve_once({VARIABLE: "epoll"})
        self.assertEqual(engine, "epoll")
        self.assertEqual(kvtest.log_records(log, "engine fallback"), [], log)

    def test_io_uring_forced_serves_on_it_where_the_kernel_allows_it(self):
        engine, log = self.serve_once({VARIABLE: "io_uring"})
        warnings = kvtest.log_records(log, "engine fallback")
        if engine == "epoll":
            # This kernel refuses io_uring: a warning says why.
            self.assertEqual(len(warnings), 1, log)
            self.assertIn("io_uring_setup", warnings[0]["reason"])
        else:
            self.assertEqual(engine, "io_uring")
            self.assertEqual(warnings, [], log)

    def test_refused_io_uring_setup_falls_back_to_epoll_with_a_warning(self):
        for error, text in ((errno.EPERM, "Operation not permitted"),
                            (errno.ENOSYS, "Function not implemented")):
            with self.subTest(errno=errno.errorcode[error]):
                engine, log = self.serve_once({VARIABLE: "io_uring"}, prefix=refusing(error))
                self.assertEqual(engine, "epoll")
                warnings = kvtest.log_records(log, "engine fallback")
                self.assertEqual(len(warnings), 1, log)
                self.assertEqual(warnings[0]["level"], "warning")
                self.assertEqual(warnings[0]["engine"], "epoll")
                self.assertIn(text, warnings[0]["reason"])

    def test_any_io_uring_call_refused_falls_back_to_epoll(self):
        """A ring that can be set up but not used: io_uring_register refused (what a kernel
        before 5.19 answers for a provided-buffer ring) ended the start with status 1, and
        io_uring_enter refused left the port accepting and never answering."""
        if kvtest.uring_refusal():
            self.skipTest("this kernel refuses io_uring: %s" % kvtest.uring_refusal())
        for call, error, text in (("io_uring_register", errno.EINVAL, "Invalid argument"),
                                  ("io_uring_register", errno.EPERM, "Operation not permitted"),
                                  ("io_uring_enter", errno.EPERM, "Operation not permitted")):
            for value in ("io_uring", None):
                with self.subTest(call=call, errno=errno.errorcode[error], variable=value):
                    engine, log = self.serve_once({VARIABLE: value}, prefix=refusing(error, call))
                    self.assertEqual(engine, "epoll")
                    warnings = kvtest.log_records(log, "engine fallback")
                    if value is None:
                        self.assertEqual(warnings, [], log)  # quiet unless io_uring was asked for
                        continue
                    self.assertEqual(len(warnings), 1, log)
                    self.assertIn(call, warnings[0]["reason"])
                    self.assertIn(text, warnings[0]["reason"])

    def test_without_the_variable_io_uring_serves_where_the_kernel_allows_it(self):
        if kvtest.uring_refusal():
            self.skipTest("this kernel refuses io_uring: %s" % kvtest.uring_refusal())
        for value in (None, ""):
            with self.subTest(value=value):
                engine, log = self.serve_once({VARIABLE: value})
                self.assertEqual(engine, "io_uring")
                self.assertEqual(kvtest.log_records(log, "engine fallback"), [], log)

    def test_without_the_variable_the_server_serves_quietly_even_where_io_uring_is_refused(self):
        for value in (None, ""):
            with self.subTest(value=value):
                engine, log = self.serve_once({VARIABLE: value}, prefix=refusing(errno.EPERM))
                self.assertEqual(engine, "epoll")
                self.assertEqual(kvtest.log_records(log, "engine fallback"), [], log)

    def test_forced_fallback_warns_at_the_default_level(self):
        engine, log = self.serve_once({VARIABLE: "io_uring"}, prefix=refusing(errno.EPERM), level="info")
        self.assertEqual(engine, "epoll")
        self.assertEqual(len(kvtest.log_records(log, "engine fallback")), 1, log)

    def test_a_value_naming_no_engine_ends_the_start(self):
        for value in ("uring", "EPOLL", "epoll,io_uring"):
            with self.subTest(value=value):
                status, out, _ = kvtest.run_to_exit(["--port=0"], env={VARIABLE: value})
                self.assertEqual(status, 1, out)
                fatal = kvtest.log_records(out, "engine")
                self.assertEqual(len(fatal), 1, out)
                self.assertEqual(fatal[0]["level"], "fatal")
                self.assertIn('KESTREL_VITRINE_ENGINE=\\"%s\\" names no engine' % value, out)

    def test_help_screen_is_the_same_whatever_the_variable(self):
        screens = set()
        for value in (None, "epoll", "io_uring", "nonsense"):
            status, out, _ = kvtest.run_to_exit(["--help"], env={VARIABLE: value})
            self.assertEqual(status, 0)
            screens.add(out)
        self.assertEqual(len(screens), 1)
        self.assertNotIn(VARIABLE, screens.pop())


if __name__ == "__main__":
    unittest.main()
