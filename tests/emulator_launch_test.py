#!/usr/bin/env python3
"""cmake/run-emulated against a stand-in emulator that fails to start the program as often as it
is told, with the real emulator's words, and counts its launches in a file."""

import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import unittest

LAUNCHER = pathlib.Path(__file__).resolve().parent.parent / "cmake" / "run-emulated"

FAKE_EMULATOR = """#!/bin/sh
launches=$(( $(cat "$FAKE_LAUNCHES" 2>/dev/null || echo 0) + 1 ))
echo "$launches" >"$FAKE_LAUNCHES"
if [ "$launches" -le "$FAKE_FAILURES" ]; then
  cat "$FAKE_MESSAGE" >&"$FAKE_STREAM"
  exit "$FAKE_STATUS"
fi
exec "$@"
"""

# Each emulator's launch failures: its name, stream, exit status and words.
LAUNCH_FAILURES = (
    ("wine", 1, 1, b"Application could not be started, or no application associated with the "
     b"specified file.\nShellExecuteEx failed: Internal error.\r\n\n"),
    ("wine", 2, 53, b'wine: failed to open "Z:\\\\t\\\\a.exe": c0000135\n'),
    ("qemu-s390x", 2, 255, b"qemu-s390x: /lib/ld64.so.1: Could not open '/lib/ld64.so.1': "
     b"No such file or directory\n"),
)
WINE_MESSAGE = LAUNCH_FAILURES[0][3]

# A program that ends by SIGTERM whatever it was started with.
KILLED_BY_SIGTERM = (f"exec {sys.executable} -c 'import os, signal; "
                     "signal.signal(signal.SIGTERM, signal.SIG_DFL); "
                     "signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM}); "
                     "os.kill(os.getpid(), signal.SIGTERM)'")


class Run:
    def __init__(self, completed, launches):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.launches = launches


def run(program, emulator="wine", failures=0, stream=1, status=1, message=WINE_MESSAGE,
        timeout=60, stdout=subprocess.PIPE, caller=None, preexec_fn=None):
    """Runs the shell command `program` through the launcher and the stand-in emulator, which
    fails to start it `failures` times with `message` on `stream` and exit `status`. The program
    finds Wine's message in $MESSAGE. The launcher writes its standard output to `stdout`, and
    is started with the caller's environment `caller` added and `preexec_fn` run."""
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        fake = folder / emulator
        fake.write_text(FAKE_EMULATOR)
        fake.chmod(0o755)
        (folder / "message").write_bytes(message)
        launches = folder / "launches"
        environment = dict(os.environ, FAKE_LAUNCHES=str(launches), FAKE_FAILURES=str(failures),
                           FAKE_MESSAGE=str(folder / "message"), FAKE_STREAM=str(stream),
                           FAKE_STATUS=str(status), MESSAGE=WINE_MESSAGE.decode(),
                           **(caller or {}))
        completed = subprocess.run([LAUNCHER, fake, "sh", "-c", program], env=environment,
                                   stdout=stdout, stderr=subprocess.PIPE, timeout=timeout,
                                   preexec_fn=preexec_fn)
        return Run(completed, int(launches.read_text()))


