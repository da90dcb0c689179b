#!/usr/bin/env python3
"""Probes on the guest test chain's programs: runs the chain command given
after the case name with probes on the program's functions, then checks the
probe lines against what the C code computes.

    probe_chain_test.py <case> <run_chain.py command...>
"""
import re
import subprocess
import sys

M64 = (1 << 64) - 1

PROBES = {
    "compute": ["0x10", "mix64", "fib", "__divdi3"],
    "compute_first0": ["fib"],
    "threads": ["worker", "vblankHandler"],
}


def run(case, command):
    for p in PROBES[case]:
        command += ["--probe", p]
    result = subprocess.run(command, capture_output=True, text=True)
    sys.stdout.write(result.stdout)
    sys.stdout.write(result.stderr)
    if result.returncode != 0:
        sys.exit(f"the chain failed (exit {result.returncode})")
    return result.stdout


def lines_of(out, address):
    calls, rets = {}, {}
    for m in re.finditer(r"^\[probe\] 0x" + address + r" call#(\d+) frame=0 a0=0x([0-9a-f]+) "
                         r"a1=0x([0-9a-f]+) a0hi=0x([0-9a-f]+) a1hi=0x([0-9a-f]+) "
                         r"a2=0x([0-9a-f]+) a3=0x([0-9a-f]+) ra=0x([0-9a-f]+)$", out, re.M):
        calls[int(m[1])] = [int(g, 16) for g in m.groups()[1:]]
    for m in re.finditer(r"^\[probe\] 0x" + address + r" ret#(\d+) v0=0x([0-9a-f]+) "
                         r"v0hi=0x([0-9a-f]+)$", out, re.M):
        rets[int(m[1])] = (int(m[2], 16), int(m[3], 16))
    total = re.search(r"^\[probe\] 0x" + address + r" total calls=(\d+) returns=(\d+) "
                      r"last_v0=0x([0-9a-f]+)$", out, re.M)
    if total is None:
        sys.exit(f"no total line for 0x{address}")
    return calls, rets, (int(total[1]), int(total[2]), int(total[3], 16))


def returns_of(name, total, calls, rets):
    """A call the vblank interrupt (or a thread switch) leaves elsewhere has no
    return line and is not counted: on a slow build that happens now and then.
    Every return seen belongs to a logged call, and the count covers them."""
    expect(total[1] <= total[0] and set(rets) <= set(calls) and total[1] >= len(rets),
           f"{name} totals {total}, returns {sorted(rets)}")
    expect(len(rets) * 2 >= len(calls), f"{name}: most calls return ({sorted(rets)})")


def logged(total, first):
    return {n for n in range(1, total + 1) if n <= first or n & (n - 1) == 0}


def address_of(out, name_line_index):
    installed = re.findall(r"^\[probe\] 0x([0-9a-f]+) installed$", out, re.M)
    return installed[name_line_index]


def expect(condition, what):
    if not condition:
        sys.exit("wrong: " + what)


def mix64(a, b, i):
    x = (a * b + (a >> 7) - (b << 3)) & M64
    x ^= x >> 29
    return (x * 0x9E3779B97F4A7C15 + i) & M64


def divide(a, b):
    q = abs(a) // abs(b)
    return (-q if (a < 0) != (b < 0) else q) & M64


def check_compute(out):
    expect("[probe] 0x10 has no recompiled function: not installed\n" in out, "0x10 refused")
    stats = re.findall(r"^\[probe\] 0x([0-9a-f]+) total calls=", out, re.M)
    installed = re.findall(r"^\[probe\] 0x([0-9a-f]+) installed$", out, re.M)
    expect(len(installed) == 3 and stats == installed, "the next address takes the free slot")
    mix, fib, div = installed

    calls, rets, total = lines_of(out, mix)
    expect(total[0] == 10 and set(calls) == set(range(1, 11)), f"mix64 totals {total}")
    returns_of("mix64", total, calls, rets)
    expect(total[1] == len(rets), f"mix64 returns {total}")
    acc = 0x0123456789ABCDEF
    last = None
    for k in range(1, 11):
        b = (0xFEDCBA9876543210 + k - 1) & M64
        got = calls[k]
        expect(got[:5] == [acc & 0xFFFFFFFF, b & 0xFFFFFFFF, acc >> 32, b >> 32, k - 1],
               f"mix64 call {k}: {got}")
        acc = mix64(acc, b, k - 1)
        if k in rets:
            expect(rets[k] == (acc & 0xFFFFFFFF, acc >> 32), f"mix64 return {k}: {rets[k]}")
            last = acc
    expect(last is not None and total[2] == last & 0xFFFFFFFF, "mix64's last v0")

    calls, rets, total = lines_of(out, fib)
    expect(total[0] >= 64 and set(calls) == logged(total[0], 12),
           f"fib logs calls {sorted(calls)} of {total}")
    returns_of("fib", total, calls, rets)
    # The compiler opens fib(20) in place: the first call is fib(19).
    expect(calls[1][0] == 19 and rets.get(1, (4181, 0)) == (4181, 0),
           f"fib(19): {calls[1]} {rets.get(1)}")

    calls, rets, total = lines_of(out, div)
    dividends = [-1234567890123456789, 0x7FFFFFFFFFFFFFFF, -7, 0x123456789]
    divisors = [987654321, -3, 2, 0x10000]
    # The compiler divides once per pass of the loop (divide(a, b) twice is
    # one call), and modulo has a helper of its own.
    expect(total[0] == 4 and set(calls) == set(range(1, 5)), f"__divdi3 totals {total}")
    returns_of("__divdi3", total, calls, rets)
    for k in range(1, 5):
        a, b = dividends[k - 1] & M64, divisors[k - 1] & M64
        expect(calls[k][:4] == [a & 0xFFFFFFFF, b & 0xFFFFFFFF, a >> 32, b >> 32],
               f"__divdi3 call {k}: {calls[k]}")
        q = divide(dividends[k - 1], divisors[k - 1])
        if k in rets:
            expect(rets[k] == (q & 0xFFFFFFFF, q >> 32), f"__divdi3 return {k}: {rets[k]}")


def check_compute_first0(out):
    (fib,) = re.findall(r"^\[probe\] 0x([0-9a-f]+) installed$", out, re.M)
    calls, rets, total = lines_of(out, fib)
    expect(set(calls) == logged(total[0], 0) and 3 not in calls and 8 in calls,
           f"fib logs calls {sorted(calls)}")


def check_threads(out):
    worker, handler = re.findall(r"^\[probe\] 0x([0-9a-f]+) installed$", out, re.M)
    calls, rets, total = lines_of(out, worker)
    # The worker blocks on its semaphore and ends with ExitThread.
    expect(total == (1, 0, 0) and list(calls) == [1] and rets == {}, f"worker totals {total}")
    calls, rets, total = lines_of(out, handler)
    expect(total[0] >= 3 and total[0] == total[1], f"vblank handler totals {total}")
    expect(calls[1][0] == 2, "the vblank handler's cause")


def main():
    case, command = sys.argv[1], sys.argv[2:]
    out = run(case, command)
    {"compute": check_compute, "compute_first0": check_compute_first0,
     "threads": check_threads}[case](out)
    print("the probe lines are right")


if __name__ == "__main__":
    main()
