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

# Nothing written beside the sources when the shared helpers are imported.
sys.dont_write_bytecode = True

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import pyatspi  # noqa: E402

from atspi_reader import LIMIT, application, eventually, pump, start_window  # noqa: E402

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


def centre(node):
    r = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return r.x + r.width // 2, r.y + r.height // 2


def at_point(frame, x, y):
    """What a reader's mouse review finds at a screen point."""
    return frame.queryComponent().getAccessibleAtPoint(x, y, pyatspi.DESKTOP_COORDS)


def named(node):
    return [node.getRoleName(), node.name] if node is not None else None


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def label_changes(heard):
    """Checks a label's name and text events against each other: each new
    name is told once, and the one delete and insert after it turn the name
    before into it."""
    ticks = []
    for e in heard:
        if e[0].startswith("object:property-change"):
            ticks.append([e[3], []])
        elif ticks and e[0].startswith("object:text-changed:"):
            ticks[-1][1].append(e)
    names = [name for name, _ in ticks]
    replayed = []
    for (before, _), (after, changes) in zip(ticks, ticks[1:]):
        text = before
        for e in changes:
            if e[0].endswith(":insert"):
                text = text[:e[4]] + e[3] + text[e[4]:]
            else:
                text = text[:e[4]] + text[e[4] + e[5]:]
        replayed.append(text == after)
    # One change is at most one delete and one insert.
    doubled = any(sum(e[0].endswith(kind) for e in changes) > 1 for _, changes in ticks
                  for kind in (":insert", ":delete"))
    return {"ticks": len(names) >= 3, "repeated": any(a == b for a, b in zip(names, names[1:])),
            "doubled": doubled, "replayed": bool(replayed) and all(replayed)}


def stop(window, report, key):
    """Ends the window; its exit status and the command lines it wrote."""
    window.stdin.close()
    report[key + "_lines"] = window.stdout.read()
    report[key] = window.wait(timeout=LIMIT)


def install_page(exe, state_line, report):
    window = start_window(exe, state_line)
    try:
        app = eventually(application)
        if app is None:
            return
        command = eventually(lambda: find(app, "text", "Install command"))
        report["command_text"] = text_of(command) if command else None
        log = find(app, "text", "Install log")
        report["log_last_line"] = text_of(log).split("\n")[-1] if log else None
        if log:
            # Read by offset as a reader reads a document: the line at the
            # end, and the word at the command's start.
            text = log.queryText()
            found = text.getTextAtOffset(text.characterCount - 1, pyatspi.TEXT_BOUNDARY_LINE_START)
            report["log_line_at_end"] = [found[0], found[2] == text.characterCount]
        if command:
            found = command.queryText().getTextAtOffset(1, pyatspi.TEXT_BOUNDARY_WORD_START)
            report["command_first_word"] = [found[0], found[1], found[2]]
    finally:
        stop(window, report, "install_status")


def main_view(exe, state_line, report):
    window = start_window(exe, state_line)
    events = []

    def heard(event):
        events.append((event.type, event.source.getRoleName(), event.source.name, event.any_data, event.detail1,
                       event.detail2))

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

        # Pointing at a control inside the page's sections names it; at a
        # status card (by its title) names the card. An item scrolled out of
        # view is never what a point finds, though its box may still lie
        # over the window.
        sign_in = find(app, "push button", "Sign in")
        found = at_point(frame, *centre(sign_in))
        report["point_sign_in"] = [named(found), parents(found)[0] if found else None]
        relay = find(app, "section", "Brelvane relay")
        box = relay.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        corner = (box.x + 2, box.y + 2)
        report["point_relay"] = [named(at_point(frame, *corner)), [
            c.name for c in walk(relay) if c.queryComponent().contains(*corner, pyatspi.DESKTOP_COORDS)]]
        frame_box = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        hidden = []
        for n in walk(frame):
            if showing(n):
                continue
            x, y = centre(n)
            if frame_box.x <= x < frame_box.x + frame_box.width and frame_box.y <= y < frame_box.y + frame_box.height:
                found = at_point(frame, x, y)
                hidden.append([n.name, named(found), found is not None and showing(found)])
        report["point_hidden_count"] = len(hidden)
        report["point_hidden_wrong"] = [h for h in hidden if not h[2]]

        # The running chat's elapsed time changes every second: the same
        # label gets a new name; nothing is removed or added.
        find(app, "page tab", "Chats (1 running)").queryAction().doAction(0)
        meta = eventually(lambda: [n for n in walk(app) if n.getRoleName() == "label" and n.name.startswith("Chat 42")])
        report["meta_parent"] = parents(meta[0])[0] if meta else None
        kinds = ("object:property-change:accessible-name", "object:children-changed", "object:text-changed")
        for kind in kinds:
            pyatspi.Registry.registerEventListener(heard, kind)

        def renames():
            return [e for e in events if e[0].startswith("object:property-change") and e[2].startswith("Chat 42")]

        # Three ticks: the changes between the second and third are heard
        # whole.
        eventually(lambda: len(renames()) >= 3)
        pumped_until = time.monotonic() + 0.3
        while time.monotonic() < pumped_until:
            pump()
            time.sleep(0.02)
        for kind in kinds:
            pyatspi.Registry.deregisterEventListener(heard, kind)
        report["renamed"] = [e[1] for e in renames() if isinstance(e[3], str) and e[3] == e[2]][:1]
        report["children_changed"] = [e[0] for e in events if e[0].startswith("object:children-changed")]
        report["label_changes"] = label_changes([e for e in events if e[2].startswith("Chat 42")])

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
        # Where the popover covers the Stop button, a point finds the
        # popover's part; on one of its items, that item.
        found = at_point(frame, *centre(stop_button)) if stop_button else None
        report["point_under_popup"] = [named(found), found is not None and "popup menu" in [
            p[0] for p in [[found.getRoleName(), found.name]] + parents(found)]]
        first_item = walk(popup)[0] if popup else None
        report["point_popup_item"] = [named(first_item), named(at_point(frame, *centre(first_item)))] \
            if first_item else None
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
