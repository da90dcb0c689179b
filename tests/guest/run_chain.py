#!/usr/bin/env python3
"""The whole chain on one guest test program, as the first-start build runs
it: elfsift writes its configuration, the configuration is made from it with
the build's line forms, mipxlate translates, clang compiles the sources in
batches of 64, ld.lld links the code set, and the runner registers it, runs
the program on the runtime and compares its results with the host build's."""

import argparse
import os
import re
import shutil
import subprocess
import sys


def run(step, command, cwd, log):
    with open(log, "w") as out:
        result = subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
    with open(log) as text:
        output = text.read()
    if result.returncode != 0:
        sys.stdout.write(output)
        sys.exit(f"{step} failed (exit {result.returncode}): {' '.join(command)}")
    return output


def function_rows(nm, elf):
    """Name,Start,End,Size rows of the program's functions, from their symbols."""
    listing = subprocess.run([nm, "-S", "-n", "--defined-only", elf], check=True,
                             capture_output=True, text=True).stdout
    rows = ["Name,Start,End,Size"]
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "Tt":
            start, size = int(fields[0], 16), int(fields[1], 16)
            if size > 0:
                rows.append(f"{fields[3]},0x{start:08X},0x{start + size:08X},0x{size:X}")
    return "\r\n".join(rows) + "\r\n"


