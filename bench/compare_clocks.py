#!/usr/bin/python3
"""Speed of vq.stability's cornered hat and spectrum beside allantools on the same data,
alternating between the two, with the figures checked to agree.

    VQ_ALLANTOOLS_PATH=../shared/allantools VQ_STABILITY_LIBRARY_PATH=build \\
        bench/compare_clocks.py [--points 1000000] [--psd-points 10000000] [--rounds 1]

Clocks of white FM at different levels, octave factors of the overlapping Allan deviation:
 - three clocks from their three measured pairs: ours (classic) against allantools'
   three_cornered_hat_phase once per clock; ours (Groslambert) against its gcodev once per
   clock (the same estimator for three clocks);
 - four clocks, three channels against the reference: ours only, allantools has no
   N-cornered hat;
 - the Welch spectrum of --psd-points phase points: ours against the same periodograms
   averaged by numpy's FFT (allantools' own spectrum needs scipy), to check the figures
   and to put the time beside them.
Ours includes the intervals; allantools' only its error estimate.
"""

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import vq.stability as st  # noqa: E402
from compare_stability import allantools_module, timed  # noqa: E402  (beside this script)


def numpy_welch(x, tau0, segment):
    """The same estimate as ours -- Hann window, half overlap, each segment's straight line
    out, one-sided -- through numpy's FFT."""
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(segment) / segment)
    u = np.arange(segment) - (segment - 1) / 2
    power = np.zeros(segment // 2 + 1)
    count = 0
    for start in range(0, len(x) - segment + 1, segment // 2):
        s = x[start:start + segment]
        s = s - s.mean() - u * (np.dot(u, s - s.mean()) / np.dot(u, u))
        power += np.abs(np.fft.rfft(s * window)) ** 2
        count += 1
    density = 2 * power[1:] * tau0 / (np.sum(window ** 2) * count)
    density[-1] /= 2
    return density


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--psd-points", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    at = allantools_module()
    rng = np.random.default_rng(42)
    n, tau0 = args.points, 1e-3
    x = {name: np.cumsum(rng.normal(0, level, n)) * tau0
         for name, level in (("A", 1e-11), ("B", 2e-11), ("C", 3e-11), ("R", 4e-11))}
    ab, bc, ca = x["A"] - x["B"], x["B"] - x["C"], x["C"] - x["A"]
    three = {("A", "B"): ab, ("B", "C"): bc, ("C", "A"): ca}
    four = {(k, "R"): x[k] - x["R"] for k in "ABC"}

    def ours_classic3():
        return st.cornered_hat(three, tau0=tau0)

    def ours_groslambert3():
        return st.cornered_hat(three, tau0=tau0, method="groslambert")

    def theirs_classic3(taus):
        return {c: at.three_cornered_hat_phase(p, q, r, 1 / tau0, taus, at.oadev)[1]
                for c, (p, q, r) in (("A", (ab, bc, ca)), ("B", (bc, ca, ab)), ("C", (ca, ab, bc)))}

    def theirs_groslambert3(taus):
        # Clock A: cov(x_A - x_B, x_A - x_C) = -cov(ab, ca), and so on round the loop.
        return {c: at.gcodev(p, q, rate=1 / tau0, data_type="phase", taus=taus)[1]
                for c, (p, q) in (("A", (ab, ca)), ("B", (bc, ab)), ("C", (ca, bc)))}

    print("seconds of processor time (all threads) and of wall time, the best of %d round(s); %d points a clock"
          % (args.rounds, n))
    print("%-34s %9s %9s %11s %11s  %s" % ("case", "ours cpu", "ours wall", "theirs cpu", "theirs wall",
                                           "largest difference"))
    cases = [("3 clocks, classic hat", ours_classic3, theirs_classic3),
             ("3 clocks, Groslambert covariance", ours_groslambert3, theirs_groslambert3),
             ("4 clocks against R, classic", lambda: st.cornered_hat(four, tau0=tau0), None),
             ("4 clocks against R, Groslambert", lambda: st.cornered_hat(four, tau0=tau0, method="groslambert"),
              None)]
    for name, ours, theirs in cases:
        mine, other, diff = [], [], "-"
        for _ in range(args.rounds):
            t, result = timed(ours)
            mine.append(t)
            if at is not None and theirs is not None:
                taus = result["A"].taus
                t, b = timed(theirs, taus)
                other.append(t)
                worst = 0.0
                for clock, devs in b.items():
                    r = result[clock]
                    keep = ~r.negative[:len(devs)]
                    worst = max(worst, float(np.max(np.abs(np.abs(r.devs[:len(devs)][keep]) / devs[keep] - 1))))
                diff = "%.1e (relative)" % worst
        best = min(mine)
        theirs_best = min(other) if other else (float("nan"), float("nan"))
        print("%-34s %9.2f %9.2f %11.2f %11.2f  %s" % (name, best[0], best[1], theirs_best[0], theirs_best[1], diff))

    y = np.cumsum(rng.normal(0, 1e-11, args.psd_points)) * tau0
    mine, other = [], []
    for _ in range(args.rounds):
        t, spectrum = timed(st.psd, y, tau0=tau0)
        mine.append(t)
        t, reference = timed(numpy_welch, y, tau0, spectrum.segment)
        other.append(t)
    worst = float(np.max(np.abs(spectrum.sx / reference - 1)))
    print("%-34s %9.2f %9.2f %11.2f %11.2f  %.1e (relative, against numpy)" % (
        "Welch spectrum of %.0e points" % args.psd_points, min(mine)[0], min(mine)[1], min(other)[0], min(other)[1],
        worst))
    print("spectrum: %d segments of %d points" % (spectrum.segments, spectrum.segment))


if __name__ == "__main__":
    main()
