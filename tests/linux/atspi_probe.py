#!/usr/bin/env python3
"""What a screen reader sees of a running program, asked through AT-SPI (pyatspi).

  atspi_probe.py APP tree WINDOW        every object of APP's window named WINDOW, the window
                                        first, one a line: DEPTH ROLE NAME STATES, separated
                                        by tabs, the states comma-separated
  atspi_probe.py APP press WINDOW NAME  does the press action of the object NAME in WINDOW, as
                                        a screen reader's user does to click a button
  atspi_probe.py APP listen [SECONDS]   prints "listening" once it listens, then one line for
                                        each change of a name, each object that shows or hides
                                        and each change of enabled in APP, as it comes:
                                        EVENT ROLE NAME, separated by tabs (a state's event
                                        ends in =1 or =0); for SECONDS (120 by default)

Exit status 0; 1 when APP, WINDOW or NAME cannot be found, with a message on standard error;
2 for a wrong command line; 3 when pyatspi is not installed (python3-pyatspi).
"""
import sys

try:
    import pyatspi
    from gi.repository import Atspi, GLib
except ImportError as error:
    print(f"atspi_probe: pyatspi is not installed (python3-pyatspi): {error}", file=sys.stderr)
    sys.exit(3)

# A program registers with the AT-SPI registry a moment after it starts.
APP_WAIT_SECONDS = 10


class NotFound(Exception):
    pass


def fresh(obj):
    # What the program says now, not what an earlier question left in libatspi's cache.
    obj.clear_cache()
    return obj


def application(name):
    deadline = GLib.get_monotonic_time() + APP_WAIT_SECONDS * 1000000
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == name:
                return app
        if GLib.get_monotonic_time() >= deadline:
            raise NotFound(f"no application {name!r} on the accessibility bus")
        GLib.usleep(100000)


def window(app, name):
    for w in fresh(app):
        if w is not None and fresh(w).name == name:
            return w
    names = [w.name for w in app if w is not None]
    raise NotFound(f"no window {name!r} in {app.name!r} (windows: {names})")


def states(obj):
    return ",".join(sorted(pyatspi.stateToString(s) for s in obj.getState().getStates()))


def clean(text):
    return (text or "").replace("\t", " ").replace("\n", " ")


def describe(obj):
    return f"{obj.getRoleName()}\t{clean(obj.name)}"


def tree(app, window_name):
    def walk(obj, depth):
        fresh(obj)
        print(f"{depth}\t{describe(obj)}\t{states(obj)}")
        for child in obj:
            if child is not None:
                walk(child, depth + 1)

    walk(window(app, window_name), 0)


def press_action(obj):
    """obj's Action interface and the index of its press action, or None."""
    try:
        action = obj.queryAction()
    except NotImplementedError:
        return None
    for i in range(action.nActions):
        if action.getName(i).lower() in ("press", "click"):
            return action, i
    return None


def press(app, window_name, name):
    def find(obj):
        if fresh(obj).name == name and press_action(obj) is not None:
            return obj
        for child in obj:
            found = find(child) if child is not None else None
            if found is not None:
                return found
        return None

    target = find(window(app, window_name))
    if target is None:
        raise NotFound(f"nothing named {name!r} in {window_name!r} has a press action")
    action, index = press_action(target)
    action.doAction(index)


def listen(app, seconds):
    pid = app.get_process_id()

    def heard(event):
        try:
            if event.source.get_process_id() != pid:
                return
            kind = event.type
            if kind.startswith("object:state-changed:"):
                kind += f"={event.detail1}"
            print(f"{kind}\t{describe(fresh(event.source))}", flush=True)
        except GLib.Error:
            pass  # the object went before it was asked about

    events = ["object:property-change:accessible-name", "object:state-changed:showing",
              "object:state-changed:enabled"]
    pyatspi.Registry.registerEventListener(heard, *events)
    print("listening", flush=True)
    GLib.timeout_add_seconds(seconds, lambda: pyatspi.Registry.stop())
    pyatspi.Registry.start()


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    app_name, command, args = argv[1], argv[2], argv[3:]
    try:
        if command == "tree" and len(args) == 1:
            tree(application(app_name), args[0])
        elif command == "press" and len(args) == 2:
            press(application(app_name), *args)
        elif command == "listen" and len(args) <= 1 and all(a.isdigit() for a in args):
            listen(application(app_name), int(args[0]) if args else 120)
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except NotFound as error:
        print(f"atspi_probe: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
