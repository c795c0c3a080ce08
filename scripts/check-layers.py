#!/usr/bin/env python3
"""Fails when a source file includes a folder above its own layer.

The folders form one pipeline, each using only the folders below it:

    platform <- tcp <- tls <- http <- h2 <- capture <- app, cli

h2 (the HTTP/2 session) saves through http's units, and capture's factory opens it.

app and cli sit side by side and must not include each other. tests/ and bench/ are not
checked: they may include anything. Only quoted includes naming a file of the tree count;
angle-bracket includes and includes inside comments are ignored.

Usage: check-layers.py [--root DIR]    (DIR defaults to the folder above this script)
Exit status: 0 when every include points down or stays in its folder, 1 otherwise.
"""

import argparse
import os
import re
import sys

# Rank of each checked folder; a file may include its own folder or one of lower rank.
LAYERS = {"platform": 0, "tcp": 1, "tls": 2, "http": 3, "h2": 4, "capture": 5, "app": 6, "cli": 6}
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]+)"', re.MULTILINE)


def strip_comments(text):
    """Returns text with comments and raw-string bodies blanked out, line breaks kept.

    Blanking keeps every line number in place, so a hit's line is the line in the file.
    Ordinary string and character literals are kept (an include's path is one), but are
    skipped over so that a "//" or "/*" inside them does not start a comment.
    """
    out = []
    i, n = 0, len(text)

    def blank(s):
        return "".join(c if c == "\n" else " " for c in s)

    while i < n:
        c = text[i]
        nxt = text[i + 1] if i + 1 < n else ""
        if c == "/" and nxt == "/":
            j = i
            while j < n and text[j] != "\n":
                # A backslash at the end of a line continues the comment.
                if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n":
                    j += 2
                    continue
                j += 1
            out.append(blank(text[i:j]))
            i = j
        elif c == "/" and nxt == "*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(blank(text[i:j]))
            i = j
        elif c == "R" and nxt == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ \n]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(blank(text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def folder_of_include(root, source_dir, target):
    """The top folder of the tree that a quoted include names, or None outside the tree.

    The compiler looks beside the including file first, then in the include path (the
    tree's root), so a name is resolved the same way.
    """
    beside = os.path.normpath(os.path.join(source_dir, target))
    path = beside if os.path.exists(beside) else os.path.normpath(os.path.join(root, target))
    rel = os.path.relpath(path, root)
    if rel.startswith(os.pardir):
        return None
    return rel.split(os.sep, 1)[0]


def upward_includes(root):
    """Yields (file, line, from folder, to folder, include text) for each forbidden include."""
    for folder in sorted(LAYERS):
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    code = strip_comments(f.read())
                for m in INCLUDE.finditer(code):
                    to = folder_of_include(root, dirpath, m.group(1))
                    if to is None or to == folder or to not in LAYERS:
                        continue
                    if LAYERS[to] >= LAYERS[folder]:
                        line = code.count("\n", 0, m.start()) + 1
                        yield os.path.relpath(path, root), line, folder, to, m.group(1)


def main(argv):
    parser = argparse.ArgumentParser(description="Fails when a file includes a layer above its own.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the source tree to check (default: this script's tree)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    missing = [f for f in LAYERS if not os.path.isdir(os.path.join(root, f))]
    if len(missing) == len(LAYERS):
        print(f"check-layers: none of {', '.join(sorted(LAYERS))} found under {root}", file=sys.stderr)
        return 2

    arrows = {}
    for path, line, frm, to, target in upward_includes(root):
        print(f'{path}:{line}: {frm} -> {to}: #include "{target}"')
        arrows[(frm, to)] = arrows.get((frm, to), 0) + 1
    order = " <- ".join(["platform", "tcp", "tls", "http", "h2", "capture", "app, cli"])
    if arrows:
        summary = ", ".join(f"{frm} -> {to} ({count})" for (frm, to), count in sorted(arrows.items()))
        print(f"{sum(arrows.values())} includes point up or across the layers {order}: {summary}")
        return 1
    print(f"Every include points down the layers {order}.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
