#!/usr/bin/python3
"""A screen reader following the keyboard focus, for the window tests: starts
the window process (argv[1] --window) on the display in DISPLAY, gives it the
state line argv[2], listens for focus events, presses Tab with xdotool, moves
the focus itself through the Component interface, presses Enter, and prints
one JSON report on standard output. Every wait is a safety net; what the test
checks is the report."""

import json
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

LIMIT = 60.0


def eventually(probe):
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        GLib.MainContext.default().iteration(False)
        try:
            value = probe()
        except Exception:  # the tree changes under the reader
            value = None
        if value:
            return value
        time.sleep(0.02)
    return None


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "Brelvane Desktop":
            return app
    return None


def find(app, role, name):
    stack = [app]
    while stack:
        node = stack.pop()
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            if child.getRoleName() == role and child.name == name:
                return child
            stack.append(child)
    return None


def focused(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_FOCUSABLE) and states.contains(pyatspi.STATE_FOCUSED)


def main():
    exe, state_line = sys.argv[1], sys.argv[2]
    events = []

    def heard(event):
        try:
            events.append([event.type, event.source.getRoleName(), event.source.name, event.detail1])
        except Exception:
            pass

    listener = Atspi.EventListener.new(heard)
    listener.register("object:state-changed:focused")
    listener.register("focus:")

    def gained(kind, role, name):
        return lambda: any(e[0].startswith(kind) and e[1] == role and e[2] == name and
                           (kind == "focus" or e[3] == 1) for e in events)

    window = subprocess.Popen([exe, "--window"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    report = {}
    try:
        window.stdin.write(state_line + "\n")
        window.stdin.flush()
        app = eventually(application)
        report["application"] = app is not None
        if app is None:
            return report
        report["title"] = bool(eventually(lambda: find(app, "label", "Choose your agent")))
        card = find(app, "radio button", "Claude Code")
        report["focused_before"] = bool(card and focused(card))

        ids = subprocess.run(["xdotool", "search", "--name", "^Brelvane Desktop$"], capture_output=True, text=True)
        window_id = ids.stdout.split("\n")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id])
        subprocess.run(["xdotool", "key", "Tab"])
        report["tab_state_event"] = bool(eventually(gained("object:state-changed:focused", "radio button",
                                                           "Claude Code")))
        report["tab_focus_event"] = bool(eventually(gained("focus", "radio button", "Claude Code")))
        report["tab_state"] = bool(card and eventually(lambda: focused(card)))

        # The reader moves the focus to Continue; Enter then presses it.
        button = find(app, "push button", "Continue")
        report["grabbed"] = bool(button and button.queryComponent().grabFocus())
        report["grab_state_event"] = bool(eventually(gained("object:state-changed:focused", "push button",
                                                            "Continue")))
        report["card_let_go"] = bool(eventually(lambda: not focused(card)))
        subprocess.run(["xdotool", "key", "Return"])
        report["next_title"] = bool(eventually(lambda: find(app, "label", "Install Claude Code")))
        return report
    finally:
        window.stdin.close()
        rest = window.stdout.read()
        report["status"] = window.wait(timeout=LIMIT)
        report["lines"] = rest
        print(json.dumps(report))


if __name__ == "__main__":
    main()