def symbol(nm, elf, name):
    listing = subprocess.run([nm, "--defined-only", elf], check=True, capture_output=True,
                             text=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == name:
            return fields[0]
    sys.exit(f"{elf} has no symbol {name}")


def make_config(analyzer_text, keep_stubs):
    """The resident configuration from elfsift's, with the build's line forms:
    the three paths replaced, the guest ABI keys after [general], and every
    stub but the kept ones unbound (their handlers are not built yet, so the
    program's own copies stay guest code)."""
    lines = analyzer_text.splitlines()
    out = []
    in_stubs = False
    for line in lines:
        if line.startswith('input = "'):
            line = 'input = "../ana/program.elf"'
        elif line.startswith('ghidra_output = "'):
            line = 'ghidra_output = "../ana/resident.csv"'
        elif line.startswith('output = "'):
            line = 'output = "./"'
        if line == "stubs = [":
            in_stubs = True
        elif in_stubs and line == "]":
            in_stubs = False
        elif in_stubs:
            element = line.strip().split('"')[1] if '"' in line else ""
            if element.split("@")[0] not in keep_stubs:
                continue
        out.append(line)
        if line == "[general]":
            out += ["guest_abi = true", 'guest_set_id = "resident"',
                    'table_register_function = "vxRegisterResident"']
    return "\r\n".join(out) + "\r\n"


def main():
    p = argparse.ArgumentParser()
    for name in ["elfsift", "mipxlate", "clang", "lld", "args_tool", "resource_dir", "include",
                 "support_source", "probe_source", "nm", "elf", "work"]:
        p.add_argument("--" + name.replace("_", "-"), required=True)
    p.add_argument("--runner")
    p.add_argument("--expected")
    p.add_argument("--library-out", help="copy the linked code set here and stop: a test of "
                   "its own runs it")
    p.add_argument("--keep-stub", action="append", default=[])
    p.add_argument("--timeout", default="60")
    p.add_argument("--window", action="store_true",
                   help="run in a window and check the pictures the program announces")
    p.add_argument("--marked-code", help="a function symbol: the run must mark as modified "
                   "exactly the first --marked-bytes bytes of its code")
    p.add_argument("--marked-bytes", default="0")
    p.add_argument("--probe", action="append", default=[],
                   help="a function symbol or a 0x address handed to the runner's --probe")
    a = p.parse_args()
    # The tools run in the work folders, so relative paths are made absolute.
    for name in ["elfsift", "mipxlate", "clang", "lld", "args_tool", "resource_dir", "include",
                 "support_source", "probe_source", "runner", "nm", "elf", "expected"]:
        value = getattr(a, name)
        if value is not None and os.path.exists(value):
            setattr(a, name, os.path.abspath(value))

    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    ana, gen, obj, logs = (os.path.join(work, d) for d in ["ana", "gen", "obj", "logs"])
    for d in [ana, gen, obj, logs]:
        os.makedirs(d)
    elf = os.path.join(ana, "program.elf")
    shutil.copyfile(a.elf, elf)

    # 1. elfsift
    run("elfsift", [a.elfsift, "program.elf", "veskar2_analyzer.toml"], ana,
        os.path.join(logs, "analyzer.log"))
    with open(os.path.join(ana, "veskar2_analyzer.toml")) as f:
        analyzer = f.read()
    for stub in a.keep_stub:
        if not re.search(r'^  "' + re.escape(stub) + r'@0x[0-9A-F]{8}",$', analyzer, re.M):
            sys.exit(f"elfsift did not list {stub} as a stub")

    # 2. the configuration and the function rows
    with open(os.path.join(ana, "resident.csv"), "w", newline="") as f:
        f.write(function_rows(a.nm, elf))
    with open(os.path.join(ana, "veskar2.toml"), "w", newline="") as f:
        f.write(make_config(analyzer, set(a.keep_stub)))

    # 3. mipxlate
    report = run("mipxlate", [a.mipxlate, "../ana/veskar2.toml"], gen,
                 os.path.join(logs, "recomp-resident.log"))
    sys.stdout.write(report)
    if "Unhandled instructions: 0" not in report or "skipped: 0, decode failures: 0" not in report:
        sys.exit("the recompiler reported unhandled instructions or skipped functions")
    sources = sorted(n for n in os.listdir(gen) if n.endswith(".cpp"))
    if "register_functions.cpp" not in sources:
        sys.exit("no register_functions.cpp")
    for name in sources:
        with open(os.path.join(gen, name)) as f:
            if "// ERROR" in f.read():
                sys.exit("// ERROR in " + name)
    source_bytes = sum(os.path.getsize(os.path.join(gen, n)) for n in os.listdir(gen))

    # 4. clang, in batches of 64 sources
    clang_rsp = os.path.join(obj, "clang.rsp")
    support_rsp = os.path.join(obj, "support.rsp")
    link_rsp = os.path.join(obj, "link.rsp")
    version = os.path.join(obj, "exports.ver")
    run("arguments", [a.args_tool, "clang", a.resource_dir, clang_rsp], obj,
        os.path.join(logs, "args.log"))
    run("arguments", [a.args_tool, "support", a.resource_dir, support_rsp], obj,
        os.path.join(logs, "args.log"))
    run("arguments", [a.args_tool, "link", link_rsp], obj, os.path.join(logs, "args.log"))
    run("arguments", [a.args_tool, "version-script", version, "vxRegisterResident",
                      "vx_guest_probe"], obj, os.path.join(logs, "args.log"))
    units = [os.path.join(gen, n) for n in sources] + [a.probe_source]
    objects = []
    for b in range(0, len(units), 64):
        batch = os.path.join(obj, f"batch{b // 64:04d}.cpp")
        with open(batch, "w") as f:
            for source in units[b:b + 64]:
                f.write(f'#include "{source}"\n')
        target = batch[:-4] + ".o"
        run("clang", [a.clang, "@" + clang_rsp, "-c", batch, "-o", target, "-I" + gen,
                      "-I" + a.include], work, target + ".log")
        objects.append(target)
    support = os.path.join(obj, "ps2_guest_dll_support.o")
    run("clang", [a.clang, "@" + support_rsp, "-c", a.support_source, "-o", support,
                  "-I" + a.include], work, os.path.join(logs, "support.log"))

    # 5. ld.lld
    library = os.path.join(obj, "veskar2_game.so")
    run("ld.lld", [a.lld, "@" + link_rsp, "--version-script=" + version, "-o", library]
        + objects + [support], work, os.path.join(logs, "link.log"))
    with open(library, "rb") as f:
        if b".init_array" in f.read():
            sys.exit("the code set has a static initialiser")
    print(f"generated C++: {source_bytes} bytes; code set: {os.path.getsize(library)} bytes")
    if a.library_out:
        temporary = a.library_out + ".tmp"
        shutil.copyfile(library, temporary)
        os.replace(temporary, a.library_out)
        return
    if not a.runner or not a.expected:
        sys.exit("--runner and --expected are needed to run the program")

    # 6. and 7. the runtime runs it; the results are compared with the host's
    results = symbol(a.nm, elf, "vx_results")
    state = symbol(a.nm, elf, "vx_state")
    window = ["--window", symbol(a.nm, elf, "vx_picture")] if a.window else []
    if a.probe:
        addresses = [p if p.startswith("0x") else symbol(a.nm, elf, p) for p in a.probe]
        window += ["--probe", ",".join(addresses)]
    command = [a.runner] + window + [library, elf, os.path.abspath(a.expected), results, state,
                                     a.timeout]
    if a.marked_code:
        command += [symbol(a.nm, elf, a.marked_code), a.marked_bytes]
    output = run("the guest run", command, work, os.path.join(logs, "run.log"))
    sys.stdout.write(output)


if __name__ == "__main__":
    main()
