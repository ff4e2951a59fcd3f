"""What the tests of the comx tool share: running it with a bounded wait, and a running comx
whose output lines are read as they come, each wait bounded."""
import os
import select
import subprocess
import sys
import time

TIMEOUT_S = 30


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def run(comx, *arguments, timeout_s=TIMEOUT_S):
    """Runs comx to its end; (exit status, stdout, stderr)."""
    done = subprocess.run([comx, *arguments], capture_output=True, text=True, timeout=timeout_s)
    return done.returncode, done.stdout, done.stderr


class Running:
    """A comx left running, its stdout read line by line."""

    def __init__(self, comx, *arguments):
        self.process = subprocess.Popen([comx, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = []
        self._pending = b""
        self._next = 0  # the first line the next wait looks at

    def wait_for(self, text, timeout_s=TIMEOUT_S):
        """The next line holding `text`, after the line the last wait found (so the waits follow the
        output in order); fails after the timeout."""
        deadline = time.monotonic() + timeout_s
        while True:
            while self._next < len(self.lines):
                line = self.lines[self._next]
                self._next += 1
                if text in line:
                    return line
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            ready, _, _ = select.select([self.process.stdout], [], [], remaining)
            if not ready:
                break
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                break
            self._pending += chunk
            while b"\n" in self._pending:
                line, self._pending = self._pending.split(b"\n", 1)
                self.lines.append(line.decode(errors="replace"))
        self.process.kill()
        fail("comx never printed %r; it printed:\n%s\n%s" % (text, "\n".join(self.lines),
                                                            self.process.stderr.read().decode(errors="replace")))

    def type(self, text):
        """Writes `text` to comx's input."""
        self.process.stdin.write(text)
        self.process.stdin.flush()

    def finish(self):
        """Waits for comx to end by itself: (exit status, all of stdout, stderr)."""
        out, err = self.process.communicate(timeout=TIMEOUT_S)
        self.lines.extend((self._pending + out).decode(errors="replace").splitlines())
        return self.process.returncode, "\n".join(self.lines), err.decode(errors="replace")

    def stop(self, signal_number):
        """Sends the signal and waits for the end: (exit status, the rest of stdout, stderr)."""
        self.process.send_signal(signal_number)
        out, err = self.process.communicate(timeout=TIMEOUT_S)
        rest = (self._pending + out).decode(errors="replace")
        self.lines.extend(rest.splitlines())
        return self.process.returncode, "\n".join(self.lines), err.decode(errors="replace")
