"""Reads the running Velmora window through the accessibility bus, as a screen
reader does, checks what it says, then presses Create and Play through it.

Usage: installed_window.py   (run with DISPLAY, the bus and the program started)
Exit status 0 when every check held; each failure is printed."""
import sys
import time

import pyatspi

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def find_app(seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "velmora" and app.childCount > 0:
                return app
        time.sleep(0.2)
    return None


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


CONTROL_ROLES = {"label", "push button", "check box", "radio button", "scroll bar", "slider", "combo box"}


def is_control(node):
    # The tab strip's scroll arrows, never shown in this window, are Qt's own.
    if node.getRoleName() not in CONTROL_ROLES:
        return False
    return node.getRoleName() != "push button" or node.getState().contains(pyatspi.STATE_VISIBLE)

app = find_app()
if app is None:
    print("FAIL: the velmora window did not appear on the accessibility bus")
    sys.exit(1)

controls = [n for n in walk(app) if is_control(n)]
by_name = {}
for node in controls:
    name = node.name or ""
    check(len(name) >= 4, "a %s without a meaningful name (%r)" % (node.getRoleName(), name))
    check(name not in by_name, "two controls named %r" % name)
    by_name[name] = node

counts = {}
for node in controls:
    counts[node.getRoleName()] = counts.get(node.getRoleName(), 0) + 1
expected = {"slider": 35, "scroll bar": 2, "combo box": 1, "push button": 5, "radio button": 6, "check box": 11,
            "label": 53}
for role, count in expected.items():
    check(counts.get(role, 0) == count, "%d %s controls, expected %d" % (counts.get(role, 0), role, count))

for effect in ["Chorus", "Distortion", "Echo", "Compressor", "Flanger", "Gargle", "Param EQ", "Waves"]:
    check(("Enable " + effect) in by_name, "no check box named 'Enable %s'" % effect)

# Roles and value texts of a few, written out.
spots = [
    ("Available Devices", "combo box", None),
    ("Volume", "scroll bar", "100%"),
    ("Balance", "scroll bar", "Centered"),
    ("Chorus Feedback", "slider", "Feedback: 24%"),
    ("Echo Left Delay", "slider", "Left Delay: 10 ms"),
    ("Waves High Freq RT Ratio", "slider", "High Freq RT Ratio: 1 -> 0.999"),
    ("Create", "push button", None),
    ("Enable Chorus", "check box", None),
]
for name, role, words in spots:
    node = by_name.get(name)
    check(node is not None, "no control named %r" % name)
    if node is None:
        continue
    check(node.getRoleName() == role, "%r is a %s, expected %s" % (name, node.getRoleName(), role))
    if words is not None:
        check(node.description == words, "%r says %r, expected %r" % (name, node.description, words))
        check(node.queryValue() is not None, "%r has no value" % name)


def press(name):
    node = by_name[name]
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click"):
            action.doAction(i)
            return
    action.doAction(0)


def enabled(node):
    return node.getState().contains(pyatspi.STATE_ENABLED)


press("Create")
deadline = time.time() + 10
while time.time() < deadline and not enabled(by_name["Play"]):
    time.sleep(0.1)
check(enabled(by_name["Play"]), "Play is still disabled after Create")
press("Play")
time.sleep(0.3)

print("%d controls read, %d failures" % (len(controls), len(failures)))
sys.exit(1 if failures else 0)
