"""Prints the accessible tree of one process as at-spi sees it: one line per object, its
role, name and description separated by tabs, indented by depth. Exit status 77 when at-spi
cannot be used here, 3 when the process has no accessible application."""
import sys

try:
    import pyatspi
except ImportError:
    sys.exit(77)

pid = int(sys.argv[1])
# A table lists only its first rows: enough for the marks, not a walk over every title.
ROWS = 6


def walk(node, depth, out):
    try:
        role = node.getRoleName()
        name = node.name or ""
        description = node.description or ""
        count = node.childCount
    except Exception:
        return
    out.append("%s%s\t%s\t%s" % ("  " * depth, role, name, description))
    if role in ("table", "tree table"):
        count = min(count, ROWS * 2 + 4)
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            walk(child, depth + 1, out)


try:
    desktop = pyatspi.Registry.getDesktop(0)
except Exception:
    sys.exit(77)
for app in desktop:
    try:
        if app is None or app.get_process_id() != pid:
            continue
    except Exception:
        continue
    lines = []
    walk(app, 0, lines)
    print("\n".join(lines))
    sys.exit(0)
sys.exit(3)
