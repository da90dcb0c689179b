#!/usr/bin/env python3
"""The first-start build's cost on a large guest program made here: a few
thousand functions from the MIPS cross compiler (-march=r5900 -O2), most of
a few dozen instructions with loops, memory accesses and calls, some of
several thousand, over 100,000 instructions in all. elfsift and mipxlate
make its code set's sources, clang compiles them in batches of 64 with one
job per core the process may use but one, as the build does, and ld.lld
links them. Prints the guest instructions, clang's CPU seconds in all and
per 1,000 and per 1,000,000 guest instructions, the compile's wall time at
the job count, and the code set's bytes per guest instruction.

    python3 tools/mipxlate/bench/large_program_bench.py <the tool arguments
        of a guest_chain test: --elfsift ... --nm ...> --gcc mipsel-linux-gnu-gcc \\
        [--work FOLDER] [--mipxlate another/mipxlate]
"""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "guest"))
import run_chain  # noqa: E402

SMALL = 3000
BIG = 24
BIG_STATEMENTS = 420


def program_text(seed=92):
    r = random.Random(seed)
    out = ["/* Made by large_program_bench.py. */",
           "typedef unsigned int u32;",
           "u32 table[4096];",
           "u32 leaf(u32 x, u32* p) __attribute__((noinline));",
           "u32 leaf(u32 x, u32* p) { return x * 2654435761u ^ p[(x >> 13) & 4095u]; }"]
    for k in range(SMALL):
        callee = f"s{r.randrange(k)}" if k > 0 else "leaf"
        a, b, c = r.randrange(1, 1 << 31), r.randrange(1, 31), r.randrange(4096)
        out.append(f"u32 s{k}(u32 x, u32* p) __attribute__((noinline));")
        out.append(
            f"u32 s{k}(u32 x, u32* p) {{\n"
            f"    u32 y = x ^ {a}u;\n"
            f"    for (u32 i = 0; i < (x & 7u); ++i) {{\n"
            f"        y = y * {a | 1}u + p[(i + {c}u) & 4095u];\n"
            f"        p[(y >> {b}) & 4095u] = y ^ i;\n"
            f"    }}\n"
            f"    if (y & {1 << r.randrange(8)}u)\n"
            f"        y += {callee}(y >> 3, p);\n"
            f"    return y + (x << {b});\n"
            f"}}")
    for k in range(BIG):
        lines = [f"u32 b{k}(u32 x, u32* p) __attribute__((noinline));",
                 f"u32 b{k}(u32 x, u32* p) {{",
                 "    u32 a = x, b = x ^ 1u, c = x + 2u, d = x * 3u;"]
        for s in range(BIG_STATEMENTS):
            v = "abcd"[s % 4]
            w = "abcd"[(s + 1) % 4]
            kind = r.randrange(6)
            if kind == 0:
                lines.append(f"    {v} += p[({w} + {r.randrange(4096)}u) & 4095u];")
            elif kind == 1:
                lines.append(f"    p[({v} >> {r.randrange(1, 20)}) & 4095u] = {w} ^ {v};")
            elif kind == 2:
                lines.append(f"    {v} = {v} * {r.randrange(1, 1 << 30) | 1}u + {w};")
            elif kind == 3:
                lines.append(f"    if ({v} & {1 << r.randrange(12)}u) {w} += s{r.randrange(SMALL)}"
                             f"({v}, p);")
            elif kind == 4:
                lines.append(f"    {v} ^= ({w} << {r.randrange(1, 31)}) | ({w} >> "
                             f"{r.randrange(1, 31)});")
            else:
                lines.append(f"    for (u32 i = 0; i < ({w} & 3u); ++i) {v} += p[(i * "
                             f"{r.randrange(1, 64)}u + {w}) & 4095u] ^ i;")
        lines.append("    return a ^ b ^ c ^ d;")
        lines.append("}")
        out += lines
    entries = [f"s{k}" for k in range(SMALL)] + [f"b{k}" for k in range(BIG)]
    out.append("u32 (*const entries[])(u32, u32*) = {" + ", ".join(entries) + "};")
    out.append("void _start(void) {")
    out.append(f"    for (u32 k = 0; k < {len(entries)}u; ++k)")
    out.append("        table[k & 4095u] += entries[k](k, table);")
    out.append("    for (;;)")
    out.append("        ;")
    out.append("}")
    return "\n".join(out) + "\n"


def jobs():
    return max(1, len(os.sched_getaffinity(0)) - 1)


