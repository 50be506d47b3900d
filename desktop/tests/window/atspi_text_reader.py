#!/usr/bin/python3
"""A screen reader following the window's focus and text: the window's
activation as the X server's keyboard focus moves, a text field's caret and
text while keys are typed into it, and what lies under a point (mouse review).

Run on a session bus whose accessibility bus it reaches, with DISPLAY set:
argv[1] is the window program, argv[2] the state line, argv[3] the scenario
("text" or "point"). Prints one JSON report as its last line. Every wait is a
safety net; what the test checks is the report."""

import subprocess
import sys

# Nothing written beside the sources when the reader's helpers are imported.
sys.dont_write_bytecode = True

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import pyatspi  # noqa: E402

from atspi_reader import LIMIT, eventually, find, read_line, read_window  # noqa: E402

events = []


def on_event(event):
    data = event.any_data if isinstance(event.any_data, str) else None
    try:
        source = event.source.name
    except Exception:  # the source may be gone already
        source = None
    events.append({"type": event.type, "source": source, "detail1": event.detail1, "detail2": event.detail2,
                   "data": data})


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=LIMIT).stdout.strip()


def window_id():
    found = eventually(lambda: xdotool("search", "--onlyvisible", "--name", "^Brelvane Desktop$"))
    return found.split()[0] if found else None


def root_id():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=LIMIT).stdout
    for line in out.splitlines():
        if "Window id:" in line:
            return line.split("Window id:")[1].split()[0]
    return None


def attempt(step):
    """The step's value, or the error a reader would have met."""
    try:
        return step()
    except Exception as error:  # reported, for the test to show
        return "error: {}".format(error)


def event_seen(kind, **fields):
    return any(e["type"] == kind and all(e[k] == v for k, v in fields.items()) for e in events)


def box(rect):
    """A rectangle from either binding, as [x, y, width, height]."""
    if hasattr(rect, "x"):
        return [rect.x, rect.y, rect.width, rect.height]
    return list(rect)


def inside(inner, outer):
    return (outer[0] <= inner[0] and outer[1] <= inner[1] and inner[0] + inner[2] <= outer[0] + outer[2]
            and inner[1] + inner[3] <= outer[1] + outer[3])


def span(result):
    """A text range from either binding, as [text, start, end]."""
    if hasattr(result, "content"):
        return [result.content, result.start_offset, result.end_offset]
    return list(result)


