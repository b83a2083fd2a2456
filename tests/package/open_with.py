""""Open With Velmora" as a file manager does it, through GIO: for each file,
its type as the desktop's MIME database sees it, and the installed desktop
entry among the programs offered for that type; then the entry is launched
with the first file, and the program's pid is written.

Usage: open_with.py DESKTOP_FILE PID_FILE FILE...
Exit status 0 when every file offers Velmora and the launch worked; each
failure is printed."""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

entry_path, pid_path, files = sys.argv[1], sys.argv[2], sys.argv[3:]
failures = []

entry = Gio.DesktopAppInfo.new_from_filename(entry_path)
if entry is None:
    print("FAIL: %s is not a desktop entry GIO can launch" % entry_path)
    sys.exit(1)

for path in dict.fromkeys(files):  # the launched file may be named twice
    info = Gio.File.new_for_path(path).query_info("standard::content-type", Gio.FileQueryInfoFlags.NONE, None)
    kind = info.get_content_type()
    offered = [app.get_id() for app in Gio.AppInfo.get_all_for_type(kind)]
    ok = entry.get_id() in offered
    print("%-12s %-20s %s" % (path.rsplit("/", 1)[-1], kind, "offers Velmora" if ok else "does NOT offer Velmora"))
    if not ok:
        failures.append(path)
        print("FAIL: %s (%s) does not offer %s; offered: %s" % (path, kind, entry.get_id(), offered))

pids = []
launched = entry.launch_uris_as_manager(
    [Gio.File.new_for_path(files[0]).get_uri()], None, GLib.SpawnFlags.SEARCH_PATH, None, None,
    lambda app, pid, *rest: pids.append(pid), None)
if not launched or not pids:
    failures.append("launch")
    print("FAIL: the desktop entry did not start")
else:
    with open(pid_path, "w") as out:
        out.write("%d\n" % pids[0])
sys.exit(1 if failures else 0)
