#!/usr/bin/python3
"""Drives the Norvane window through its accessibility tree (AT-SPI), as a
screen reader or a voice-control user would: controls are found by their
role and accessible name, never by where they are drawn. Used by the window
tests, one step per call:

  a11y.py wait NAME [--role ROLE] [--timeout S]   a node with that name appears
  a11y.py gone NAME [--role ROLE] [--timeout S]   no node with that name is left
  a11y.py press NAME [--role ROLE]                the control's default action
  a11y.py focus NAME [--role ROLE]                the keyboard focus goes there
  a11y.py focused NAME [--role ROLE] [--timeout S] the node with that name has the keyboard focus
  a11y.py type NAME TEXT [--role ROLE]            focus, then type on the keyboard
  a11y.py text REGEX [--timeout S]                prints the first name or text that matches
  a11y.py title                                   prints the window's title
  a11y.py names [--role ROLE]                     prints every name (of that role)
  a11y.py values NAME COUNT [--role ROLE]         prints the node's value texts until COUNT
                                                  different ones were read
  a11y.py extents NAME [--role ROLE]              prints x y width height on the screen
  a11y.py clipboard                               prints the clipboard's text
  a11y.py describe NAME [--role ROLE]             prints what a screen reader reads of the node:
                                                  role, name, description, value text, states,
                                                  and the roles and names of its children
  a11y.py live [--timeout S]                      listens to the page's live regions as a screen
                                                  reader does: prints "listening", then each
                                                  announcement as "polite: TEXT" or "assertive: TEXT",
                                                  until the time-out or the window ends
  a11y.py repeats                                 prints each node whose description repeats its name

NAME is matched whole; a NAME of the form /REGEX/ is searched as a regular
expression. ROLE is an AT-SPI role name ("push button", "entry", "check box",
"heading", "frame", "list item", ...). A step that cannot be done within its
time-out exits with status 1 and says what it looked for.
"""

import argparse
import re
import subprocess
import sys
import time

import pyatspi

APP = "norvane"


def norvane():
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        count = desktop.childCount
    except Exception:
        return None  # the accessibility bus is still starting
    for i in range(count):
        try:
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == APP:
                return app
        except Exception:
            continue
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def matcher(name):
    if len(name) > 1 and name.startswith("/") and name.endswith("/"):
        pattern = re.compile(name[1:-1])
        return lambda text: bool(text) and pattern.search(text) is not None
    return lambda text: text == name


def name_of(node):
    try:
        return node.name
    except Exception:
        return ""  # a node that went away while the tree was read


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return ""


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def has_focus(node):
    try:
        return node.getState().contains(pyatspi.STATE_FOCUSED)
    except Exception:
        return False


def find_all(name=None, role=None):
    app = norvane()
    if app is None:
        return []
    match = matcher(name) if name is not None else (lambda _: True)
    found = []
    for node in walk(app):
        try:
            if role and node.getRoleName() != role:
                continue
            if match(name_of(node)) and (role == "frame" or showing(node) or node.getRoleName() == "frame"):
                found.append(node)
        except Exception:
            continue
    return found


def wait_node(name, role, timeout):
    deadline = time.time() + timeout
    while True:
        nodes = find_all(name, role)
        if nodes:
            return nodes[0]
        if time.time() > deadline:
            fail(f"no {role or 'node'} named {name!r} within {timeout} s; shown: {shown_names()}")
        time.sleep(0.2)


def shown_names():
    names = []
    for node in find_all():
        try:
            if node.name and node.getRoleName() in ("push button", "heading", "entry", "check box", "frame", "alert"):
                names.append(f"{node.getRoleName()}:{node.name}")
        except Exception:
            continue
    return names[:60]


def fail(message):
    print(f"a11y: {message}", file=sys.stderr)
    sys.exit(1)


def press(node):
    action = node.queryAction()
    if action.nActions < 1:
        fail(f"{node.name!r} has no action")
    action.doAction(0)


def focus(node):
    if not node.queryComponent().grabFocus():
        fail(f"{node.name!r} does not take the focus")
    for _ in range(50):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            return
        time.sleep(0.05)


def attributes(node):
    try:
        return dict(a.split(":", 1) for a in node.getAttributes() if ":" in a)
    except Exception:
        return {}


def value_text(node):
    # WebKit gives aria-valuetext as the Value interface's text, or (older
    # versions) as the "valuetext" attribute.
    try:
        text = node.queryValue().text
        if text:
            return text
    except Exception:
        pass
    return attributes(node).get("valuetext", "")


def describe(node):
    try:
        states = sorted(pyatspi.stateToString(s) for s in node.getState().getStates())
    except Exception:
        states = []
    lines = [f"role: {node.getRoleName()}", f"name: {name_of(node)}", f"description: {node.description}",
             f"value text: {value_text(node)}", f"states: {' '.join(states)}"]
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            lines.append(f"child: {child.getRoleName()}: {name_of(child)}")
    return "\n".join(lines)


