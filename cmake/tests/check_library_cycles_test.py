#!/usr/bin/env python3
"""The library cycle check on small made-up graphs.

check_library_cycles_test.py CHECK_SCRIPT
"""

import os
import subprocess
import sys
import tempfile

CASES = [
    # (name, graph text, expected exit code, lines the output must hold)
    ("a chain", "a: b\nb: c\nc:\n", 0, ["no library cycle among 3 libraries"]),
    ("links to outside libraries are left out", "a: b Threads::Threads m\nb:\n", 0,
     ["no library cycle among 2 libraries"]),
    ("a diamond", "top: left right\nleft: base\nright: base\nbase:\n", 0,
     ["no library cycle among 4 libraries"]),
    ("two libraries that need each other", "shell: launcher platform\nlauncher: shell\nplatform:\n", 1,
     ["library cycle: launcher -> shell -> launcher (libraries that need each other: launcher, shell)",
      "1 library cycle(s) among 3 libraries"]),
    ("a ring of three beside a clean part", "a: b\nb: c\nc: a\nd: a\n", 1,
     ["library cycle: a -> b -> c -> a (libraries that need each other: a, b, c)"]),
    ("a library that links itself", "a: a\n", 1,
     ["library cycle: a -> a (libraries that need each other: a)"]),
    ("two separate cycles", "a: b\nb: a\nc: d\nd: c\n", 1,
     ["library cycle: a -> b -> a", "library cycle: c -> d -> c",
      "2 library cycle(s) among 4 libraries"]),
    ("no line leaves links out of the graph", "~ a: b\na: c\nb: a\nc:\n", 2, []),
    ("a line without a colon", "a b\n", 2, []),
]


def main(argv):
    check = argv[1]
    failures = 0
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
        for name, text, code, lines in CASES:
            graph = os.path.join(folder, "graph.txt")
            with open(graph, "w", encoding="utf-8") as f:
                f.write(text)
            run = subprocess.run([sys.executable, check, graph], capture_output=True, text=True)
            problems = []
            if run.returncode != code:
                problems.append(f"exit code {run.returncode}, expected {code}")
            for line in lines:
                if line not in run.stdout:
                    problems.append(f"missing line {line!r}")
            if problems:
                failures += 1
                print(f"FAIL {name}: {'; '.join(problems)}\n{run.stdout}{run.stderr}")
            else:
                print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
