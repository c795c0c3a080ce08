#!/usr/bin/env python3
"""Helper of scripts/replay-diff.sh (Python standard library only).

  replay_diff_tool.py framing DIR
      writes the captures of bench/framing_cases.py into DIR (its own main also replays them)
  replay_diff_tool.py traffic DIR
      writes the captures of bench/traffic_cases.py into DIR
  replay_diff_tool.py compare LABEL OLD_RUN NEW_RUN
      compares two runs of kestrup-cli, each a folder holding out/ (the output folder),
      index.jsonl (when asked for), stdout, stderr and status; prints one line per part that
      differs and nothing when they match
"""

import difflib
import hashlib
import json
import os
import re
import stat
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(os.path.dirname(HERE), "bench")

PART_FOLDER = ".kestrup-parts"
# Index fields that hold a time; the rest of a line must match.
TIME_FIELDS = ("time",)
# Lines of the summary that measure the machine, not the capture (printed by live runs only,
# stripped in case a build prints them for replays too).
TIMED_STDERR = re.compile(r"^longest frame handling\s")
SHORT_DIFF_LINES = 6
SHORT_DIFF_CHARS = 600
# A changed line longer than this shows its start and its end (deep paths run to many KB).
SHORT_LINE_CHARS = 240


def bench_module(name):
    sys.path.insert(0, BENCH)
    return __import__(name)


def quote(name):
    """A file name as one printable word: bytes that are not UTF-8 as \\xNN, control
    characters as \\uNNNN."""
    text = os.fsencode(name).decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() and c != "\t" else "\\u%04x" % ord(c) for c in text)


class _Folder:
    """An open folder, kept open until its last subfolder has been opened through it."""

    def __init__(self, fd):
        self.fd, self.pending = fd, 0


def tree_listing(top):
    """One line per entry below top: path, kind, and for a file its size and SHA-256.

    Walked through folder descriptors without recursion: a path of tens of thousands of
    components is neither too deep for Python nor too long for the system, and a folder stays
    open only while subfolders of it wait, so neither a deep nor a wide tree runs out of
    descriptors."""
    if not os.path.lexists(top):
        return ["(no output folder)"]
    lines = []
    stack = [(None, top, "")]
    try:
        while stack:
            parent, name, prefix = stack.pop()
            flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
            folder = _Folder(os.open(name, flags, dir_fd=parent.fd) if parent else os.open(name, flags))
            if parent:
                parent.pending -= 1
                if parent.pending == 0:
                    os.close(parent.fd)
            try:
                with os.scandir(folder.fd) as entries:
                    names = sorted((e.name for e in entries), key=os.fsencode)
                for entry in names:
                    rel = prefix + quote(entry)
                    st = os.stat(entry, dir_fd=folder.fd, follow_symlinks=False)
                    if stat.S_ISDIR(st.st_mode):
                        if prefix == "" and entry == PART_FOLDER:
                            lines.extend(part_folder_listing(folder.fd))
                            continue
                        lines.append("%s/\tdir" % rel)
                        folder.pending += 1
                        stack.append((folder, entry, rel + "/"))
                    elif stat.S_ISREG(st.st_mode):
                        lines.append("%s\t%d bytes\t%s" % (rel, st.st_size, file_sha256(entry, folder.fd)))
                    elif stat.S_ISLNK(st.st_mode):
                        lines.append("%s\tlink -> %s" % (rel, quote(os.readlink(entry, dir_fd=folder.fd))))
                    else:
                        lines.append("%s\tmode %o" % (rel, st.st_mode))
            finally:
                if folder.pending == 0:
                    os.close(folder.fd)
    finally:
        for fd in {id(p): p.fd for p, _, _ in stack if p}.values():
            os.close(fd)
    return sorted(lines)


