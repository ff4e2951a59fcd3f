"""`comx transfer`: a 10 MB file (argument 2: megabytes; the sanitizer builds, many times slower
per byte, send 1) goes through the port to the loopback handset and comes back
intact, with its progress and rate shown; to a sink, and under RTS/CTS flow control, it arrives
whole; and what the tool refuses
it refuses with a clear message and a failing status."""
import os
import random
import re
import sys
import tempfile

from comx_run import check, run

MEGABYTE = 1024 * 1024
TRANSFER_TIMEOUT_S = 100


def transfer(comx, *arguments):
    status, out, err = run(comx, "transfer", *arguments, timeout_s=TRANSFER_TIMEOUT_S)
    check(status == 0, "transfer %s failed (%d):\n%s\n%s" % (" ".join(arguments), status, out, err))
    return out, err


def main():
    comx = sys.argv[1]
    size = int(sys.argv[2]) * MEGABYTE
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "transferred.bin")
        with open(path, "wb") as file:
            file.write(random.Random(17).randbytes(size))

        # The virtual clock runs the bus's own timing as fast as the host can.
        out, err = transfer(comx, path, "--handset", "loopback", "--clock", "virtual")
        done = re.search(r"transfer done: (\d+) bytes sent, (\d+) came back intact in ([\d.]+) s, ([\d.]+) MB/s", out)
        check(done is not None, "no summary in:\n" + out)
        check(int(done.group(1)) == size and int(done.group(2)) == size, "sizes: " + done.group(0))
        check(float(done.group(4)) > 0.1, "rate: " + done.group(0))
        progress = [line for line in err.splitlines() if re.match(r"\[[#-]{30}\]\s+\d+%", line)]
        percents = [int(re.search(r"(\d+)%", line).group(1)) for line in progress]
        check(len(percents) >= 10 and percents == sorted(percents) and percents[-1] == 100,
              "progress: %s" % percents)
        print(done.group(0))

        small = os.path.join(folder, "small.bin")
        with open(small, "wb") as file:
            file.write(bytes(range(256)) * 64)
        for arguments, result in [
            (["--handset", "sink"], "16384 reached the sink intact"),
            (["--handset", "loopback", "--rtscts", "--baud", "9600", "--stop-bits", "2"], "16384 came back intact"),
        ]:
            out, _ = transfer(comx, small, "--clock", "virtual", "--no-progress", *arguments)
            check(result in out, "%s: %s" % (arguments, out))

        for arguments, message in [
            ([os.path.join(folder, "absent")], "File does not exist"),
            ([small, "--handset", "modem"], "needs a loopback or sink handset"),
            ([small, "--handset", "printer"], "printer"),
            ([small, "--data-bits", "9"], "data-bits"),
            ([small, "--clock", "sundial"], "sundial"),
        ]:
            status, out, err = run(comx, "transfer", *arguments)
            check(status != 0 and message in err, "%s: status %d, %r" % (arguments, status, err))


main()