class LaunchFailureTest(unittest.TestCase):
    def test_a_launch_failure_is_rerun_once_and_reported(self):
        for emulator, stream, status, message in LAUNCH_FAILURES:
            with self.subTest(emulator=emulator, message=message):
                once = run("echo started; echo note >&2", emulator, 1, stream, status, message)
                self.assertEqual((once.status, once.launches), (0, 2))
                self.assertEqual(once.stdout, b"started\n")
                self.assertRegex(once.stderr, rb"^run-emulated: launch failure, rerun: .*\nnote\n$")

                twice = run("echo started", emulator, 2, stream, status, message)
                self.assertEqual((twice.status, twice.launches), (status, 2))
                self.assertEqual(twice.stdout, b"")
                self.assertIn(b"launch failure again", twice.stderr)

    def test_a_program_that_started_is_never_rerun(self):
        # What a program may write and exit with that comes close to a launch failure's.
        for program, status in (
            ("echo failed >&2; exit 1", 1),
            ("printf '%s' \"$MESSAGE\"; exit 2", 2),  # the words, another status
            ("printf '%s' \"$MESSAGE\" >&2; exit 1", 1),  # the other stream
            ("printf '%s\\nmore\\n' \"$MESSAGE\"; exit 1", 1),  # followed by its own output
            ("echo first; printf '%s' \"$MESSAGE\"; exit 1", 1),  # after its own output
        ):
            with self.subTest(program=program):
                started = run(program)
                self.assertEqual((started.status, started.launches), (status, 1))
                self.assertNotIn(b"run-emulated", started.stderr)

    def test_output_and_exit_status_pass_through(self):
        # Output short enough to be held back while it might be Wine's, and long output that
        # streams; bytes as they are, with carriage returns and no final newline.
        long_output = "x" * 70000
        for program, status, stdout, stderr in (
            ("printf 'Application\\r\\n\\001'; printf 'err' >&2; exit 3", 3,
             b"Application\r\n\x01", b"err"),
            (f"printf {long_output}; printf 'wine: failed' >&2", 0, long_output.encode(),
             b"wine: failed"),
            (KILLED_BY_SIGTERM, -15, b"", b""),
        ):
            with self.subTest(program=program[:60]):
                passed = run(program)
                self.assertEqual((passed.status, passed.stdout, passed.stderr),
                                 (status, stdout, stderr))

    def test_the_programs_status_passes_whatever_its_caller_ignored(self):
        # SIGCHLD ignored would have the emulator reaped unwaited; SIGTERM ignored and blocked
        # would keep the launcher from ending by the program's signal.
        def ignore_and_block():
            for ignored in (signal.SIGCHLD, signal.SIGTERM):
                signal.signal(ignored, signal.SIG_IGN)
                signal.pthread_sigmask(signal.SIG_BLOCK, {ignored})

        for program, status in (("exit 3", 3), (KILLED_BY_SIGTERM, -15)):
            with self.subTest(program=program):
                self.assertEqual(run(program, preexec_fn=ignore_and_block).status, status)

    def test_wine_runs_in_the_c_locale_whatever_the_callers(self):
        # Its launch failures are known by their English words.
        caller = {"LC_ALL": "fr_FR.UTF-8", "LANGUAGE": "fr"}
        seen = run("printf '%s %s' \"$LC_ALL\" \"${LANGUAGE-unset}\"", caller=caller)
        self.assertEqual(seen.stdout, b"C.UTF-8 unset")

    def test_an_output_that_takes_no_more_fails_the_programs_write(self):
        # A reader gone, as `| head -1` leaves it, and a full disk: the program's next write fails
        # as it would without the launcher, and its other stream and exit status pass through.
        program = "trap '' PIPE; echo one; sleep 0.5; echo two || { echo refused >&2; exit 3; }"
        reader, closed = os.pipe()
        os.close(reader)
        # Under qemu, whose launch failures are on standard error only, standard output is the
        # program's own: its first and only write fails too, as gifdib's `--help >/dev/full`.
        once = "trap '' PIPE; echo one || { echo refused >&2; exit 3; }"
        with open(closed, "wb") as closed, open("/dev/full", "wb") as full:
            for output in (closed, full):
                for emulator, command in (("wine", program), ("qemu-s390x", once)):
                    with self.subTest(output=output, emulator=emulator):
                        refused = run(command, emulator=emulator, stdout=output)
                        self.assertEqual(refused.status, 3)
                        self.assertTrue(refused.stderr.endswith(b"refused\n"), refused.stderr)
                        self.assertNotIn(b"run-emulated", refused.stderr)

    def test_a_helper_left_holding_the_output_does_not_hold_the_launcher(self):
        # As Wine's server can: the program has exited, a process it started keeps its pipes.
        left = run("sleep 30 & echo exited", timeout=15)
        self.assertEqual((left.status, left.stdout), (0, b"exited\n"))


if __name__ == "__main__":
    # The launcher is waited for, whatever SIGCHLD the test was started with.
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
    unittest.main()
