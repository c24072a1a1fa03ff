#!/usr/bin/env python3
"""Checks that every #include "..." of the sources goes down the layers, never up or sideways.

The layers, lowest first, are listed in LAYERS: a file may include files of its own folder and of the
layers below its own, except the folders that BARRED keeps from it. Drivers, tools and examples sit beside
the stack and may include only what SIDE lists for them. Tests, benchmarks, fuzz targets and the soak may
include anything and are not checked. An include that names no file of the project, and a source in a folder that no layer or side
part claims, fail too, so that a new folder gets its place here before it is used.

Prints each offending include as "file:line: ..." and exits 1; exits 0 when every include is allowed.
Usage: check_layers.py [ROOT] (the checkout's root, by default the parent of this script's folder).
"""

import os
import re
import subprocess
import sys

# Lowest first: (layer, its folders). Folders of one layer do not include each other.
LAYERS = [
    ("base", ["src/base"]),
    ("driver interface", ["src/driver_abi"]),
    ("CAN wrapper", ["src/can"]),
    ("J1939 records", ["src/internal_types"]),
    ("shared table", ["src/shared_data"]),
    ("shared table manager", ["src/shared_data_manager"]),
    ("J1939 engines", ["src/address_claim", "src/tp"]),
    ("J1939 channel", ["src/j1939_channel"]),
    ("public header", ["include"]),
    ("library", ["src/lib"]),
]

# Folders barred from lower folders that the layers would let them include: (folder, barred folders, why).
BARRED = [
    ("src/tp", ["src/shared_data", "src/shared_data_manager"],
     "the transport protocol sees the shared table only through its transfer gate"),
    ("src/j1939_channel", ["src/shared_data", "src/shared_data_manager"],
     "the channel is handed its engines' storage and transfer gate; the library chooses them"),
]

# The pure frame codecs of the J1939 layer, which the tools share with the engines.
FRAME_CODECS = ["src/internal_types/j1939_message.h", "src/tp/tp_frames.h", "src/address_claim/ac_frames.h"]

# Parts beside the stack: (name, folder, what its includes are looked up in, what it may include: layer
# names and single files).
SIDE = [
    ("virtual driver", "virtual_driver", ["virtual_driver", "src"], ["base", "driver interface"]),
    ("SocketCAN driver", "socketcan_driver", ["socketcan_driver", "src"], ["base", "driver interface"]),
    ("tools", "tools", ["tools/common", "src", "include"],
     ["base", "driver interface", "public header"] + FRAME_CODECS),
    ("examples", "examples", ["examples", "include"], ["public header"]),
    ("packaging consumer", "packaging/consumer", ["packaging/consumer", "include"], ["public header"]),
]

UNCHECKED = ["tests", "bench", "fuzz", "soak"]

SOURCE_SUFFIXES = (".h", ".c", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def tracked_sources(root):
    try:
        # Tracked files and new ones not yet added (ignored ones, such as build/, stay out).
        command = ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "--",
                   "*.h", "*.c", "*.cpp"]
        listed = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        listed = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in ("build", ".git")]
            for name in files:
                listed.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return sorted(path for path in listed if path.endswith(SOURCE_SUFFIXES))


class Part:
    """Where a file sits: its layer (with rank) or side part, and the folder it belongs to."""

    def __init__(self, name, folder, rank=None, roots=None, allowed=None):
        self.name = name
        self.folder = folder
        self.rank = rank
        self.roots = roots if roots is not None else ["src", "include"]
        self.allowed = allowed


def part_of(path):
    for rank, (name, folders) in enumerate(LAYERS):
        for folder in folders:
            if under(path, folder):
                return Part(name, folder, rank=rank)
    for name, folder, roots, allowed in SIDE:
        if under(path, folder):
            return Part(name, folder, roots=roots, allowed=allowed)
    return None


def resolve(including, text, roots, files):
    """The project file that `#include "text"` in `including` names, or None."""
    for base in [os.path.dirname(including)] + roots:
        candidate = os.path.normpath(os.path.join(base, text)).replace(os.sep, "/")
        if candidate in files:
            return candidate
    return None


def problem(source_part, target, target_part):
    """Why the include is not allowed, or None when it is."""
    if target_part is None:
        return "includes " + target + ", which is in no layer"
    if target_part.folder == source_part.folder:
        return None
    for folder, barred, why in BARRED:
        if source_part.folder == folder and target_part.folder in barred:
            return "%s may not include %s: %s" % (folder, target, why)
    if source_part.rank is not None:
        if target_part.rank is not None and target_part.rank < source_part.rank:
            return None
        if target_part.rank == source_part.rank:
            return "%s may not include %s, of %s, another folder of the layer %s" % (
                source_part.folder, target, target_part.folder, target_part.name)
        if target_part.rank is None:
            return "the layer %s may not include %s, of the %s" % (source_part.name, target, target_part.name)
        return "the layer %s may not include %s, of the higher layer %s" % (source_part.name, target,
                                                                              target_part.name)
    if target_part.rank is not None and target_part.name in source_part.allowed:
        return None
    if target in source_part.allowed:
        return None
    return "the %s may include only %s, not %s" % (source_part.name, ", ".join(source_part.allowed), target)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    root = os.path.abspath(root)
    files = tracked_sources(root)
    known = set(files)
    failures = []
    for path in files:
        if any(under(path, folder) for folder in UNCHECKED):
            continue
        source_part = part_of(path)
        if source_part is None:
            failures.append("%s: is in no layer (add its folder to scripts/check_layers.py)" % path)
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                text = match.group(1)
                target = resolve(path, text, source_part.roots, known)
                if target is None:
                    failures.append('%s:%d: #include "%s" names no file of the project' % (path, number, text))
                    continue
                reason = problem(source_part, target, part_of(target))
                if reason:
                    failures.append('%s:%d: #include "%s": %s' % (path, number, text, reason))
    for failure in failures:
        print(failure)
    if failures:
        print("%d includes go against the layers (lowest first: %s)" %
              (len(failures), ", ".join(name for name, _ in LAYERS)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
