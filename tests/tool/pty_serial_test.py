"""`comx pty` used by a serial library nobody here wrote (Debian's python3-serial): it opens the
pty by its link, sets 9600 baud and two stop bits (which the bridge must pass to the port; a
Linux pty keeps no data bits or parity of its own, so those stay 8N), sends AT and reads OK from
the emulated modem through the driver; a second open finds the port still there; SIGINT ends the
bridge with the driver unloaded clean and the link gone. With two loopback handsets, each pty
(by its numbered link) reaches its own port."""
import os
import re
import signal
import sys
import tempfile

import serial  # python3-serial

from comx_run import Running, check

READ_TIMEOUT_S = 10


def ask(port, command, answer):
    port.reset_input_buffer()
    port.write(command)
    reply = port.read_until(answer)
    check(reply.endswith(answer), "sent %r, read %r instead of %r" % (command, reply, answer))


def main():
    comx = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        link = os.path.join(folder, "ttyCOMX")
        bridge = Running(comx, "pty", "--link", link)
        line = bridge.wait_for("<->")
        match = re.search(r"(COM\d+) <-> (\S+), linked as (\S+)", line)
        check(match is not None, "no pty in %r" % line)
        com_name, path, shown_link = match.groups()
        check(shown_link == link and os.path.realpath(link) == path, "%s does not lead to %s" % (link, path))

        with serial.Serial(link, 9600, stopbits=serial.STOPBITS_TWO, timeout=READ_TIMEOUT_S) as port:
            ask(port, b"AT\r", b"OK\r\n")
        bridge.wait_for("%s: the program on the pty set the line to 9600 8N2" % com_name)

        with serial.Serial(path, 115200, timeout=READ_TIMEOUT_S) as port:
            ask(port, b"ATI\r", b"OK\r\n")
        bridge.wait_for("set the line to 115200 8N1")

        status, output, errors = bridge.stop(signal.SIGINT)
        check(status == 0, "comx pty ended with %d:\n%s\n%s" % (status, output, errors))
        check("driver unloaded: nothing left behind" in output, "not unloaded clean:\n" + output)
        check(not os.path.lexists(link), "the link %s is left behind" % link)

        bridge = Running(comx, "pty", "--handsets", "2", "--handset", "loopback", "--link", link)
        first = bridge.wait_for("<->")
        second = bridge.wait_for("<->")
        check(first.endswith("linked as %s (115200 8N1)" % link) and
              second.endswith("linked as %s1 (115200 8N1)" % link), "links: %r, %r" % (first, second))
        for path, text in [(link, b"to the first handset"), (link + "1", b"and to the second")]:
            with serial.Serial(path, 115200, timeout=READ_TIMEOUT_S) as port:
                port.write(text)
                echoed = port.read(len(text))
                check(echoed == text, "%s echoed %r for %r" % (path, echoed, text))
        status, output, errors = bridge.stop(signal.SIGTERM)
        check(status == 0 and "driver unloaded: nothing left behind" in output,
              "two ptys ended with %d:\n%s\n%s" % (status, output, errors))


main()
