#!/usr/bin/python3
"""A screen reader walking the window's tree for the structure tests: reads
code boxes, scrolls clipped items into view, follows the tree's parents and
descriptions, watches a changing label and the settings popover.

Run on a session bus whose accessibility bus it reaches, with the window
program (argv[1]), the install page's state line (argv[2]) and the main
view's state line (argv[3]). Starts one window per state, follows the steps
and prints one JSON report on standard output. Every wait is a safety net;
what the test checks is the report."""

import json
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

LIMIT = 60.0


def pump():
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def eventually(probe):
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        pump()
        try:
            value = probe()
        except Exception:  # the tree changes under the reader
            value = None
        if value:
            return value
        time.sleep(0.05)
    return None


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "Brelvane Desktop":
            return app
    return None


def walk(node):
    """Every node below `node`, parents before children."""
    found = []
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is None:
            continue
        found.append(child)
        found.extend(walk(child))
    return found


def find_all(app, role, name):
    return [n for n in walk(app) if n.getRoleName() == role and n.name == name]


def find(app, role, name):
    found = find_all(app, role, name)
    return found[0] if found else None


def showing(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def parents(node):
    chain = []
    node = node.parent
    while node is not None and node.getRoleName() != "application":
        chain.append([node.getRoleName(), node.name])
        node = node.parent
    return chain


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def start(exe, state_line):
    window = subprocess.Popen([exe, "--window"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    window.stdin.write(state_line + "\n")
    window.stdin.flush()
    return window


def stop(window, report, key):
    """Ends the window; its exit status and the command lines it wrote."""
    window.stdin.close()
    report[key + "_lines"] = window.stdout.read()
    report[key] = window.wait(timeout=LIMIT)


def install_page(exe, state_line, report):
    window = start(exe, state_line)
    try:
        app = eventually(application)
        if app is None:
            return
        command = eventually(lambda: find(app, "text", "Install command"))
        report["command_text"] = text_of(command) if command else None
        log = find(app, "text", "Install log")
        report["log_last_line"] = text_of(log).split("\n")[-1] if log else None
    finally:
        stop(window, report, "install_status")


def main_view(exe, state_line, report):
    window = start(exe, state_line)
    events = []

    def heard(event):
        events.append((event.type, event.source.getRoleName(), event.source.name, event.any_data))

    try:
        app = eventually(application)
        if app is None:
            return
        frame = eventually(lambda: app.getChildAtIndex(0))
        subprocess.run(["/usr/bin/xdotool", "search", "--sync", "--name", "^Brelvane Desktop$", "windowsize",
                        "%@", "700", "450"], check=False, timeout=LIMIT, capture_output=True)
        eventually(lambda: frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).width == 700)
        report["frame_children"] = [[c.getRoleName(), c.name] for c in
                                    (frame.getChildAtIndex(i) for i in range(frame.childCount))]

        models = find(app, "page tab", "Models")
        models.queryAction().doAction(0)
        haiku = eventually(lambda: find(app, "check box", "Haiku 5.5"))
        report["haiku_parents"] = parents(haiku) if haiku else None
        report["haiku_showing"] = showing(haiku) if haiku else None
        report["hidden_buttons"] = sorted([n.name, showing(n)] for n in walk(app)
                                          if n.getRoleName() == "push button" and n.name in ("Set up", "Sign in"))
        report["stars"] = [[n.name, n.description] for n in walk(app) if n.getRoleName() == "push button"
                           and n.name in ("Make this the default model", "Default model")]
        report["use"] = [[n.name, n.description] for n in walk(app) if n.getRoleName() == "push button"
                         and n.name in ("Use", "Remove", "Sign out")]
        report["scrolled"] = bool(haiku and haiku.scroll_to(Atspi.ScrollType.ANYWHERE))
        report["haiku_showing_after"] = bool(eventually(lambda: showing(find(app, "check box", "Haiku 5.5"))))
        sign_in = find(app, "push button", "Sign in")
        report["focus_taken"] = bool(sign_in and sign_in.queryComponent().grabFocus())
        report["sign_in_showing_after"] = bool(eventually(lambda: showing(find(app, "push button", "Sign in"))))

        # The running chat's elapsed time changes every second: the same
        # label gets a new name; nothing is removed or added.
        find(app, "page tab", "Chats (1 running)").queryAction().doAction(0)
        meta = eventually(lambda: [n for n in walk(app) if n.getRoleName() == "label" and n.name.startswith("Chat 42")])
        report["meta_parent"] = parents(meta[0])[0] if meta else None
        for kind in ("object:property-change:accessible-name", "object:children-changed"):
            pyatspi.Registry.registerEventListener(heard, kind)
        eventually(lambda: any(e[0].startswith("object:property-change") and e[2].startswith("Chat 42")
                               for e in events))
        pumped_until = time.monotonic() + 0.3
        while time.monotonic() < pumped_until:
            pump()
            time.sleep(0.02)
        for kind in ("object:property-change:accessible-name", "object:children-changed"):
            pyatspi.Registry.deregisterEventListener(heard, kind)
        report["renamed"] = [e[1] for e in events if e[0].startswith("object:property-change")
                             and isinstance(e[3], str) and e[3] == e[2] and e[2].startswith("Chat 42")][:1]
        report["children_changed"] = [e[0] for e in events if e[0].startswith("object:children-changed")]

        # The settings popover covers the running chat's Stop button. It
        # comes as one child added to the frame, its items inside it.
        added = []

        def child_added(event):
            if event.type.startswith("object:children-changed:add"):
                added.append([event.source.getRoleName(), event.any_data.getRoleName(), event.any_data.name])

        pyatspi.Registry.registerEventListener(child_added, "object:children-changed")
        find(app, "push button", "Settings").queryAction().doAction(0)
        popup = eventually(lambda: find(app, "popup menu", "Settings"))
        eventually(lambda: added)
        pyatspi.Registry.deregisterEventListener(child_added, "object:children-changed")
        report["popup_added"] = added
        report["popup_items"] = [n.name for n in walk(popup)][:2] if popup else None
        stop_button = find(app, "push button", "Stop")
        report["stop_showing"] = showing(stop_button) if stop_button else None
        report["stop_pressed"] = bool(stop_button and stop_button.queryAction().doAction(0))
    finally:
        stop(window, report, "main_status")


def main():
    exe, install_state, main_state = sys.argv[1], sys.argv[2], sys.argv[3]
    report = {}
    try:
        install_page(exe, install_state, report)
        main_view(exe, main_state, report)
    finally:
        print(json.dumps(report))


if __name__ == "__main__":
    main()
