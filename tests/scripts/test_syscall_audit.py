"""Tests of scripts/syscall-audit's log parsing, its sorting of calls by
program and its verdict, on logs that qemu-user wrote during the audit's own
launches (tests/scripts/syscall-audit/, see its README.md), and of its
reading of the allowlist and of the kernel's system-call numbers.

Run: python3 -m unittest discover -s tests/scripts -t tests/scripts
(scripts/test-all runs it at the start of its step syscall-audit)."""

import contextlib
import io
import os
import shutil
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.realpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "syscall-audit")
ALLOWLIST = os.path.join(SOURCE_DIR, "scripts", "android-app-syscalls-arm.txt")
LOGS = os.path.join(HERE, "syscall-audit")


def load_script():
    """The script as a module (it has no .py suffix); its main() does not run."""
    module = types.ModuleType("syscall_audit")
    module.__file__ = SCRIPT
    with open(SCRIPT) as source:
        exec(compile(source.read(), SCRIPT, "exec"), module.__dict__)
    return module


audit = load_script()

# The only number that the recorded logs print as "Unknown syscall".
NUMBERS = {398: "rseq"}


def recorded(launch):
    """The log files of a recorded launch: {process id: text}."""
    return audit.read_logs(os.path.join(LOGS, launch))


class CallLines(unittest.TestCase):
    """The CALL regular expression, through log_calls, on single lines as
    qemu-user prints them."""

    CASES = [
        ("a call and its result", "20155 getppid() = 20151\n", [(20155, "getppid", "")]),
        ("arguments", "20155 write(-1,0x4edfd,39) = -1 errno=9 (Bad file descriptor)\n",
         [(20155, "write", "-1,0x4edfd,39")]),
        ("no result line", "20155 exit_group(0)\n", [(20155, "exit_group", "0")]),
        ("a result in braces", "1 clock_gettime(CLOCK_MONOTONIC,0x40800520) = 0 ({tv_sec = 5,tv_nsec = 9})\n",
         [(1, "clock_gettime", "CLOCK_MONOTONIC,0x40800520")]),
        ("a number qemu does not name", "20195 Unknown syscall 398\n20195 Unknown syscall 999\n",
         [(20195, "rseq", ""), (20195, "#999", "")]),
        ("a result printed apart", " = 20153\n", []),
        ("a call interrupted by another process's",
         '21863 execve("/x/tslayer",{"/bin/probe","on",NULL})21861 read(6,0x407fc480,4) = 0\n',
         [(21863, "execve", '"/x/tslayer",{"/bin/probe","on",NULL}'), (21861, "read", "6,0x407fc480,4")]),
        ("a call without arguments interrupted", "7 getpid()8 getppid() = 7\n",
         [(7, "getpid", ""), (8, "getppid", "")]),
        ("digits inside a line are no process id", '5 open("/a 12 b(",O_RDONLY) = 3\n',
         [(5, "open", '"/a 12 b(",O_RDONLY')]),
    ]

    def test_lines(self):
        for name, text, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(list(audit.log_calls(text, NUMBERS)), expected)