def main():
    p = argparse.ArgumentParser()
    for name in ["elfsift", "mipxlate", "clang", "lld", "args_tool", "resource_dir", "include",
                 "support_source", "probe_source", "nm", "gcc"]:
        p.add_argument("--" + name.replace("_", "-"), required=True)
    p.add_argument("--work", default=None,
                   help="folder to build in, emptied first (default: a new temporary one)")
    p.add_argument("--runner")  # accepted with the chain tests' arguments, not used
    a = p.parse_args()
    if a.work is None:
        work = tempfile.mkdtemp(prefix="mipxlate_large_bench.")
    else:
        work = os.path.abspath(a.work)
        subprocess.run(["rm", "-rf", work], check=True)
    ana, gen, obj = (os.path.join(work, d) for d in ["ana", "gen", "obj"])
    for d in [ana, gen, obj]:
        os.makedirs(d)
    source = os.path.join(work, "large.c")
    with open(source, "w") as f:
        f.write(program_text())
    elf = os.path.join(ana, "program.elf")
    subprocess.run([a.gcc, "-march=r5900", "-msingle-float", "-O2", "-G0", "-mno-abicalls",
                    "-fno-pic", "-static", "-nostdlib", "-fno-builtin",
                    "-Wl,-Ttext-segment=0x100000", "-Wl,-e,_start", "-o", elf, source],
                   check=True)
    subprocess.run([os.path.abspath(a.elfsift), "program.elf", "veskar2_analyzer.toml"],
                   cwd=ana, check=True, capture_output=True)
    rows = run_chain.function_rows(a.nm, elf)
    instructions = sum(int(line.split(",")[3], 16) // 4 for line in rows.split("\r\n")[1:]
                       if line)
    functions = rows.count("\r\n") - 1
    with open(os.path.join(ana, "resident.csv"), "w", newline="") as f:
        f.write(rows)
    with open(os.path.join(ana, "veskar2_analyzer.toml")) as f:
        analyzer = f.read()
    with open(os.path.join(ana, "veskar2.toml"), "w", newline="") as f:
        f.write(run_chain.make_config(analyzer, set()))
    started = time.monotonic()
    subprocess.run([os.path.abspath(a.mipxlate), "../ana/veskar2.toml"], cwd=gen, check=True,
                   capture_output=True)
    translated = time.monotonic() - started
    sources = sorted(os.path.join(gen, n) for n in os.listdir(gen) if n.endswith(".cpp"))
    sources.append(os.path.abspath(a.probe_source))
    rsp = os.path.join(obj, "clang.rsp")
    subprocess.run([a.args_tool, "clang", a.resource_dir, rsp], check=True)
    commands = []
    for b in range(0, len(sources), 64):
        batch = os.path.join(obj, f"batch{b // 64:04d}.cpp")
        with open(batch, "w") as f:
            for s in sources[b:b + 64]:
                f.write(f'#include "{s}"\n')
        commands.append([a.clang, "@" + rsp, "-c", batch, "-o", batch[:-4] + ".o", "-I" + gen,
                         "-I" + a.include])
    # The batches in parallel, as the build runs them; clang's CPU time is
    # the children's.
    started = time.monotonic()
    before = os.times()
    pending, running = list(commands), []
    while pending or running:
        while pending and len(running) < jobs():
            running.append(subprocess.Popen(pending.pop(0)))
        pid, status = os.wait()
        running = [r for r in running if r.pid != pid]
        if status != 0:
            sys.exit("clang failed")
    wall = time.monotonic() - started
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system -
                                                          before.children_system)
    support = os.path.join(obj, "support.o")
    subprocess.run([a.args_tool, "support", a.resource_dir, rsp + ".support"], check=True)
    subprocess.run([a.clang, "@" + rsp + ".support", "-c", a.support_source, "-o", support,
                    "-I" + a.include], check=True)
    link = os.path.join(obj, "link.rsp")
    version = os.path.join(obj, "exports.ver")
    subprocess.run([a.args_tool, "link", link], check=True)
    subprocess.run([a.args_tool, "version-script", version, "vxRegisterResident",
                    "vx_guest_probe"], check=True)
    library = os.path.join(obj, "veskar2_game.so")
    subprocess.run([a.lld, "@" + link, "--version-script=" + version, "-o", library]
                   + [c[5] for c in commands] + [support], check=True)
    size = os.path.getsize(library)
    largest = max(int(line.split(",")[3], 16) // 4 for line in rows.split("\r\n")[1:] if line)
    print(f"guest program: {instructions} instructions in {functions} functions "
          f"(largest {largest})")
    print(f"translation: {translated:.2f} s; {len(sources)} sources, {len(commands)} batches, "
          f"{jobs()} jobs")
    print(f"clang CPU: {cpu:.1f} s, {cpu * 1000 / instructions:.3f} s per 1,000 and "
          f"{cpu * 1e6 / instructions:.0f} s per 1,000,000 guest instructions")
    print(f"compile wall at {jobs()} jobs: {wall:.1f} s, {wall * 1e6 / instructions:.0f} s per "
          f"1,000,000 guest instructions")
    print(f"code set: {size} bytes, {size / instructions:.1f} bytes per guest instruction")


if __name__ == "__main__":
    main()