def live_regions():
    app = norvane()
    if app is None:
        return []
    return [(attributes(n).get("live") or attributes(n).get("container-live"), n) for n in walk(app)
            if attributes(n).get("live") in ("polite", "assertive") and attributes(n).get("atomic") == "true"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("step")
    ap.add_argument("args", nargs="*")
    ap.add_argument("--role")
    ap.add_argument("--timeout", type=float, default=60)
    o = ap.parse_args()

    if o.step == "values":
        # The node's value text until COUNT different ones were read.
        node_name, count = o.args[0], int(o.args[1])
        seen = []
        deadline = time.time() + o.timeout
        while len(seen) < count:
            nodes = find_all(node_name, o.role)
            text = value_text(nodes[0]) if nodes else ""
            if text and text not in seen:
                seen.append(text)
                print(text, flush=True)
            if len(seen) >= count:
                break
            if time.time() > deadline:
                fail(f"{node_name!r} showed {len(seen)} value texts of {count} within {o.timeout} s")
            time.sleep(0.1)
    elif o.step == "wait":
        wait_node(o.args[0], o.role, o.timeout)
    elif o.step == "gone":
        deadline = time.time() + o.timeout
        while find_all(o.args[0], o.role):
            if time.time() > deadline:
                fail(f"{o.args[0]!r} still shown after {o.timeout} s")
            time.sleep(0.2)
    elif o.step == "press":
        node = wait_node(o.args[0], o.role, o.timeout)
        if node.getState().contains(pyatspi.STATE_SENSITIVE) is False:
            deadline = time.time() + o.timeout
            while not node.getState().contains(pyatspi.STATE_SENSITIVE):
                if time.time() > deadline:
                    fail(f"{o.args[0]!r} stays disabled")
                time.sleep(0.2)
                node = wait_node(o.args[0], o.role, o.timeout)
        press(node)
    elif o.step == "focus":
        focus(wait_node(o.args[0], o.role, o.timeout))
    elif o.step == "focused":
        deadline = time.time() + o.timeout
        while not any(has_focus(n) for n in find_all(o.args[0], o.role)):
            if time.time() > deadline:
                fail(f"{o.args[0]!r} does not have the focus within {o.timeout} s; shown: {shown_names()}")
            time.sleep(0.2)
    elif o.step == "type":
        focus(wait_node(o.args[0], o.role, o.timeout))
        subprocess.run(["xdotool", "type", "--delay", "40", o.args[1]], check=True)
    elif o.step == "text":
        match = matcher("/" + o.args[0] + "/")
        deadline = time.time() + o.timeout
        while True:
            for node in find_all():
                for candidate in (name_of(node), text_of(node)):
                    if match(candidate):
                        print(candidate)
                        return
            if time.time() > deadline:
                fail(f"no text matching {o.args[0]!r} within {o.timeout} s; shown: {shown_names()}")
            time.sleep(0.2)
    elif o.step == "title":
        frames = find_all(None, "frame")
        if not frames:
            fail("no window")
        print(frames[0].name)
    elif o.step == "names":
        for node in find_all(None, o.role):
            if name_of(node):
                print(name_of(node))
    elif o.step == "extents":
        node = wait_node(o.args[0], o.role, o.timeout)
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(e.x, e.y, e.width, e.height)
    elif o.step == "describe":
        print(describe(wait_node(o.args[0], o.role, o.timeout)))
    elif o.step == "live":
        # Listens as a screen reader does: each change of a live region's
        # content is one announcement of its whole text (the regions are atomic).
        from gi.repository import GLib

        def heard(event):
            try:
                at = attributes(event.source)
                kind = at.get("container-live") or at.get("live")
                if kind not in ("polite", "assertive") or not at.get("id", "").startswith("live-"):
                    return
                child = event.any_data if isinstance(event.any_data, pyatspi.Accessible) else None
                say(kind, child, event.source, 10)
            except Exception as e:
                print(f"a11y: an event could not be read: {e}", file=sys.stderr, flush=True)

        # The new child's text, else the region's: WebKit may tell of the
        # child before its text can be read, which is then read again shortly.
        def say(kind, child, region, tries):
            text = " ".join((text_of(child) if child is not None else "").replace("\ufffc", " ").split()) \
                or " ".join(text_of(region).replace("\ufffc", " ").split())
            if text:
                print(f"{kind}: {text}", flush=True)
            elif tries > 0:
                GLib.timeout_add(100, lambda: say(kind, child, region, tries - 1) and False)
            return False

        def ended():
            if norvane() is None:
                pyatspi.Registry.stop()
                return False
            return True

        # WebKit tells of a new child in the region (the page writes each
        # announcement as a new element), or of inserted text.
        pyatspi.Registry.registerEventListener(heard, "object:children-changed:add", "object:text-changed:insert")
        GLib.timeout_add(int(o.timeout * 1000), lambda: pyatspi.Registry.stop())
        GLib.timeout_add(1000, ended)
        # The regions are read once first: WebKit tells only about the
        # objects that an assistive tool has seen.
        regions = live_regions()
        print("listening" if regions else "no live regions", flush=True)
        pyatspi.Registry.start()
    elif o.step == "repeats":
        # Nodes whose description says again what their name says.
        app = norvane()
        for node in walk(app):
            try:
                name, description = name_of(node), node.description
            except Exception:
                continue
            if description and name and description in name:
                print(f"{node.getRoleName()}: {name!r} described as {description!r}")
    elif o.step == "clipboard":
        import gi
        gi.require_version("Gdk", "3.0")
        gi.require_version("Gtk", "3.0")
        from gi.repository import Gdk, Gtk
        text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
        print(text or "")
    else:
        fail(f"unknown step {o.step}")


if __name__ == "__main__":
    # A node may go away while it is read (the page redraws): the step is
    # tried again, except typing, which must not type twice.
    for attempt in range(3):
        try:
            main()
            break
        except Exception as e:
            if attempt == 2 or (len(sys.argv) > 1 and sys.argv[1] == "type"):
                raise
            print(f"a11y: {e}; trying again", file=sys.stderr)
            time.sleep(0.5)
