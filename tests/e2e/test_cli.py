"""Black-box tests of the command line: help and version texts, usage errors, exit statuses.

Every case here ends before the web service would start, so no port is opened.
"""
import os
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("KV_BINARY", "build/kestrel-vitrine")

# The help screens, to the byte, as the unit tests of the option table hold them too. The golden
# screen carries the version text "develop"; a binary built with another has its own there.
GOLDEN = os.path.join(os.environ.get("KV_SOURCE_DIR", "."), "pkg", "cli", "testdata")
with open(os.path.join(GOLDEN, "help_screen.txt"), encoding="utf-8") as golden:
    DEVELOP_HELP_SCREEN = golden.read()
with open(os.path.join(GOLDEN, "help_command_screen.txt"), encoding="utf-8") as golden:
    HELP_COMMAND_SCREEN = golden.read()
VERSION_SECTION = "VERSION:\n   develop\n\n"
VERSION_OPTION = "   --version, -v      print the version\n"
assert VERSION_SECTION in DEVELOP_HELP_SCREEN and DEVELOP_HELP_SCREEN.endswith(VERSION_OPTION)


def run(*args, env=None):
    environment = {k: v for k, v in os.environ.items() if k != "EXPOSE_PORT"}
    environment.update(env or {})
    # argv[0] differs from the program name on purpose: the name shown is fixed.
    return subprocess.run(["some-other-name", *args], executable=BINARY, env=environment,
                          capture_output=True, timeout=30)


def built_version():
    """The version text the binary was built with, or "" when it has no version option."""
    out = run("--version")
    if out.returncode == 0:
        line = out.stdout.decode()
        prefix = "kestrel-vitrine version "
        assert line.startswith(prefix) and line.endswith("\n"), line
        return line[len(prefix):-1]
    return ""


VERSION = built_version()


def help_screen():
    if not VERSION:
        screen = DEVELOP_HELP_SCREEN.replace(VERSION_SECTION, "")[:-len(VERSION_OPTION)]
    else:
        screen = DEVELOP_HELP_SCREEN.replace(VERSION_SECTION, "VERSION:\n   " + VERSION + "\n\n")
    return screen.encode()


def usage_error(error, suggestion=None, screen=None):
    text = b"Incorrect Usage: " + error.encode() + b"\n\n"
    if suggestion:
        text += b'Did you mean "' + suggestion.encode() + b'"?\n\n'
    return text + (screen if screen is not None else help_screen())


class Outcome(unittest.TestCase):
    def assertPanic(self, out, error):
        """A failed run: status 2, "panic: " and the error, then the call stack lines."""
        self.assertEqual(out.returncode, 2, out)
        lines = out.stderr.decode(errors="replace").split("\n")
        self.assertEqual(lines[0], "panic: " + error.split("\n")[0])
        self.assertTrue(out.stderr.startswith(b"panic: " + error.encode() + b"\n"), out.stderr)
        self.assertGreater(len([line for line in lines[1:] if line.strip()]), 0, "no stack lines")

    def assertClean(self, out, stdout, status=0):
        self.assertEqual(out.stdout, stdout)
        self.assertEqual(out.stderr, b"")
        self.assertEqual(out.returncode, status)


class HelpAndVersion(Outcome):
    def test_help_screens_and_version_line(self):
        version_line = ("kestrel-vitrine version " + VERSION + "\n").encode()
        cases = [
            (["--help"], help_screen()),
            (["-h"], help_screen()),
            (["-help"], help_screen()),
            (["--h"], help_screen()),
            (["help"], help_screen()),
            (["h"], help_screen()),
            (["help", "help"], HELP_COMMAND_SCREEN.encode()),
            (["h", "h"], HELP_COMMAND_SCREEN.encode()),
            (["--help", "h"], HELP_COMMAND_SCREEN.encode()),
            (["-h", "help"], HELP_COMMAND_SCREEN.encode()),
            (["help", "--help"], help_screen()),
            (["--port", "1", "--help"], help_screen()),
        ]
        if VERSION:
            cases += [
                (["--version"], version_line),
                (["-v"], version_line),
                (["-v", "word"], version_line),
                (["--version", "--help"], help_screen()),
                (["--help", "-v"], help_screen()),
                (["-v", "help"], version_line),
            ]
        for args, stdout in cases:
            with self.subTest(args=args):
                self.assertClean(run(*args), stdout)

    def test_help_screen_shows_the_built_in_port_default(self):
        for value in ["9090", "", "0x1F90"]:
            with self.subTest(EXPOSE_PORT=value):
                self.assertClean(run("--help", env={"EXPOSE_PORT": value}), help_screen())

    def test_the_readme_lists_the_options_of_the_help_screen(self):
        with open(os.path.join(os.environ.get("KV_SOURCE_DIR", "."), "README.md"), encoding="utf-8") as f:
            readme = f.read()
        block = readme.split("## Options\n\n```\n", 1)[1].split("```", 1)[0]
        listed = DEVELOP_HELP_SCREEN.split("GLOBAL OPTIONS:\n", 1)[1]
        # The README may say more of an option than its usage line; the options are the same.
        self.assertEqual([line.split("  ")[0] for line in block.splitlines()],
                         [line[3:].split("  ")[0] for line in listed.splitlines()])

    def test_help_option_with_an_unknown_topic_fails_the_run(self):
        for args, error in [
            (["--help", "foo"], "No help topic for 'foo'"),
            (["-h", "hlep"], "No help topic for 'hlep'. Did you mean \"help\"?"),
            (["help", "-h", "foo"], "No help topic for 'foo'"),
        ]:
            with self.subTest(args=args):
                out = run(*args)
                self.assertEqual(out.stdout, b"")
                self.assertPanic(out, error)

    def test_help_command_with_an_unknown_topic_ends_with_status_3(self):
        for args, stderr in [
            (["help", "foo"], b"No help topic for 'foo'\n"),
            (["h", "foo", "bar"], b"No help topic for 'foo'\n"),
            (["help", "hlep"], b"No help topic for 'hlep'. Did you mean \"help\"?\n"),
            (["help", "help", "foo"], b"No help topic for 'foo'\n"),
        ]:
            with self.subTest(args=args):
                out = run(*args)
                self.assertEqual(out.stdout, b"")
                self.assertEqual(out.stderr, stderr)
                self.assertEqual(out.returncode, 3)


