#!/usr/bin/env python3
"""The emitter's byte table read by llvm-mc-14 as well as by Zydis: both must
split the bytes into the same instructions with the same mnemonics."""
import re
import shutil
import subprocess
import sys

dump, llvm_mc = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "llvm-mc-14"
if shutil.which(llvm_mc) is None:
    print(f"{llvm_mc} not found (scripts/install-deps.sh installs llvm-14)")
    sys.exit(1)

lines = subprocess.run([dump], check=True, capture_output=True, text=True).stdout.splitlines()
cases = [line.split("\t") for line in lines]

# One instruction a line; llvm-mc prints one line per instruction it finds.
source = "\n".join(" ".join("0x" + b for b in c[0].split()) for c in cases) + "\n"
out = subprocess.run(
    [llvm_mc, "--disassemble", "--show-encoding", "-output-asm-variant=1",
     "-triple=x86_64-unknown-linux-gnu", "-mattr=+avx2,+sse4.2"],
    input=source, check=True, capture_output=True, text=True)
if out.stderr.strip():
    print(out.stderr)
    sys.exit(1)

found = []
for line in out.stdout.splitlines():
    m = re.match(r"\s*([a-z0-9]+)(?:\s[^#]*)?#\s*encoding:\s*\[([^\]]*)\]", line)
    if m:
        found.append((m.group(1), len(m.group(2).split(","))))

# The two disassemblers' spellings of the same operation.
ALIASES = {("jnz", "jne"), ("jz", "je"), ("jnle", "jg"), ("jnl", "jge"), ("jnbe", "ja"),
           ("jnb", "jae"), ("jle", "jle"), ("jl", "jl"), ("jb", "jb"), ("jbe", "jbe")}


def same(zydis, llvm):
    if zydis == llvm or (zydis, llvm) in ALIASES:
        return True
    if llvm == "movabs" and zydis == "mov":
        return True
    # llvm names the compare predicate in the mnemonic.
    m = re.fullmatch(r"(v?)cmp[a-z]+(ps|ss|pd|sd)", llvm)
    if m and zydis == m.group(1) + "cmp" + m.group(2):
        return True
    return False

failures = 0
if len(found) != len(cases):
    print(f"llvm-mc found {len(found)} instructions, Zydis {len(cases)}")
    failures += 1
for (hexbytes, mnemonic, text), (lm, length) in zip(cases, found):
    if not same(mnemonic, lm) or length != len(hexbytes.split()):
        print(f"{hexbytes}: Zydis {text} / llvm-mc {lm} ({length} bytes)")
        failures += 1
print(f"{len(cases) - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
