#!/usr/bin/env python3
"""Guest speed of the translated code: the guest-speed program (speed.c) and
a loop on registers alone (register_loop.c) through the whole chain, once
with each translator given, in one run, with the scheduler's pacing off
(PLEXO_PACING=0, so that no vblank waits for real time). Prints guest
instructions per second of game-thread CPU time and of the run's wall time,
and their ratios to the EE's 294.912 MHz (instructions, not cycles). The instructions are the loop's passes times
the words of one pass, read from the program's disassembly; the program's
few other instructions are left out.

    python3 tests/guest/speed_bench.py <the tool arguments of a guest_chain
        test: --elfsift ... --runner ... --nm ...> \\
        --programs build/dev/tests/guest --objdump mipsel-linux-gnu-objdump \\
        --translator before=/path/to/an/older/mipxlate \\
        --translator after=build/dev/bin/mipxlate
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

EE_HZ = 294.912e6
HERE = os.path.dirname(os.path.abspath(__file__))
# Program, the function that holds its loop, and the source that says how
# many passes the loop runs.
PROGRAMS = [("speed", "computeLoop"), ("register_loop", "registerLoop")]


def rounds_of(program):
    with open(os.path.join(HERE, program + ".c")) as f:
        found = re.search(r"^#define ROUNDS (\d+)u$", f.read(), re.M)
    if not found:
        sys.exit(f"{program}.c defines no ROUNDS")
    return int(found.group(1))


def pass_words(objdump, elf, function):
    """The words of one pass of the function's loop: from the target of its
    backward branch to the branch's delay slot."""
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], check=True,
                             capture_output=True, text=True).stdout
    inside = False
    for line in listing.splitlines():
        head = re.match(r"^([0-9a-f]+) <([^>]+)>:$", line)
        if head:
            inside = head.group(2).split(".")[0] == function
            continue
        if not inside:
            continue
        branch = re.match(r"^\s*([0-9a-f]+):\s+b\w*\s+.*?([0-9a-f]+) <", line)
        if branch:
            at, target = int(branch.group(1), 16), int(branch.group(2), 16)
            if target < at:
                return (at + 8 - target) // 4
    sys.exit(f"no loop in {function} of {elf}")


def game_cpu(chain_args, translator, elf, expected, work):
    command = [sys.executable, os.path.join(HERE, "run_chain.py")] + chain_args + [
        "--mipxlate", translator, "--elf", elf, "--expected", expected, "--work", work,
        "--timeout", "300"]
    result = subprocess.run(command, capture_output=True, text=True,
                            env=dict(os.environ, PLEXO_PACING="0"))
    found = re.search(r"^game thread CPU: ([0-9.]+) s$", result.stdout, re.M)
    wall = re.search(r"^guest run: ([0-9.]+) s$", result.stdout, re.M)
    if result.returncode != 0 or not found or not wall or "results match" not in result.stdout:
        sys.stdout.write(result.stdout + result.stderr)
        sys.exit(f"the chain failed on {elf} with {translator}")
    return float(found.group(1)), float(wall.group(1))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--programs", required=True, help="the folder of the built guest programs")
    p.add_argument("--objdump", required=True)
    p.add_argument("--translator", action="append", required=True, help="name=path of a mipxlate")
    p.add_argument("--abi", action="append", help="o32, eabi or both (the default)")
    p.add_argument("--repeat", type=int, default=3, help="runs of each; the fastest counts")
    a, chain_args = p.parse_known_args()
    translators = [t.split("=", 1) for t in a.translator]
    if any(len(t) != 2 for t in translators):
        sys.exit("--translator takes name=path")
    abis = a.abi or ["o32", "eabi"]
    print(f"{'program':<14} {'abi':<5} {'translator':<12} {'CPU s':>9} {'G instr/s':>10} "
          f"{'x 294.912 MHz':>14} {'wall s':>9} {'x (wall)':>9}")
    with tempfile.TemporaryDirectory() as scratch:
        for program, function in PROGRAMS:
            rounds = rounds_of(program)
            expected = os.path.join(a.programs, program + "_expected.txt")
            for abi in abis:
                elf = os.path.join(a.programs, f"{program}_{abi}.elf")
                instructions = rounds * pass_words(a.objdump, elf, function)
                rates = {}
                for name, path in translators:
                    runs = [game_cpu(chain_args, os.path.abspath(path), elf, expected,
                                     os.path.join(scratch, f"{program}_{abi}_{name}_{k}"))
                            for k in range(a.repeat)]
                    cpu = min(r[0] for r in runs)
                    wall = min(r[1] for r in runs)
                    rates[name] = instructions / cpu
                    print(f"{program:<14} {abi:<5} {name:<12} {cpu:9.4f} "
                          f"{rates[name] / 1e9:10.3f} {rates[name] / EE_HZ:14.2f} {wall:9.4f} "
                          f"{instructions / wall / EE_HZ:9.2f}")
                if len(translators) > 1:
                    first, last = translators[0][0], translators[-1][0]
                    print(f"{'':<14} {abi:<5} {last} / {first}: {rates[last] / rates[first]:.2f}")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
