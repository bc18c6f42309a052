#!/usr/bin/env python3
"""Checks that the code's layers only include downwards.

  scripts/check-layers.py [SOURCE-ROOT]

Each tool is a stack of folders, listed below from the bottom up, with its
main() and start-up files at the top. A file may include headers of its own
layer and of the layers below it, never of one above. The library (src/)
includes nothing of the tools, and common/ nothing of the library or the
tools. Prints every include that breaks this and exits 1 if there is one.
"""
import os
import re
import sys

# From the bottom up; "." is the tool's own folder (main and start-up).
TOOL_LAYERS = {
    "tools/cli": ["base", "sync", "output", "commands", "watch", "options", "."],
    "tools/emulator": ["base", "files", "net", "store", "http", "."],
}
# Test code sits beside what it tests and may use any layer.
UNCHECKED = {"tests"}
SOURCE = re.compile(r"\.(c|cpp|h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def sources(top):
    for folder, subfolders, files in os.walk(top):
        subfolders[:] = sorted(d for d in subfolders if d not in UNCHECKED)
        for name in sorted(files):
            if SOURCE.search(name):
                yield os.path.join(folder, name)


def includes(path):
    with open(path, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            found = INCLUDE.match(line)
            if found:
                yield number, found.group(1)


def layer_of(relative, layers):
    first = relative.split("/", 1)[0] if "/" in relative else "."
    return layers.index(first) if first in layers else None


def check_tool(root, tool, layers, faults):
    top = os.path.join(root, tool)
    for path in sources(top):
        own = layer_of(os.path.relpath(path, top), layers)
        if own is None:
            faults.append(f"{os.path.relpath(path, root)}: in no layer of {tool}")
            continue
        for number, name in includes(path):
            beside = os.path.join(os.path.dirname(path), name)
            target = beside if os.path.exists(beside) else os.path.join(top, name)
            if not os.path.exists(target):
                continue  # a header of common/, the library or a package
            target = os.path.relpath(os.path.normpath(target), top)
            theirs = layer_of(target, layers)
            if theirs is not None and theirs > own:
                faults.append(
                    f"{os.path.relpath(path, root)}:{number}: includes {target} "
                    f"(layer {layers[theirs]}) from layer {layers[own]}")


def headers_under(root, folders):
    found = []
    for folder in folders:
        for path in sources(os.path.join(root, folder)):
            found.append(os.path.relpath(path, root))
    return found


def check_apart(root, folder, forbidden, faults):
    """Flags includes of folder's files that only a forbidden folder holds."""
    own = headers_under(root, [folder, "include"])
    others = headers_under(root, forbidden)

    def held(name, paths):
        return any(p == name or p.endswith("/" + name) for p in paths)

    for path in sources(os.path.join(root, folder)):
        for number, name in includes(path):
            beside = os.path.join(os.path.dirname(path), name)
            if os.path.exists(beside) and not os.path.relpath(beside, root).startswith(".."):
                beside_rel = os.path.relpath(os.path.normpath(beside), root)
                if beside_rel.split("/", 1)[0] in forbidden:
                    faults.append(f"{os.path.relpath(path, root)}:{number}: includes {beside_rel}")
                continue
            if held(name, others) and not held(name, own):
                faults.append(
                    f"{os.path.relpath(path, root)}:{number}: includes {name}, "
                    f"which only {' or '.join(forbidden)} hold")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    faults = []
    for tool, layers in TOOL_LAYERS.items():
        check_tool(root, tool, layers, faults)
    check_apart(root, "src", ["tools"], faults)
    check_apart(root, "common", ["src", "tools"], faults)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
