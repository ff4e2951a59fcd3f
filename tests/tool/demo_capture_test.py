"""`comx demo --capture FILE`: every step of the port's life in order, each with its virtual time,
and a capture that tshark (Wireshark's reader, nobody's here) decodes into the CDC-ACM requests
and the AT dialogue the demo had with the modem. With --hive the registry carries over: a COM
name stored in it is the one the next run's port takes; a hive file that cannot be read is refused and left as
it was."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from comx_run import check, run

# Steps the demo shows, in order.
STEPS = [
    "driver loaded",
    "modem handset plugged in",
    "port started: \\Device\\VUV_Avaroz0, COM",
    "device map: SERIALCOMM",
    "interface: \\??\\USB#VID_1234&PID_5678",
    "opened \\\\.\\COM",
    "line set to 115200 8N1",
    "modem status before dialling: CTS DSR",
    'sent "AT"         received OK',
    'sent "ATI"        received COMX emulated handset | OK',
    'sent "ATD5551234" received CONNECT 115200',
    "modem status once connected: CTS DSR DCD",
    'the far end echoed 18: "Hello through COMX"',
    'sent "+++"        received OK after the guard time',
    'sent "ATH"        received OK',
    "modem status after hanging up: CTS DSR",
    "closed \\\\.\\COM",
    "unplugged: surprise removal and removal, the device map entry and the interface gone",
    "driver unloaded: nothing left behind",
]

# What tshark must find in the capture, in order.
DECODED = [
    "GET DESCRIPTOR Request CONFIGURATION",
    "SET LINE CODING Request",
    "SET CONTROL LINE STATE Request",
    "Sent AT Command: AT",
    "Rcvd AT Command: AT",
    "Sent AT Command: ATI",
    "Sent AT Command: ATD5551234",
    "SERIAL STATE",
    "Sent AT Command: ATH",
]


def in_order(lines, expected, what):
    at = 0
    for text in expected:
        while at < len(lines) and text not in lines[at]:
            at += 1
        check(at < len(lines), "%s: %r missing or out of order in:\n%s" % (what, text, "\n".join(lines)))
        at += 1


def main():
    comx = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        capture = os.path.join(folder, "demo.pcap")
        status, out, err = run(comx, "demo", "--capture", capture)
        check(status == 0, "demo failed (%d):\n%s\n%s" % (status, out, err))
        lines = out.splitlines()
        in_order(lines, STEPS, "demo output")
        steps = [line for line in lines if line.startswith("[")]
        check(all(re.match(r"\[\s*\d+\.\d{6}\] ", line) for line in steps), "a step without its time")
        times = [float(line[1:line.index("]")]) for line in steps]
        check(times == sorted(times), "step times go back")
        done = re.search(r"demo done in (\d+\.\d+) s of virtual time", out)
        check(done is not None and float(done.group(1)) == times[-1], "no total time: " + lines[-1])

        if shutil.which("tshark") is None:
            print("tshark is not installed: the capture is not read")
            sys.exit(77)
        decoded = subprocess.run(["tshark", "-r", capture, "-T", "fields", "-e", "_ws.col.Info"],
                                 capture_output=True, text=True, timeout=60)
        check(decoded.returncode == 0, "tshark cannot read the capture: " + decoded.stderr)
        in_order(decoded.stdout.splitlines(), DECODED, "tshark")

        # The first run stores the handset's COM name; given another in the hive, as Device
        # Manager's port settings would, the next run's port takes that one.
        hive = os.path.join(folder, "hive")
        status, out, err = run(comx, "demo", "--hive", hive)
        check(status == 0 and "registry saved to " + hive in out, "demo with a new hive:\n%s\n%s" % (out, err))
        first = re.search(r"port started: \S+, (COM\d+)", out).group(1)
        with open(hive) as file:
            stored = file.read()
        check('"PortName"=sz:"%s"' % first in stored, "no PortName %s in the hive" % first)
        with open(hive, "w") as file:
            file.write(stored.replace('"PortName"=sz:"%s"' % first, '"PortName"=sz:"COM9"'))
        status, out, err = run(comx, "demo", "--hive", hive)
        check(status == 0 and "registry loaded from " + hive in out, "demo with a stored hive:\n%s\n%s" % (out, err))
        check("port started: \\Device\\VUV_Avaroz0, COM9" in out and "opened \\\\.\\COM9" in out,
              "the stored COM name is not taken:\n" + out)

        with open(hive, "w") as file:
            file.write("not a hive\n")
        status, out, err = run(comx, "demo", "--hive", hive)
        check(status != 0 and "not a COMX registry hive" in err, "a bad hive: %d %r" % (status, err))
        with open(hive) as file:
            check(file.read() == "not a hive\n", "the unreadable hive file was overwritten")


main()
