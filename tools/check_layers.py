#!/usr/bin/env python3
"""Fails when a file under src/ includes a project header from a higher layer.

Layers, bottom to top; a file may include its own layer or lower ones. Folders not
listed are refused, so a new folder must be given its place here."""
import os
import re
import sys

LAYERS = [
    ["base"],
    ["error"],
    ["platform", "platform/guard"],
    ["agent", "wsl", "worktree", "git_ops", "git_ops/forge", "files", "todos", "session",
     "guard", "settings", "assets"],
    ["state"],
    ["commands"],
    ["app"],
    ["host", "."],
]
RANK = {folder: i for i, names in enumerate(LAYERS) for folder in names}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(rel):
    d = os.path.dirname(rel)
    return d if d else "."


def main(src):
    faults = []
    for dirpath, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            own = folder_of(rel)
            if own not in RANK:
                faults.append(f"{rel}: folder '{own}' has no layer")
                continue
            with open(path, encoding="utf-8") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = folder_of(m.group(1))
                    if not os.path.exists(os.path.join(src, m.group(1))):
                        continue  # not a project header
                    if target not in RANK:
                        faults.append(f"{rel}:{n}: includes '{m.group(1)}' from a folder with no layer")
                    elif RANK[target] > RANK[own]:
                        faults.append(f"{rel}:{n}: includes '{m.group(1)}' ({target}) from a higher layer than {own}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "src"))
