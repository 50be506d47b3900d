#!/usr/bin/python3
"""A screen reader following the keyboard focus, for the window tests: starts
the window process (argv[1] --window) on the display in DISPLAY, gives it the
state line argv[2], listens for focus events, presses Tab with xdotool, moves
the focus itself through the Component interface, presses Enter, and prints
one JSON report on standard output. Every wait is a safety net; what the test
checks is the report."""

import subprocess
import sys

# Nothing written beside the sources when the shared helpers are imported.
sys.dont_write_bytecode = True

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import pyatspi  # noqa: E402

from atspi_reader import eventually, find, read_window  # noqa: E402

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

    def steps(window, app, report):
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

    read_window(exe, state_line, steps, rest="lines")


if __name__ == "__main__":
    main()
