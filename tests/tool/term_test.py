"""`comx term`: what is typed goes to the modem and its answers are shown, in the order of the
dialogue; Ctrl-] ends the session with the port closed and the driver unloaded clean."""
import sys

from comx_run import Running, check

QUIT = b"\x1d"


def main():
    comx = sys.argv[1]
    term = Running(comx, "term", "--handset", "modem", "--baud", "9600")
    term.wait_for("open at 9600 8N1 with a modem handset")
    term.type(b"ATI\r")
    term.wait_for("COMX emulated handset")
    term.wait_for("OK")
    term.type(b"ATD1\r")
    term.wait_for("CONNECT 115200")
    term.type(QUIT)
    status, output, errors = term.finish()
    check(status == 0, "comx term ended with %d:\n%s\n%s" % (status, output, errors))
    check("closed" in output and "driver unloaded: nothing left behind" in output, "not closed clean:\n" + output)


main()
