#!/usr/bin/python3
"""Speed of vq.stability against allantools on the same data, one deviation at a time,
alternating between them so that a drifting machine favours neither, with the figures
checked to agree.

    VQ_ALLANTOOLS_PATH=../shared/allantools VQ_STABILITY_LIBRARY_PATH=build \\
        bench/compare_stability.py [--points 10000000] [--rounds 2]

The sizes follow bench_stability: octave factors on 10^7 white-FM frequency points for the
deviations that cost O(N) per factor (TIE rms with --tie), 10^3 for those whose terms cost O(m)
(--small), 10^5 for MTIE, and all factors on 10^5. Each deviation is timed three ways: through
vq.stability.deviation (the noise identified, the confidence intervals and the trend, as a user
of vq.stability gets them), through vq.allantools_compat (allantools' four arrays, the noise
still identified behind them), and allantools itself (its error estimate only). Without
VQ_ALLANTOOLS_PATH only our times are shown.

Beside the times, the peak memory of each of our calls against the data's own size: the
process's high-water mark is reset before the call (Linux's clear_refs), so that the figure is
what the call itself needed, not the interpreter or the data made before it. The machine's load
average at the time is printed with each line: on a shared machine compare the ratios of one
run, and the processor times.
"""

import argparse
import ctypes
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import vq.allantools_compat as ours  # noqa: E402
import vq.stability as stability  # noqa: E402


def allantools_module():
    folder = os.environ.get("VQ_ALLANTOOLS_PATH")
    if not folder:
        return None
    sys.path.insert(0, folder)
    import allantools
    return allantools


def timed(fn, *args, **kwargs):
    """Processor time of the whole process (all its threads) and wall time: on a shared
    machine the wall time says as much about the neighbours as about the code, and the
    processor time leaves out what a second core gains."""
    start, wall = time.process_time(), time.perf_counter()
    result = fn(*args, **kwargs)
    return (time.process_time() - start, time.perf_counter() - wall), result


def _status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def peak_memory(fn, *args, **kwargs):
    """fn's result and the bytes its call held at its peak beyond what the process held
    before it (None where the system cannot reset the high-water mark)."""
    try:
        # Memory the allocator keeps from earlier calls would serve this one unseen: back to
        # the system first, so that what the call uses is faulted in again and counted.
        ctypes.CDLL(None).malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the high-water mark down to the present resident size
        before = _status_kb("VmRSS")
    except (OSError, AttributeError):
        before = None
    result = fn(*args, **kwargs)
    peak = _status_kb("VmHWM") if before is not None else None
    return (None if peak is None else (peak - before) * 1024.0), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--small", type=int, default=1000,
                        help="points for the deviations whose terms cost O(m) (allantools loops in Python there)")
    parser.add_argument("--mtie", type=int, default=100_000, help="points for MTIE")
    parser.add_argument("--tie", action="store_true",
                        help="TIE rms on --points too (allantools takes about half a minute on 10^7)")
    parser.add_argument("--dev", default="", help="only these deviations (comma-separated names)")
    args = parser.parse_args()
    at = allantools_module()
    rng = np.random.default_rng(42)
    cases = [(name, args.points, "octave") for name in ("adev", "oadev", "mdev", "tdev", "hdev", "ohdev", "totdev")]
    if args.tie:
        cases.append(("tierms", args.points, "octave"))
    cases += [(name, args.small, "octave") for name in ("mtotdev", "ttotdev", "htotdev", "theo1", "pdev")]
    # allantools' MTIE is quick on a thousand points and grows with N m; ours with N.
    cases.append(("mtie", args.mtie, "octave"))
    cases += [(name, 100_000, "all") for name in ("oadev", "mdev", "tdev")]
    if args.dev:
        cases = [c for c in cases if c[0] in args.dev.split(",")]
    data = {}
    print("seconds of processor time (both cores' added up for ours) and of wall time, the best of the rounds;")
    print("x: allantools' wall time over ours (in brackets: over our processor time); peak: the call's peak memory "
          "over the data's size")
    print("%-7s %8s %-6s %8s %8s %8s %8s %8s %12s %12s %6s %6s %5s  %s" % (
        "dev", "points", "taus", "cpu", "wall", "compat", "theirs", "theirs", "x ours", "x compat", "peak", "peak",
        "load", "largest"))
    print("%-7s %8s %-6s %8s %8s %8s %8s %8s %12s %12s %6s %6s %5s  %s" % (
        "", "", "", "ours", "ours", "wall", "cpu", "wall", "", "", "ours", "compat", "", "difference"))
    total_cpu = total_wall = 0.0
    for name, n, taus in cases:
        if n not in data:
            data[n] = 1e-9 + rng.normal(0, 1e-11, n)
        y = data[n]
        rate = 1000.0
        mine, compat, theirs, diff = [], [], [], float("nan")
        peak_mine = peak_compat = None
        for _ in range(args.rounds):
            t, _r = timed(stability.deviation, name, y, tau0=1.0 / rate, data_type="freq", factors=taus)
            mine.append(t)
            t, a = timed(getattr(ours, name), y, rate=rate, data_type="freq", taus=taus)
            compat.append(t)
            if at is not None:
                t, b = timed(getattr(at, name), y, rate=rate, data_type="freq", taus=taus)
                theirs.append(t)
                if len(a[1]) == len(b[1]):
                    diff = float(np.max(np.abs(a[1] - b[1]) / np.abs(b[1])))
        # The peaks once more, apart from the timed calls (resetting the mark costs a walk
        # over the process's pages).
        held, _r = peak_memory(stability.deviation, name, y, tau0=1.0 / rate, data_type="freq", factors=taus)
        peak_mine = None if held is None else (held + y.nbytes) / y.nbytes
        held, _r = peak_memory(getattr(ours, name), y, rate=rate, data_type="freq", taus=taus)
        peak_compat = None if held is None else (held + y.nbytes) / y.nbytes
        cpu, wall = min(t[0] for t in mine), min(t[1] for t in mine)
        cwall = min(t[1] for t in compat)
        if taus == "octave" and n == args.points and name != "tierms":
            total_cpu += cpu
            total_wall += wall
        load = os.getloadavg()[0]
        peaks = ["%6.3f" % p if p is not None else "%6s" % "-" for p in (peak_mine, peak_compat)]
        if theirs:
            tcpu, twall = min(t[0] for t in theirs), min(t[1] for t in theirs)
            ccpu = min(t[0] for t in compat)
            print("%-7s %8d %-6s %8.3f %8.3f %8.3f %8.3f %8.3f %5.1fx(%4.1f) %5.1fx(%4.1f) %s %s %5.2f  %.1e" % (
                name, n, taus, cpu, wall, cwall, tcpu, twall, twall / wall, tcpu / cpu, twall / cwall, tcpu / ccpu,
                peaks[0], peaks[1], load, diff))
        else:
            print("%-7s %8d %-6s %8.3f %8.3f %8.3f %8s %8s %12s %12s %s %s %5.2f" % (
                name, n, taus, cpu, wall, cwall, "-", "-", "-", "-", peaks[0], peaks[1], load))
        sys.stdout.flush()
    print("the seven classic deviations at octave factors on %d points through vq.stability, one call each: "
          "%.3f s processor, %.3f s wall" % (args.points, total_cpu, total_wall))

if __name__ == "__main__":
    main()