class RecordedLaunches(unittest.TestCase):
    """calls_by_program and the verdict on the three recorded launches."""

    LAUNCHER_BASE = {"close", "execve", "exit_group", "fcntl64", "read", "rt_sigaction", "rt_sigprocmask",
                     "set_tid_address", "vfork", "writev"}
    # launch: (brisel's calls, tslayer's calls, the program's calls)
    EXPECTED = {
        # The launcher's "read" is on the line of its child's execve, and
        # only there; the loader's log is the child's after that execve.
        "interrupted": (LAUNCHER_BASE | {"mmap2", "pipe2", "rt_sigpending"},
                        {"getppid", "prctl", "rt_sigaction", "setsockopt", "socket", "write"},
                        {"brk", "exit_group", "set_tid_address", "statx", "write"}),
        # rt_sigprocmask is made only by the child before its exec; open,
        # fcntl64 and exit_group by the child that never execs as well.
        "exec": (LAUNCHER_BASE | {"access", "open", "unlink", "wait4"},
                 {"bind", "getppid", "prctl", "rt_sigaction", "seccomp", "setsockopt", "socket", "write"},
                 {"brk", "exit_group", "write"}),
        # The loader's own write(2, ...) comes right before the marker.
        "marker": (LAUNCHER_BASE,
                   {"close", "getppid", "getrandom", "getresgid32", "getresuid32", "prctl", "readlinkat",
                    "rt_sigaction", "seccomp", "setsockopt", "socket", "write"},
                   {"brk", "exit_group", "getrandom", "mprotect", "readlink", "rseq", "set_robust_list",
                    "set_tid_address", "statx", "ugetrlimit", "write"}),
    }
    # What the filter refuses of the program's calls from API 26 on; brisel
    # and tslayer make no refused call in any of them.
    PROGRAM_REFUSED = {
        "interrupted": [("statx", "allowed only from Android 11 (API 30)")],
        "exec": [],
        "marker": [("rseq", "refused in every release"), ("set_robust_list", "refused in every release"),
                   ("statx", "allowed only from Android 11 (API 30)")],
    }

    @classmethod
    def setUpClass(cls):
        cls.api_of, cls.allowlist = audit.read_allowlist(ALLOWLIST)

    def test_calls_by_program(self):
        for launch, (brisel, tslayer, program) in self.EXPECTED.items():
            with self.subTest(launch):
                calls, started = audit.calls_by_program(os.path.join(LOGS, launch), NUMBERS)
                self.assertEqual(set(calls), {"brisel", "tslayer", "program"})
                for owner, expected in (("brisel", brisel), ("tslayer", tslayer), ("program", program)):
                    self.assertEqual(calls[owner], expected, "the calls of " + owner)
                self.assertTrue(started)

    def test_verdict(self):
        for launch in self.EXPECTED:
            with self.subTest(launch):
                calls, _ = audit.calls_by_program(os.path.join(LOGS, launch), NUMBERS)
                self.assertEqual(audit.refusals(calls["brisel"], 26, self.api_of, self.allowlist), [])
                self.assertEqual(audit.refusals(calls["tslayer"], 26, self.api_of, self.allowlist), [])
                self.assertEqual(audit.refusals(calls["program"], 26, self.api_of, self.allowlist),
                                 self.PROGRAM_REFUSED[launch])
                status, text = self.report(calls)
                self.assertEqual(status, 0, text)
                self.assertIn("syscall-audit: OK: brisel on musl and the layer loader stay inside the app filter "
                              "from API 26", text)

    def report(self, calls, api=26):
        """The audit's report and exit status with `calls` as the judged
        build's only launch."""
        seen = {"brisel": {}, "tslayer": {}, "program": {}}
        audit.record_calls(seen, calls, "plain")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = audit.report(api, self.api_of, self.allowlist, [("/build/arm-musl", True, "musl", seen)])
        return status, out.getvalue()

    def test_without_the_marker_the_program_counts_as_the_loader(self):
        files = recorded("marker")
        files = {pid: "".join(line for line in text.splitlines(True) if "write(-1," not in line)
                 for pid, text in files.items()}
        calls, started = audit.sort_calls(files, NUMBERS, "marker")
        self.assertFalse(started)
        self.assertEqual(calls["program"], set())
        self.assertLessEqual({"rseq", "set_robust_list", "statx"}, calls["tslayer"])
        status, text = self.report(calls)
        self.assertEqual(status, 1)
        self.assertIn("syscall-audit: FAILED: calls that the app filter refuses at API 26 (brisel on musl): "
                      "tslayer: rseq, tslayer: set_robust_list, tslayer: statx", text)
        # From API 30 on statx is allowed, the two others never.
        status, text = self.report(calls, api=30)
        self.assertEqual(status, 1)
        self.assertIn("tslayer: rseq, tslayer: set_robust_list\n", text)

    def test_a_refused_call_of_the_launcher_fails_the_audit(self):
        files = recorded("exec")
        launcher = min(files)
        files[launcher] += "%d Unknown syscall 398\n%d statx(1,\"\",0,0,0x0) = 0\n" % (launcher, launcher)
        calls, _ = audit.sort_calls(files, NUMBERS, "exec")
        status, text = self.report(calls)
        self.assertEqual(status, 1)
        self.assertIn("(brisel on musl): brisel: rseq, brisel: statx\n", text)

    def test_only_the_launcher_when_the_command_is_not_found(self):
        launcher = min(recorded("exec"))
        files = {launcher: recorded("exec")[launcher].split("20155 execve(")[0]}
        calls, started = audit.sort_calls(files, NUMBERS, "exec")
        self.assertFalse(started)
        self.assertEqual(calls["tslayer"] | calls["program"], set())
        self.assertIn("rt_sigprocmask", calls["brisel"])

    def test_another_process_in_the_loader_log_starts_the_program(self):
        # A thread or child of the program writes before the marker.
        files = recorded("exec")
        loader = max(files)
        lines = files[loader].splitlines(True)
        lines.insert(3, "%d gettid() = %d\n" % (loader + 1, loader + 1))
        files[loader] = "".join(lines)
        calls, started = audit.sort_calls(files, NUMBERS, "exec")
        self.assertTrue(started)
        self.assertEqual(calls["tslayer"], {"getppid", "socket", "setsockopt"})
        self.assertLessEqual({"gettid", "bind", "seccomp"}, calls["program"])

    def test_an_exec_by_the_program_stays_the_program(self):
        files = recorded("marker")
        loader = max(files)
        child = loader + 7
        files[loader] = files[loader].replace(
            "%d exit_group(0)" % loader,
            '%d vfork() = %d\n%d execve("/bin/tslayer-like",{"x",NULL}) = 0\n%d exit_group(0)'
            % (loader, child, child, loader))
        files[child] = "%d getppid() = %d\n%d kcmp(1,2,0,0,0) = 0\n" % (child, loader, child)
        calls, _ = audit.sort_calls(files, NUMBERS, "marker")
        self.assertIn("kcmp", calls["program"])
        self.assertNotIn("kcmp", calls["tslayer"])
        self.assertNotIn("kcmp", calls["brisel"])

    def test_logs_that_cannot_be_sorted(self):
        interrupted = recorded("interrupted")
        launcher, loader = min(interrupted), max(interrupted)
        cases = [
            # Without the interrupted line, the loader's log has no exec.
            ("the exec is lost", {launcher: interrupted[launcher].replace("execve(", "execve_lost("),
                                  loader: interrupted[loader]},
             "cannot tell the launcher's log"),
            ("two launchers", {launcher: interrupted[launcher], loader: interrupted[loader],
                               99999: "99999 getpid() = 99999\n"}, "cannot tell the launcher's log"),
            ("the loader's process execs again", {
                launcher: interrupted[launcher],
                loader: interrupted[loader] + '%d execve("/bin/sh",{"sh",NULL}) = 0\n' % loader},
             "process %d ran exec twice" % loader),
        ]
        for name, files, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(audit.AuditError, message):
                    audit.sort_calls(files, NUMBERS, "logs")

    def test_a_directory_without_logs(self):
        scratch = tempfile.mkdtemp(prefix="syscall-audit-test-")
        try:
            with open(os.path.join(scratch, "strace.txt"), "w") as other:
                other.write("1 getpid() = 1\n")
            with self.assertRaisesRegex(audit.AuditError, "no system-call log in"):
                audit.calls_by_program(scratch, NUMBERS)
        finally:
            shutil.rmtree(scratch)


