#!/usr/bin/env python3
"""Writes the C sources of a large synthetic EE program for the elfsift
benchmark: many functions with calls, switches, loops, float arithmetic and
callback tables, spread over several files so they compile in parallel.

usage: make_bench_program.py <folder> <files> <functions per file>"""
import pathlib
import random
import sys

def function(rng, file_index, index, count):
    name = f"f{file_index}_{index}"
    body = []
    body.append(f"int {name}(int a, int b) {{")
    body.append("    int acc = a ^ b;")
    for step in range(rng.randint(3, 8)):
        kind = rng.randrange(5)
        if kind == 0 and index > 0:
            callee = f"f{file_index}_{rng.randrange(index)}"
            body.append(f"    acc += {callee}(acc, {rng.randint(1, 99)});")
        elif kind == 1:
            body.append("    switch (acc & 7) {")
            for case in range(8):
                body.append(f"    case {case}: acc = acc * {rng.randint(2, 9)} + {case}; break;")
            body.append("    }")
        elif kind == 2:
            body.append(f"    for (int i = 0; i < (b & {rng.choice([7, 15, 31])}); ++i) {{")
            body.append(f"        acc = (acc << 1) ^ (acc >> 3) ^ i;")
            body.append("    }")
        elif kind == 3:
            body.append(f"    fsink = fsink * {rng.random():.3f}f + (float)acc;")
        else:
            body.append(f"    acc = table{file_index}[acc & 15](acc) + {rng.randint(0, 1000)};")
    body.append("    sink += acc;")
    body.append("    return acc;")
    body.append("}")
    return "\n".join(body)

def main():
    folder = pathlib.Path(sys.argv[1])
    files, per_file = int(sys.argv[2]), int(sys.argv[3])
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(11)
    for f in range(files):
        lines = ["extern volatile int sink;", "extern volatile float fsink;",
                 "typedef int (*handler_fn)(int);"]
        for h in range(16):
            lines.append(f"static __attribute__((noinline)) int h{f}_{h}(int x) "
                         f"{{ return x * {h + 3} - {h}; }}")
        lines.append(f"handler_fn table{f}[16] = {{" +
                     ", ".join(f"h{f}_{h}" for h in range(16)) + "};")
        for i in range(per_file):
            lines.append(f"__attribute__((noinline)) " + function(rng, f, i, per_file))
        lines.append(f"int entry{f}(int x) {{ return f{f}_{per_file - 1}(x, x + 1); }}")
        (folder / f"part{f}.c").write_text("\n".join(lines) + "\n")
    main_lines = ["volatile int sink;", "volatile float fsink;"]
    for f in range(files):
        main_lines.append(f"int entry{f}(int);")
    main_lines.append("void _start(void) {")
    main_lines.append("    int total = 0;")
    for f in range(files):
        main_lines.append(f"    total += entry{f}(total);")
    main_lines.append("    sink = total;")
    main_lines.append("    for (;;) {")
    main_lines.append("    }")
    main_lines.append("}")
    (folder / "main.c").write_text("\n".join(main_lines) + "\n")

if __name__ == "__main__":
    main()
