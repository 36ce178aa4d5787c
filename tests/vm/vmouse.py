#!/usr/bin/python3
"""A mouse made through /dev/uinput (raw ioctls, no third-party module), driven through a FIFO.

    vmouse.py NAME FIFO READYFILE

creates a relative mouse called NAME with the left, middle and right buttons and a wheel, writes its
/dev/input/eventN path to READYFILE, then reads command lines from FIFO:
    move DX DY                    relative motion
    button left|middle|right down|up
    sleep MS
Each line is answered with "ok N" (N commands done so far) appended to READYFILE.ack, so
that a caller can write a whole gesture at once and wait for its last step: the timing
inside a gesture is this process's, not the shell's.
"""
import fcntl, os, struct, sys, time

EV_SYN, EV_KEY, EV_REL = 0x00, 0x01, 0x02
REL_X, REL_Y, REL_WHEEL = 0x00, 0x01, 0x08
BUTTONS = {"left": 0x110, "right": 0x111, "middle": 0x112}
BUS_VIRTUAL = 0x06


def _ioc(direction, kind, nr, size):
    return (direction << 30) | (size << 16) | (ord(kind) << 8) | nr


UI_DEV_CREATE = _ioc(0, "U", 1, 0)
UI_DEV_SETUP = _ioc(1, "U", 3, 92)  # struct uinput_setup
UI_SET_EVBIT = _ioc(1, "U", 100, 4)
UI_SET_KEYBIT = _ioc(1, "U", 101, 4)
UI_SET_RELBIT = _ioc(1, "U", 102, 4)
UI_GET_SYSNAME = _ioc(2, "U", 44, 64)
EVENT = struct.Struct("llHHi")  # struct input_event on 64-bit


class Mouse:
    def __init__(self, name):
        self.fd = os.open("/dev/uinput", os.O_WRONLY | os.O_NONBLOCK)
        fcntl.ioctl(self.fd, UI_SET_EVBIT, EV_KEY)
        for code in BUTTONS.values():
            fcntl.ioctl(self.fd, UI_SET_KEYBIT, code)
        fcntl.ioctl(self.fd, UI_SET_EVBIT, EV_REL)
        # A wheel, as ordinary mice have: without one, libinput makes the middle button a
        # scroll button by default, and holds its press back until the release.
        for code in (REL_X, REL_Y, REL_WHEEL):
            fcntl.ioctl(self.fd, UI_SET_RELBIT, code)
        setup = struct.pack("HHHH80sI", BUS_VIRTUAL, 0x1234, 0x0002, 1, name.encode(), 0)
        fcntl.ioctl(self.fd, UI_DEV_SETUP, setup)
        fcntl.ioctl(self.fd, UI_DEV_CREATE)
        buf = bytearray(64)
        fcntl.ioctl(self.fd, UI_GET_SYSNAME, buf)
        self.sysname = buf.split(b"\0")[0].decode()

    def node(self):
        directory = "/sys/devices/virtual/input/" + self.sysname
        for _ in range(500):
            for entry in os.listdir(directory):
                if entry.startswith("event") and os.path.exists("/dev/input/" + entry):
                    return "/dev/input/" + entry
            time.sleep(0.01)
        raise RuntimeError("no /dev/input/event node for " + self.sysname)

    def emit(self, *events):
        data = b"".join(EVENT.pack(0, 0, t, c, v) for t, c, v in events)
        os.write(self.fd, data + EVENT.pack(0, 0, EV_SYN, 0, 0))


def serve(name, fifo, readyfile):
    mouse = Mouse(name)
    with open(readyfile + ".tmp", "w") as f:
        f.write(mouse.node() + "\n")
    os.rename(readyfile + ".tmp", readyfile)
    done = 0
    ack = open(readyfile + ".ack", "a", buffering=1)
    while True:
        with open(fifo) as f:  # reopened after each writer closes
            for line in f:
                words = line.split()
                if not words:
                    continue
                if words[0] == "move":
                    mouse.emit((EV_REL, REL_X, int(words[1])), (EV_REL, REL_Y, int(words[2])))
                elif words[0] == "button":
                    mouse.emit((EV_KEY, BUTTONS[words[1]], 1 if words[2] == "down" else 0))
                elif words[0] == "sleep":
                    time.sleep(int(words[1]) / 1000)
                else:
                    print("vmouse: unknown command: " + line.strip(), file=sys.stderr)
                done += 1
                ack.write("ok %d\n" % done)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    serve(*sys.argv[1:])
