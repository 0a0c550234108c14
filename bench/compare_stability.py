#!/usr/bin/python3
"""Speed of vq.stability against allantools on the same data, one deviation at a time,
alternating between the two so that a drifting machine favours neither, with the
figures checked to agree.

    VQ_ALLANTOOLS_PATH=../shared/allantools VQ_STABILITY_LIBRARY_PATH=build \\
        bench/compare_stability.py [--points 10000000] [--rounds 1]

The sizes follow bench_stability: octave factors on 10^7 white-FM frequency points for the
deviations that cost O(N) per factor (TIE rms with --tie), 10^3 for those whose terms cost O(m)
(--small), 10^5 for MTIE, and all factors on 10^5. Ours includes the noise identification and
the confidence intervals; allantools' only its error estimate. Without VQ_ALLANTOOLS_PATH only
our times are shown.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import vq.allantools_compat as ours  # noqa: E402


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--small", type=int, default=1000,
                        help="points for the deviations whose terms cost O(m) (allantools loops in Python there)")
    parser.add_argument("--mtie", type=int, default=100_000, help="points for MTIE")
    parser.add_argument("--tie", action="store_true",
                        help="TIE rms on --points too (allantools takes about half a minute on 10^7)")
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
    data = {}
    print("seconds of processor time (both cores' added up for ours) and of wall time, the best of the rounds")
    print("%-8s %9s %-7s %9s %9s %11s %11s %8s %8s  %s" % ("dev", "points", "taus", "ours cpu", "ours wall",
                                                          "theirs cpu", "theirs wall", "cpu x", "wall x",
                                                          "largest difference"))
    total_cpu = total_wall = 0.0
    for name, n, taus in cases:
        if n not in data:
            data[n] = 1e-9 + rng.normal(0, 1e-11, n)
        y = data[n]
        mine, theirs, diff = [], [], float("nan")
        for _ in range(args.rounds):
            t, a = timed(getattr(ours, name), y, rate=1000.0, data_type="freq", taus=taus)
            mine.append(t)
            if at is not None:
                t, b = timed(getattr(at, name), y, rate=1000.0, data_type="freq", taus=taus)
                theirs.append(t)
                if len(a[1]) == len(b[1]):
                    diff = float(np.max(np.abs(a[1] - b[1]) / np.abs(b[1])))
        cpu, wall = min(t[0] for t in mine), min(t[1] for t in mine)
        if taus == "octave" and n == args.points and name != "tierms":
            total_cpu += cpu
            total_wall += wall
        if theirs:
            tcpu, twall = min(t[0] for t in theirs), min(t[1] for t in theirs)
            print("%-8s %9d %-7s %9.3f %9.3f %11.3f %11.3f %7.1fx %7.1fx  %.1e" % (
                name, n, taus, cpu, wall, tcpu, twall, tcpu / cpu, twall / wall, diff))
        else:
            print("%-8s %9d %-7s %9.3f %9.3f %11s %11s %8s %8s" % (name, n, taus, cpu, wall, "-", "-", "-", "-"))
        sys.stdout.flush()
    print("the seven classic deviations at octave factors on %d points, one call each: %.3f s processor, %.3f s wall"
          % (args.points, total_cpu, total_wall))


if __name__ == "__main__":
    main()
