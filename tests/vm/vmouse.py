#!/usr/bin/python3
"""A mouse, and optionally a keyboard, made through /dev/uinput (raw ioctls, no third-party
module), driven through a FIFO.

    vmouse.py [--keyboard KEYBOARD_NAME] NAME FIFO READYFILE

creates a relative mouse called NAME with the left, middle, right, side and extra buttons and a
wheel (and a keyboard with keys 1-255), writes "mouse /dev/input/eventN" (and "keyboard ...")
to READYFILE, then reads command lines from FIFO:
    move DX DY                    relative motion
    button left|middle|right|side|extra down|up
    wheel N                       N notches (positive: away from the user)
    key NAME|CODE down|up|tap     a..z, esc, enter, space, or an evdev key code
    sleep MS
    plug                          a second mouse, "NAME 2"; answers with its node
    unplug                        removes it
    use 1|2                       the mouse that pointer commands go to from now on
    grab NODE                     tries EVIOCGRAB on NODE and lets go again; answers "grabbed"
                                  or the error's name (EBUSY when another reader holds it)
Each line is answered with "ok N" (N commands done so far), followed by the answer if the command
has one, appended to READYFILE.ack, so that a caller can write a whole gesture at once and wait
for its last step: the timing inside a gesture is this process's, not the shell's.
"""
import errno, fcntl, os, struct, sys, time

EV_SYN, EV_KEY, EV_REL = 0x00, 0x01, 0x02
REL_X, REL_Y, REL_WHEEL = 0x00, 0x01, 0x08
BUTTONS = {"left": 0x110, "right": 0x111, "middle": 0x112, "side": 0x113, "extra": 0x114}
KEYS = {"esc": 1, "enter": 28, "space": 57}
for _row, _first in (("qwertyuiop", 16), ("asdfghjkl", 30), ("zxcvbnm", 44)):
    KEYS.update((c, _first + i) for i, c in enumerate(_row))
BUS_VIRTUAL = 0x06


def _ioc(direction, kind, nr, size):
    return (direction << 30) | (size << 16) | (ord(kind) << 8) | nr


UI_DEV_CREATE = _ioc(0, "U", 1, 0)
UI_DEV_DESTROY = _ioc(0, "U", 2, 0)
UI_DEV_SETUP = _ioc(1, "U", 3, 92)  # struct uinput_setup
UI_SET_EVBIT = _ioc(1, "U", 100, 4)
UI_SET_KEYBIT = _ioc(1, "U", 101, 4)
UI_SET_RELBIT = _ioc(1, "U", 102, 4)
UI_GET_SYSNAME = _ioc(2, "U", 44, 64)
EVIOCGRAB = _ioc(1, "E", 0x90, 4)
EVENT = struct.Struct("llHHi")  # struct input_event on 64-bit


class Device:
    def __init__(self, name, product, keys, rels=()):
        self.fd = os.open("/dev/uinput", os.O_WRONLY | os.O_NONBLOCK)
        fcntl.ioctl(self.fd, UI_SET_EVBIT, EV_KEY)
        for code in keys:
            fcntl.ioctl(self.fd, UI_SET_KEYBIT, code)
        if rels:
            fcntl.ioctl(self.fd, UI_SET_EVBIT, EV_REL)
            for code in rels:
                fcntl.ioctl(self.fd, UI_SET_RELBIT, code)
        setup = struct.pack("HHHH80sI", BUS_VIRTUAL, 0x1234, product, 1, name.encode(), 0)
        fcntl.ioctl(self.fd, UI_DEV_SETUP, setup)
        fcntl.ioctl(self.fd, UI_DEV_CREATE)
        buf = bytearray(64)
        fcntl.ioctl(self.fd, UI_GET_SYSNAME, buf)
        self.sysname = buf.split(b"\0")[0].decode()
        self.node = self._node()

    def _node(self):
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

    def close(self):
        fcntl.ioctl(self.fd, UI_DEV_DESTROY)
        os.close(self.fd)


def mouse(name, product):
    # A wheel, as ordinary mice have: without one, libinput makes the middle button a scroll
    # button by default, and holds its press back until the release.
    return Device(name, product, BUTTONS.values(), (REL_X, REL_Y, REL_WHEEL))


def try_grab(node):
    try:
        fd = os.open(node, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
    try:
        fcntl.ioctl(fd, EVIOCGRAB, 1)
        fcntl.ioctl(fd, EVIOCGRAB, 0)
        return "grabbed"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
    finally:
        os.close(fd)


def serve(name, fifo, readyfile, keyboard_name):
    mice = {"1": mouse(name, 0x0002)}
    keyboard = Device(keyboard_name, 0x0001, range(1, 256)) if keyboard_name else None
    with open(readyfile + ".tmp", "w") as f:
        f.write("mouse %s\n" % mice["1"].node)
        if keyboard:
            f.write("keyboard %s\n" % keyboard.node)
    os.rename(readyfile + ".tmp", readyfile)
    current = mice["1"]
    done = 0
    ack = open(readyfile + ".ack", "a", buffering=1)
    while True:
        with open(fifo) as f:  # reopened after each writer closes
            for line in f:
                words = line.split()
                if not words:
                    continue
                answer = ""
                try:
                    command, args = words[0], words[1:]
                    if command == "move":
                        current.emit((EV_REL, REL_X, int(args[0])), (EV_REL, REL_Y, int(args[1])))
                    elif command == "button":
                        current.emit((EV_KEY, BUTTONS[args[0]], 1 if args[1] == "down" else 0))
                    elif command == "wheel":
                        current.emit((EV_REL, REL_WHEEL, int(args[0])))
                    elif command == "key":
                        code = int(args[0]) if args[0].isdigit() else KEYS[args[0]]
                        if args[1] in ("down", "tap"):
                            keyboard.emit((EV_KEY, code, 1))
                        if args[1] == "tap":
                            time.sleep(0.03)
                        if args[1] in ("up", "tap"):
                            keyboard.emit((EV_KEY, code, 0))
                    elif command == "sleep":
                        time.sleep(int(args[0]) / 1000)
                    elif command == "plug":
                        mice["2"] = mouse(name + " 2", 0x0003)
                        answer = mice["2"].node
                    elif command == "unplug":
                        mice.pop("2").close()
                    elif command == "use":
                        current = mice[args[0]]
                    elif command == "grab":
                        answer = try_grab(args[0])
                    else:
                        raise ValueError("unknown command")
                except (LookupError, ValueError, AttributeError, OSError) as e:
                    print("vmouse: %s: %s" % (line.strip(), e), file=sys.stderr)
                    answer = "error"
                done += 1
                ack.write(("ok %d %s" % (done, answer)).rstrip() + "\n")


if __name__ == "__main__":
    argv = sys.argv[1:]
    keyboard_name = None
    if len(argv) == 5 and argv[0] == "--keyboard":
        keyboard_name, argv = argv[1], argv[2:]
    if len(argv) != 3:
        sys.exit(__doc__)
    serve(*argv, keyboard_name)
