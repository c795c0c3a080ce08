#!/usr/bin/env python3
"""Runs check-layers.py on small made-up trees, so that the layer test is known to bite."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py")

# Headers every tree has, so that includes resolve to real files.
BASE = {
    "platform/Tbuf.h": "#pragma once\n",
    "tcp/ConList.h": '#pragma once\n#include "platform/Tbuf.h"\n',
    "tls/Records.h": '#pragma once\n#include "tcp/ConList.h"\n',
    "http/http.h": '#pragma once\n#include "tls/Records.h"\n',
    "h2/H2Session.h": '#pragma once\n#include "http/http.h"\n',
    "capture/SniffThread.h": '#pragma once\n#include "h2/H2Session.h"\n',
    "app/MainForm.h": '#pragma once\n#include "capture/SniffThread.h"\n',
    "cli/Run.h": '#pragma once\n#include "capture/SniffThread.h"\n',
}


def run_checker(files):
    with tempfile.TemporaryDirectory(prefix="kestrup-layers-") as root:
        for name, text in {**BASE, **files}.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)
        return r.returncode, r.stdout


class CheckLayers(unittest.TestCase):
    def test_downward_and_sideways_within_a_folder_pass(self):
        status, out = run_checker({
            "http/http.cpp": '#include "http.h"\n#include "http/http.h"\n#include "../tcp/ConList.h"\n',
            "tcp/ConItem.h": '#include "platform/Tbuf.h"\n',
            "tls/Records.cpp": '#include "Records.h"\n#include "tcp/ConList.h"\n#include "platform/Tbuf.h"\n',
            "app/main.cpp": '#include "app/MainForm.h"\n#include "http/http.h"\n',
            "h2/H2Session.cpp": '#include "h2/H2Session.h"\n#include "http/http.h"\n',
            "capture/Engine.cpp": '#include "h2/H2Session.h"\n',
            # Tests and benchmarks may use every layer.
            "tests/test_all.cpp": '#include "app/MainForm.h"\n#include "cli/Run.h"\n',
            "bench/bench.cpp": '#include "cli/Run.h"\n',
        })
        self.assertEqual(status, 0, out)

    def test_each_upward_or_crossing_include_is_reported_with_its_place(self):
        cases = [
            ("platform/DynLib.cpp", '#include "http/http.h"\n', "platform -> http"),
            ("tcp/ConList.cpp", '#include "http/http.h"\n', "tcp -> http"),
            ("tcp/ConItem.h", '#include "capture/SniffThread.h"\n', "tcp -> capture"),
            ("tcp/Reassembler.cpp", '#include "tls/Records.h"\n', "tcp -> tls"),
            ("tls/Records.cpp", '#include "http/http.h"\n', "tls -> http"),
            ("platform/Bytes.cpp", '#include "tls/Records.h"\n', "platform -> tls"),
            ("capture/PcapNet.cpp", '#include "app/MainForm.h"\n', "capture -> app"),
            ("http/HttpConsumer.cpp", '#include "h2/H2Session.h"\n', "http -> h2"),
            ("h2/H2Session.cpp", '#include "capture/SniffThread.h"\n', "h2 -> capture"),
            ("app/MainForm.cpp", '#include "cli/Run.h"\n', "app -> cli"),
            ("cli/main.cpp", '#include "app/MainForm.h"\n', "cli -> app"),
            # Relative to the including file, as the compiler resolves it.
            ("tcp/ConItem.cpp", '#include "../capture/SniffThread.h"\n', "tcp -> capture"),
            # A header that does not exist (yet) still names its folder.
            ("http/http.cpp", '#include "capture/Gone.h"\n', "http -> capture"),
        ]
        for name, text, arrow in cases:
            with self.subTest(name=name, arrow=arrow):
                status, out = run_checker({name: "// first line\n" + text})
                self.assertEqual(status, 1, out)
                self.assertIn(f"{name}:2: {arrow}", out)

    def test_includes_in_comments_strings_and_angle_brackets_are_ignored(self):
        status, out = run_checker({"http/http.cpp": "\n".join([
            '#include <capture/SniffThread.h>',
            '// #include "capture/SniffThread.h"',
            '/* #include "capture/SniffThread.h"',
            '#include "capture/SniffThread.h" */',
            'const char* Text = R"x(',
            '#include "app/MainForm.h"',
            ')x";',
            'const char* Url = "http://host/*"; // a "/*" inside a string opens no comment',
            '#include "cli/Run.h"',
            '',
        ])})
        self.assertEqual(status, 1, out)
        self.assertEqual(out.splitlines()[0], 'http/http.cpp:9: http -> cli: #include "cli/Run.h"')
        self.assertIn("1 includes point up", out)

    def test_a_root_without_the_layer_folders_is_an_error_not_a_pass(self):
        with tempfile.TemporaryDirectory() as root:
            r = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
