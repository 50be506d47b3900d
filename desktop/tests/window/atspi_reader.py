#!/usr/bin/python3
"""An assistive technology for the window tests: reads the window through
AT-SPI as a screen reader does and presses its controls through the Action
interface.

Run on a session bus whose accessibility bus it reaches: starts the window
process (argv[1] --window), gives it the state line argv[2], then follows the
steps and prints one JSON report on standard output. Every wait is a safety
net; what the test checks is the report."""

import json
import select
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

LIMIT = 60.0


def pump():
    """Dispatches the events the bus has brought (for the readers' listeners)."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def eventually(probe, limit=LIMIT):
    """The first true value of `probe`, dispatching the bus's events while
    waiting; None after `limit` seconds. The other readers share it."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        pump()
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


def items(app):
    """Every node below the application: (role name, name, state set, node)."""
    found = []
    stack = [app]
    while stack:
        node = stack.pop()
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            found.append((child.getRoleName(), child.name, child.getState(), child))
            stack.append(child)
    return found


def find(app, role, name):
    for r, n, _, node in items(app):
        if r == role and n == name:
            return node
    return None


def read_line(stream, limit=LIMIT):
    ready, _, _ = select.select([stream], [], [], limit)
    if not ready:
        return None
    line = stream.readline()
    return line.rstrip("\n") if line else None


def start_window(exe, state_line):
    """The window process (`exe` --window), given the app's state line."""
    window = subprocess.Popen([exe, "--window"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    window.stdin.write(state_line + "\n")
    window.stdin.flush()
    return window


def read_window(exe, state_line, steps, rest=None):
    """Starts the window with the state line and, once its application is on
    the bus, runs `steps(window, app, report)`; then ends the window and
    prints the report with its exit status and, under `rest` when named, the
    lines it wrote after the steps."""
    window = start_window(exe, state_line)
    report = {}
    try:
        app = eventually(application)
        report["application"] = app is not None
        if app is not None:
            steps(window, app, report)
    finally:
        window.stdin.close()
        lines = window.stdout.read()
        report["status"] = window.wait(timeout=LIMIT)
        if rest:
            report[rest] = lines
        print(json.dumps(report))


def choose_and_continue(window, app, report):
    report["title"] = bool(eventually(lambda: find(app, "label", "Choose your agent")))
    cards = eventually(lambda: [(n, s.contains(pyatspi.STATE_CHECKED)) for r, n, s, _ in items(app)
                                if r == "radio button"])
    report["cards"] = cards or []

    # A card pressed through the Action interface writes what a click writes.
    card = find(app, "radio button", "Codex")
    report["card_pressed"] = bool(card and card.queryAction().doAction(0))
    report["card_line"] = read_line(window.stdout)

    # Continue goes on to the next page, whose title the reader then sees.
    button = find(app, "push button", "Continue")
    actions = button.queryAction() if button else None
    report["continue_action"] = actions.getName(0) if actions else None
    report["continue_pressed"] = bool(actions and actions.doAction(0))
    report["next_title"] = bool(eventually(lambda: find(app, "label", "Install Claude Code")))
    report["agent_title_gone"] = find(app, "label", "Choose your agent") is None


def main():
    read_window(sys.argv[1], sys.argv[2], choose_and_continue, rest="more_lines")


if __name__ == "__main__":
    main()