class HookOrder(Outcome):
    """The help command answers after the configuration hook, the help option before it."""

    def test_unreadable_configuration_stops_the_help_command_only(self):
        with tempfile.TemporaryDirectory() as directory:
            missing = os.path.join(directory, "missing.yaml")
            for args in (["--config", missing, "help"], ["--config=" + missing, "h", "help"]):
                with self.subTest(args=args):
                    out = run(*args)
                    self.assertEqual(out.stdout, b"")
                    self.assertEqual(out.returncode, 2, out)
                    self.assertTrue(out.stderr.startswith(b"panic: "), out.stderr)
            for args in (["--config", missing, "--help"], ["-h", "--config", missing]):
                with self.subTest(args=args):
                    self.assertClean(run(*args), help_screen())


class UsageErrors(Outcome):
    def test_undefined_options_and_their_suggestions(self):
        cases = [
            (["--prot", "9090"], "prot", "--port"),
            (["-prot=9090"], "prot", "--port"),
            (["--adress", "127.0.0.1"], "adress", "--address"),
            (["--loglevel", "debug"], "loglevel", "--log.level"),
            (["-x"], "x", None),
        ]
        if VERSION:
            cases.append((["--verbose"], "verbose", "--version"))
        for args, name, suggestion in cases:
            with self.subTest(args=args):
                out = run(*args)
                error = "flag provided but not defined: -" + name
                self.assertEqual(out.stdout, usage_error(error, suggestion))
                self.assertPanic(out, error)

    def test_other_usage_errors_get_no_suggestion(self):
        cases = [
            (["---port"], "bad flag syntax: ---port"),
            (["--port"], "flag needs an argument: -port"),
            (["--port="], 'invalid value "" for flag -port: parse error'),
            (["--port", "08080"], 'invalid value "08080" for flag -port: parse error'),
            (["-port", "9223372036854775808"], 'invalid value "9223372036854775808" for flag -port: value out of range'),
            (["--profile=yes"], 'invalid boolean value "yes" for -profile: parse error'),
            (["--help", "-h"], "Cannot use two forms of the same flag: h help"),
            (["-h", "--help"], "Cannot use two forms of the same flag: h help"),
            (["--help", "--port"], "flag needs an argument: -port"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                out = run(*args)
                self.assertEqual(out.stdout, usage_error(error))
                self.assertPanic(out, error)

    def test_help_command_usage_errors_show_its_own_screen(self):
        screen = HELP_COMMAND_SCREEN.encode()
        for args, error, suggestion in [
            (["help", "--hlep"], "flag provided but not defined: -hlep", "--help"),
            (["help", "--port", "1"], "flag provided but not defined: -port", None),
            (["h", "-h", "--help"], "Cannot use two forms of the same flag: h help", None),
        ]:
            with self.subTest(args=args):
                out = run(*args)
                self.assertEqual(out.stdout, usage_error(error, suggestion, screen))
                self.assertPanic(out, error)

    def test_bad_expose_port_fails_even_help_and_version(self):
        cases = [
            ("08080", "invalid syntax"),
            ("80 80", "invalid syntax"),
            ("abc", "invalid syntax"),
            ("99999999999999999999", "value out of range"),
        ]
        for value, reason in cases:
            for args in (["--help"], ["--version"], [], ["help"]):
                with self.subTest(EXPOSE_PORT=value, args=args):
                    out = run(*args, env={"EXPOSE_PORT": value})
                    error = ('could not parse "%s" as int value from environment variable "EXPOSE_PORT" '
                             'for flag port: parsing "%s": %s' % (value, value, reason))
                    self.assertEqual(out.stdout, usage_error(error))
                    self.assertPanic(out, error)


if __name__ == "__main__":
    unittest.main()