def part_folder_listing(parent_fd):
    """The part-file folder is removed at the end of a run when empty; what a run left in it is
    compared, with its run folder's name (made unique per run) left out."""
    lines = []
    fd = os.open(PART_FOLDER, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=parent_fd)
    try:
        for run in sorted(os.listdir(fd)):
            shown = PART_FOLDER + "/" + (re.sub(r"^run-.*", "run-*", run))
            try:
                run_fd = os.open(run, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except OSError:
                lines.append(shown + "\t(not a folder)")
                continue
            try:
                inner = os.listdir(run_fd)
            finally:
                os.close(run_fd)
            lines.append(shown + "/\tdir")
            lines.extend("%s/%s\tpart file" % (shown, quote(n)) for n in sorted(inner))
    finally:
        os.close(fd)
    return lines


def file_sha256(name, dir_fd):
    h = hashlib.sha256()
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dir_fd)
    with os.fdopen(fd, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def read_lines(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "backslashreplace").splitlines()


def index_lines(path):
    """The index with the time fields taken out of every line; a line that is not JSON stays
    as it is (and so differs from a well-formed one)."""
    lines = read_lines(path)
    if lines is None:
        return ["(no index)"]
    out = []
    for line in lines:
        try:
            fields = json.loads(line)
        except ValueError:
            fields = None
        if isinstance(fields, dict):
            for key in TIME_FIELDS:
                fields.pop(key, None)
            out.append(json.dumps(fields, ensure_ascii=False, separators=(",", ":")))
        else:
            out.append(line)
    return out


def stderr_lines(path):
    lines = read_lines(path)
    return ["(no stderr file)"] if lines is None else [l for l in lines if not TIMED_STDERR.match(l)]


def json_fields(line):
    try:
        fields = json.loads(line)
    except ValueError:
        return None
    return fields if isinstance(fields, dict) else None


def changed_pair(number, old, new):
    """One changed line: for index lines the fields that differ, else both lines."""
    a, b = json_fields(old), json_fields(new)
    if a is None or b is None:
        return ["-" + old, "+" + new]
    shown = lambda fields, key: json.dumps(fields[key], ensure_ascii=False) if key in fields else "(none)"
    keys = list(a) + [key for key in b if key not in a]
    fields = ["line %d %s: %s -> %s" % (number, key, shown(a, key), shown(b, key))
              for key in keys if shown(a, key) != shown(b, key)]
    # Only the order of the fields changed: both lines say how.
    return fields or ["-" + old, "+" + new]


def elide(line):
    if len(line) <= SHORT_LINE_CHARS:
        return line
    return "%s...(%d chars)...%s" % (line[:80], len(line) - 200, line[-120:])


def short_diff(old, new):
    changed = []
    for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, old, new, autojunk=False).get_opcodes():
        if tag == "equal":
            continue
        if tag == "replace" and i2 - i1 == j2 - j1:
            for k in range(i2 - i1):
                changed += changed_pair(i1 + k + 1, old[i1 + k], new[j1 + k])
            continue
        changed += ["-" + line for line in old[i1:i2]] + ["+" + line for line in new[j1:j2]]
    text = " | ".join(elide(line) for line in changed[:SHORT_DIFF_LINES])
    if len(changed) > SHORT_DIFF_LINES:
        text += " | ... %d changes in all" % len(changed)
    if len(text) > SHORT_DIFF_CHARS:
        text = text[:SHORT_DIFF_CHARS] + "..."
    return text


def compare(label, old_run, new_run):
    found = 0

    def report(what, old, new):
        nonlocal found
        if old != new:
            found += 1
            print("replay-diff: %s: %s differs: %s" % (label, what, short_diff(old, new)))

    status = lambda run: " ".join(read_lines(os.path.join(run, "status")) or ["(none)"])
    if status(old_run) != status(new_run):
        found += 1
        print("replay-diff: %s: exit status differs: %s -> %s" % (label, status(old_run), status(new_run)))
    report("output tree", tree_listing(os.path.join(old_run, "out")), tree_listing(os.path.join(new_run, "out")))
    old_index, new_index = os.path.join(old_run, "index.jsonl"), os.path.join(new_run, "index.jsonl")
    if os.path.exists(old_index) or os.path.exists(new_index):
        report("index", index_lines(old_index), index_lines(new_index))
    report("stderr", stderr_lines(os.path.join(old_run, "stderr")), stderr_lines(os.path.join(new_run, "stderr")))
    report("stdout", read_lines(os.path.join(old_run, "stdout")) or [], read_lines(os.path.join(new_run, "stdout")) or [])
    return found


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "framing":
        os.makedirs(args[1], exist_ok=True)
        bench_module("framing_cases").build(args[1])
    elif len(args) == 2 and args[0] == "traffic":
        bench_module("traffic_cases").write_cases(args[1])
    elif len(args) == 4 and args[0] == "compare":
        compare(*args[1:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