def text_scenario(app, report):
    # Before the reader has read anything below the application, the
    # window's activation tells it where the keyboard went.
    xdotool("windowfocus", "--sync", window_id())
    report["activated"] = bool(eventually(lambda: event_seen("window:activate", source="Brelvane Desktop")))
    frame = app.getChildAtIndex(0)
    report["active"] = bool(eventually(lambda: frame.getState().contains(pyatspi.STATE_ACTIVE)))

    link = eventually(lambda: find(app, "link", "Manual setup"))
    report["manual_pressed"] = bool(link and link.queryAction().doAction(0))
    entry = eventually(lambda: find(app, "entry", "Setup text"))
    if entry is None:
        return
    entry.queryComponent().grabFocus()
    report["entry_focused"] = bool(eventually(lambda: entry.getState().contains(pyatspi.STATE_FOCUSED)))

    typed = "Hello world. Foo\nsecond line"
    first, second = typed.split("\n")
    xdotool("type", "--delay", "20", first)
    xdotool("key", "Return")
    xdotool("type", "--delay", "20", second)
    text = entry.queryText()
    report["caret"] = eventually(lambda: text.caretOffset == len(typed) and text.caretOffset) or text.caretOffset
    report["caret_event"] = bool(eventually(lambda: event_seen("object:text-caret-moved", detail1=len(typed))))
    report["text"] = text.getText(0, -1)
    # Put together from the insert events alone, the text is what was typed.
    rebuilt = ""
    for e in events:
        if e["type"] == "object:text-changed:insert" and e["data"] is not None:
            if e["detail1"] != len(rebuilt) or e["detail2"] != len(e["data"]):
                rebuilt += "<{} {} {}>".format(e["detail1"], e["detail2"], e["data"])
            else:
                rebuilt += e["data"]
    report["inserted"] = rebuilt

    def at(offset, boundary):
        return attempt(lambda: span(text.getTextAtOffset(offset, boundary)))

    def string(offset, granularity):
        return attempt(lambda: span(Atspi.Text.get_string_at_offset(entry, offset, granularity)))

    report["at"] = {
        "char": at(1, pyatspi.TEXT_BOUNDARY_CHAR),
        "word": at(8, pyatspi.TEXT_BOUNDARY_WORD_START),
        "word_end": at(8, pyatspi.TEXT_BOUNDARY_WORD_END),
        "line": at(20, pyatspi.TEXT_BOUNDARY_LINE_START),
        "line_end": at(20, pyatspi.TEXT_BOUNDARY_LINE_END),
        "word_before": attempt(lambda: span(text.getTextBeforeOffset(8, pyatspi.TEXT_BOUNDARY_WORD_START))),
        "string_word": string(8, Atspi.TextGranularity.WORD),
        "string_line": string(20, Atspi.TextGranularity.LINE),
        "string_char": string(27, Atspi.TextGranularity.CHAR),
    }

    field = box(entry.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
    chars = attempt(lambda: {i: box(text.getCharacterExtents(i, pyatspi.DESKTOP_COORDS))
                             for i in (0, 6, 17, len(typed))})
    if isinstance(chars, str):
        report["chars"] = chars
    else:
        report["chars_inside"] = all(inside(c, field) for c in chars.values())
        report["chars_sized"] = all(c[2] > 0 and c[3] > 0 for i, c in chars.items() if i != len(typed))
        report["second_line_lower"] = chars[17][1] > chars[0][1] and chars[17][0] == chars[0][0]
        report["word_to_the_right"] = chars[6][0] > chars[0][0] and chars[6][1] == chars[0][1]
        c = chars[6]
        report["offset_at_point"] = attempt(
            lambda: text.getOffsetAtPoint(c[0] + c[2] // 2, c[1] + c[3] // 2, pyatspi.DESKTOP_COORDS))

    # Backspace: a delete of the character before the caret.
    xdotool("key", "BackSpace")
    report["deleted"] = bool(eventually(lambda: event_seen("object:text-changed:delete", detail1=len(typed) - 1,
                                                       detail2=1, data="e")))
    report["caret_after_delete"] = eventually(lambda: text.caretOffset == len(typed) - 1 and text.caretOffset)

    xdotool("windowfocus", root_id())
    report["deactivated"] = bool(eventually(lambda: event_seen("window:deactivate", source="Brelvane Desktop")))
    report["inactive"] = bool(eventually(lambda: not frame.getState().contains(pyatspi.STATE_ACTIVE)))


def point_scenario(app, window, report):
    frame = app.getChildAtIndex(0)
    card = eventually(lambda: find(app, "radio button", "Codex"))
    if card is None:
        return
    cards = box(card.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
    x, y = cards[0] + cards[2] // 2, cards[1] + cards[3] // 2
    screen = frame.queryComponent()
    origin = box(screen.getExtents(pyatspi.DESKTOP_COORDS))

    def hit(px, py, coords, within=screen):
        found = within.getAccessibleAtPoint(px, py, coords)
        return [found.getRoleName(), found.name] if found else None

    report["hit"] = attempt(lambda: hit(x, y, pyatspi.DESKTOP_COORDS))
    report["hit_in_window"] = attempt(lambda: hit(x - origin[0], y - origin[1], pyatspi.WINDOW_COORDS))
    # The card's own line of text is part of the card; asked of the page
    # that holds it, the point is the card's too.
    line = card.getChildAtIndex(0)
    lines = box(line.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
    report["hit_on_text"] = attempt(lambda: [line.name, hit(lines[0] + lines[2] // 2, lines[1] + lines[3] // 2,
                                                            pyatspi.DESKTOP_COORDS)])
    page = card.parent
    report["hit_from_page"] = attempt(lambda: [page.getRoleName(), hit(x, y, pyatspi.DESKTOP_COORDS,
                                                                       page.queryComponent())])
    report["contains"] = attempt(lambda: [card.queryComponent().contains(x, y, pyatspi.DESKTOP_COORDS),
                                          card.queryComponent().contains(cards[0] - 1, y, pyatspi.DESKTOP_COORDS)])
    # The bottom left corner of the bottom bar holds no control: the bar
    # itself is there; outside the window nothing is.
    report["corner"] = attempt(lambda: hit(origin[0] + 2, origin[1] + origin[3] - 2, pyatspi.DESKTOP_COORDS))
    report["nothing"] = attempt(lambda: hit(-5, -5, pyatspi.WINDOW_COORDS))
    # A click where the reader says the card is chooses that card.
    xdotool("mousemove", "--sync", str(x), str(y))
    xdotool("click", "1")
    report["click_line"] = read_line(window.stdout)


def main():
    exe, state_line, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
    pyatspi.Registry.registerEventListener(on_event, "window:activate", "window:deactivate",
                                           "object:text-changed", "object:text-caret-moved")

    def steps(window, app, report):
        if scenario == "text":
            text_scenario(app, report)
        else:
            point_scenario(app, window, report)

    read_window(exe, state_line, steps)


if __name__ == "__main__":
    main()