class Allowlist(unittest.TestCase):
    HEADER = ("#   8.0      android-8.0.0_r1     f711b078b9656f7dbb52a046a7f992a450e8fa13  API 26\n"
              "#   11       android-11.0.0_r1    050b1b17b292418ca009ff0e07f25d1c036db246  API 30\n"
              "#   main     HEAD                 731631f300090436d7f5df80d50b6275c8c60a93  API -\n")

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="syscall-audit-test-")
        self.addCleanup(shutil.rmtree, self.scratch)

    def read(self, text):
        path = os.path.join(self.scratch, "allowlist.txt")
        with open(path, "w") as lists:
            lists.write(text)
        return audit.read_allowlist(path)

    def test_the_project_allowlist(self):
        api_of, calls = audit.read_allowlist(ALLOWLIST)
        self.assertEqual(api_of["8.0"], 26)
        self.assertEqual(api_of["12.1"], 32)
        self.assertEqual(api_of["15"], 35)
        self.assertNotIn("main", api_of)
        self.assertEqual(calls["acct"], ("8.0", "8.1"))
        self.assertEqual(calls["statx"], ("11", None))
        self.assertEqual(calls["read"], ("8.0", None))
        self.assertNotIn("kcmp", calls)

    def test_a_small_allowlist(self):
        api_of, calls = self.read(self.HEADER + "\n# a comment\nread 8.0\nstatx 11\nacct 8.0 8.0\n")
        self.assertEqual(api_of, {"8.0": 26, "11": 30})
        self.assertEqual(calls, {"read": ("8.0", None), "statx": ("11", None), "acct": ("8.0", "8.0")})

    def test_refused_allowlists(self):
        cases = [
            ("empty", ""),
            ("no calls", self.HEADER),
            ("no releases", "read 8.0\n"),
            ("a first release without API level", self.HEADER + "read 9\n"),
            ("a last release without API level", self.HEADER + "acct 8.0 main\n"),
            ("a short commit", self.HEADER.replace("f711b078b9656f7dbb52a046a7f992a450e8fa13", "f711b078")
             + "read 8.0\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                with self.assertRaises(audit.AuditError):
                    self.read(text)


class Verdict(unittest.TestCase):
    API_OF = {"8.0": 26, "8.1": 27, "11": 30}
    ALLOWLIST = {"read": ("8.0", None), "acct": ("8.0", "8.1"), "statx": ("11", None)}

    def test_verdicts(self):
        cases = [
            ("read", 26, None),
            ("statx", 29, "allowed only from Android 11 (API 30)"),
            ("statx", 30, None),
            ("statx", 31, None),
            ("acct", 26, "allowed only up to Android 8.1 (API 27)"),
            ("acct", 30, "allowed only up to Android 8.1 (API 27)"),
            ("kcmp", 26, "refused in every release"),
            ("#999", 26, "refused in every release"),
        ]
        for call, api, expected in cases:
            with self.subTest(call=call, api=api):
                self.assertEqual(audit.verdict(call, api, self.API_OF, self.ALLOWLIST), expected)

    def test_refusals_are_sorted(self):
        self.assertEqual(audit.refusals({"statx", "read", "acct", "kcmp"}, 26, self.API_OF, self.ALLOWLIST),
                         [("acct", "allowed only up to Android 8.1 (API 27)"), ("kcmp", "refused in every release"),
                          ("statx", "allowed only from Android 11 (API 30)")])


class SyscallNumbers(unittest.TestCase):
    """The macro definitions of <asm/unistd.h> and the guarded eval that
    computes them."""

    # Lines as arm-linux-gnueabihf-cpp -dM prints them (its order).
    DEFINITIONS = ("#define __NR_read (__NR_SYSCALL_BASE + 3)\n"
                   "#define __ARM_NR_set_tls (__ARM_NR_BASE+5)\n"
                   "#define __NR_SYSCALL_BASE 0\n"
                   "#define __NR_OABI_SYSCALL_BASE 0x900000\n"
                   "#define __NR_arm_sync_file_range (__NR_SYSCALL_BASE + 341)\n"
                   "#define __NR_sync_file_range2 __NR_arm_sync_file_range\n"
                   "#define __NR_rseq (__NR_SYSCALL_BASE + 398)\n"
                   "#define __ARM_NR_BASE (__NR_SYSCALL_BASE+0x0f0000)\n"
                   "#define __O_TMPFILE 020000000\n")

    def test_numbers(self):
        self.assertEqual(audit.numbers_from_definitions(self.DEFINITIONS),
                         {3: "read", 0xF0005: "__ARM_NR_set_tls", 341: "sync_file_range2", 398: "rseq"})

    def test_refused_definitions(self):
        cases = [
            ("a name without definition", "(__NR_SYSCALL_BASE + __NR_nothing)"),
            ("a definition of its own", "(__NR_x + 1)"),
            ("a call", "(__import__('os').system('false'))"),
            ("a call of a built-in function", "open('/dev/null')"),
            ("an attribute", "(1).real"),
            ("a name", "abc"),
            ("a string", "'1'"),
            ("subtraction", "(__NR_SYSCALL_BASE - 1)"),
            ("multiplication", "(2 * 3)"),
            ("a power", "9 ** 9"),
            ("an octal number", "010"),
            ("a float", "1e3"),
            ("a tuple", "(1, 2)"),
            ("a list", "[1]"),
            ("an empty pair of parentheses", "()"),
            ("parentheses that do not pair", "((1 + 2)"),
            ("a closing parenthesis too many", "(1 + 2))"),
            ("a sum without its second term", "(1 +)"),
        ]
        for name, text in cases:
            with self.subTest(name):
                definitions = "#define __NR_SYSCALL_BASE 0\n#define __NR_x %s\n" % text
                with self.assertRaises(audit.AuditError):
                    audit.numbers_from_definitions(definitions)

    def test_a_cycle_ends(self):
        definitions = {"__NR_a": "(__NR_b + 1)", "__NR_b": "(__NR_a + 1)"}
        with self.assertRaisesRegex(audit.AuditError, "cannot evaluate"):
            audit.evaluate("__NR_a", definitions)

    @unittest.skipUnless(shutil.which(audit.CROSS_PREFIX + "cpp"), "no ARM cross preprocessor")
    def test_the_cross_tool_chain_headers(self):
        numbers = audit.syscall_numbers()
        for number, name in [(3, "read"), (11, "execve"), (398, "rseq"), (397, "statx"),
                             (0xF0002, "__ARM_NR_cacheflush"), (0xF0005, "__ARM_NR_set_tls")]:
            with self.subTest(name):
                self.assertEqual(numbers[number], name)


if __name__ == "__main__":
    unittest.main()
