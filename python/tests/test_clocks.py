"""vq.stability.cornered_hat and vq.stability.psd: the clocks separated, against allantools
where a copy is given (VQ_ALLANTOOLS_PATH), spectra against the power-law theory and the
sigma-tau conversion, and their plots (VQ_WRITE_DOCS=1 writes docs/psd.png and
docs/hat.png for the README)."""

import os
from pathlib import Path

import numpy as np
import pytest

import vq.__main__ as cli
import vq.plot
import vq.stability as st
from conftest import allantools_to_compare

DOCS = Path(__file__).resolve().parent.parent.parent / "docs"


def seed():
    value = int(os.environ.get("VQ_TEST_SEED", np.random.SeedSequence().entropy % 2**32))
    print("VQ_TEST_SEED=%d" % value)
    return value


def white_fm_phase(rng, n, level, tau0=1.0):
    return np.cumsum(rng.normal(0, level, n)) * tau0


def clocks(rng, levels, n=4096):
    return {name: white_fm_phase(rng, n, level) for name, level in levels.items()}


@pytest.mark.parametrize("data_type", ["phase", "freq"])
def test_channels_against_a_reference_give_every_clock(data_type):
    rng = np.random.default_rng(seed())
    x = clocks(rng, {"A": 1e-11, "B": 2e-11, "C": 4e-11, "R": 3e-11}, n=20000)
    if data_type == "freq":
        x = {k: np.diff(v) for k, v in x.items()}  # the same clocks' fractional frequencies
    pairs = {(k, "R"): x[k] - x["R"] for k in "ABC"}
    for method in ("classic", "groslambert"):
        r = st.cornered_hat(pairs, method=method, factors=[1, 2, 4], data_type=data_type)
        assert list(r) == ["A", "B", "C", "R"]  # the reference last
        for name, level in (("A", 1e-11), ("B", 2e-11), ("C", 4e-11), ("R", 3e-11)):
            res = r[name]
            taus, devs, lower, upper, terms = res
            np.testing.assert_allclose(taus, [1, 2, 4])
            assert res.name == "oadev"
            np.testing.assert_allclose(devs, level / np.sqrt(taus), rtol=0.25, err_msg="%s %s" % (method, name))
            assert np.all((lower <= devs) & (devs <= upper))
            np.testing.assert_allclose(res.variances, np.sign(devs) * devs ** 2)


def test_a_negative_variance_is_reported_not_clipped():
    rng = np.random.default_rng(3)
    found = 0
    for _ in range(6):
        x = clocks(rng, {"quiet": 1e-15, "B": 1e-11, "C": 1e-11}, n=512)
        r = st.cornered_hat({("quiet", "C"): x["quiet"] - x["C"], ("B", "C"): x["B"] - x["C"]})["quiet"]
        assert np.all(r.devs != 0)
        np.testing.assert_array_equal(r.negative, r.variances < 0)
        np.testing.assert_array_equal(r.negative, r.devs < 0)
        found += int(r.negative.sum())
    assert found > 0


@pytest.mark.parametrize("pairs, kwargs, message", [
    ({("A", "B"): np.zeros(64)}, {}, "3 to 25 clocks"),
    ({(str(k), "R"): np.zeros(64) for k in range(25)}, {}, "3 to 25 clocks"),
    ({("A", "C"): np.zeros(64), ("B", "C"): np.zeros(32)}, {}, "length"),
    ({("A", "C"): np.zeros(64), ("B", "C"): np.zeros(64)}, {"deviation": "mtie"}, "variance"),
    ({("A", "C"): np.zeros(64), ("B", "C"): np.zeros(64)}, {"deviation": "allan"}, "unknown deviation"),
    ({("A", "C"): np.zeros(64), ("B", "C"): np.zeros(64)}, {"method": "best"}, "method"),
    ({"AC": np.zeros(64), ("B", "C"): np.zeros(64)}, {}, "two clock names"),
])
def test_cornered_hat_refuses(pairs, kwargs, message):
    with pytest.raises(ValueError, match=message):
        st.cornered_hat(pairs, **kwargs)


def _three_pairs(rate):
    rng = np.random.default_rng(17)
    x = clocks(rng, {"A": 1e-11, "B": 3e-11, "C": 5e-11}, n=3000)
    noise = lambda: rng.normal(0, 1e-12, 3000)  # each pair measured by an instrument of its own
    return (x["A"] - x["B"] + noise(), x["B"] - x["C"] + noise(), x["C"] - x["A"] + noise())


@pytest.mark.parametrize("function", ["adev", "oadev", "mdev", "hdev", "ohdev", "tdev"])
def test_classic_hat_matches_allantools_three_cornered_hat(function):
    at = allantools_to_compare()
    rate = 4.0
    ab, bc, ca = _three_pairs(rate)
    ours = st.cornered_hat({("A", "B"): ab, ("B", "C"): bc, ("C", "A"): ca}, tau0=1 / rate, deviation=function)
    taus = ours["A"].taus
    for clock, (p, q, r) in (("A", (ab, bc, ca)), ("B", (bc, ca, ab)), ("C", (ca, ab, bc))):
        t, dev, _, _ = at.three_cornered_hat_phase(p, q, r, rate, taus, getattr(at, function))
        mine = ours[clock]
        common = np.isin(np.round(mine.taus * rate), np.round(np.asarray(t) * rate))
        positive = common & ~mine.negative
        assert positive.sum() >= 5
        theirs = np.interp(mine.taus[positive], t, dev)
        np.testing.assert_allclose(mine.devs[positive], theirs, rtol=1e-9, err_msg="%s %s" % (function, clock))


def test_groslambert_covariance_matches_allantools_gcodev():
    at = allantools_to_compare()
    rate = 4.0
    ab, bc, ca = _three_pairs(rate)
    ours = st.cornered_hat({("A", "B"): ab, ("B", "C"): bc, ("C", "A"): ca}, tau0=1 / rate, method="groslambert")
    # Clock B: cov(x_B - x_A, x_B - x_C) = -cov(ab, bc); allantools gives the root of its size.
    t, gd, _, _ = at.gcodev(ab, bc, rate=rate, data_type="phase", taus=ours["B"].taus)
    mine = ours["B"]
    np.testing.assert_allclose(t, mine.taus[:len(t)])
    np.testing.assert_allclose(np.abs(mine.devs[:len(t)]), gd, rtol=1e-9)


def kasdin_flicker(rng, n):
    """Flicker noise by fractional integration (d = 1/2) of unit white noise, through
    numpy's FFT: density 2 / (2 sin(pi f)) at tau0 = 1 s."""
    h = np.ones(n)
    h[1:] = np.cumprod((np.arange(1, n) - 0.5) / np.arange(1, n))
    w = rng.normal(0, 1, n)
    size = 2 * n
    return np.fft.irfft(np.fft.rfft(h, size) * np.fft.rfft(w, size), size)[:n]


@pytest.mark.parametrize("noise, data_type, quantity, alpha", [
    ("white", "phase", "sx", 2),
    ("flicker", "phase", "sx", 1),
    ("white", "freq", "sy", 0),
    ("flicker", "freq", "sy", -1),
])
def test_psd_of_power_law_noise_against_theory(noise, data_type, quantity, alpha):
    rng = np.random.default_rng(seed())
    n = 1 << 16
    data = rng.normal(0, 1, n) if noise == "white" else kasdin_flicker(rng, n)
    s = st.psd(data, tau0=1.0, data_type=data_type)
    assert (s.segment, s.segments, s.used, s.skipped) == (8192, 15, n, 0)
    theory = np.full(len(s.f), 2.0) if noise == "white" else 1 / np.sin(np.pi * s.f)
    band = (s.f > 0.01) & (s.f < 0.4)
    assert np.mean(getattr(s, quantity)[band] / theory[band]) == pytest.approx(1.0, abs=0.05)
    # The noise in every decade with enough bins to tell (the lowest has a handful).
    found = [b.alpha for b in s.fit() if b.bins >= 30]
    assert found == [alpha] * len(found) and len(found) >= 2


@pytest.mark.parametrize("noise, alpha", [("white PM", 2), ("flicker PM", 1), ("white FM", 0), ("flicker FM", -1)])
def test_psd_fit_converts_to_the_measured_sigma_tau(noise, alpha):
    rng = np.random.default_rng(seed())
    tau0, n = 0.01, 1 << 17
    x = {2: lambda: rng.normal(0, 1e-10, n), 1: lambda: kasdin_flicker(rng, n) * 1e-10,
         0: lambda: white_fm_phase(rng, n, 1e-11, tau0), -1: lambda: np.cumsum(kasdin_flicker(rng, n)) * 1e-11 * tau0}[alpha]()
    s = st.psd(x, tau0=tau0)
    measured = st.oadev(x, tau0=tau0, factors=[4, 16, 64])
    bands = [b for b in s.fit() if b.bins >= 30]  # the lowest decade has a handful of bins: too few to tell
    assert len(bands) >= 2
    for band in bands:
        assert band.alpha == alpha, band
        predicted = st.power_law_adev(band.alpha, band.h, measured.taus, tau0)
        np.testing.assert_allclose(predicted, measured.devs, rtol=0.1, err_msg="%s %r" % (noise, band))
        assert st.power_law_h(alpha, measured.devs[0], measured.taus[0], tau0) == pytest.approx(band.h, rel=0.2)


def test_psd_phase_noise_units_and_gaps():
    rng = np.random.default_rng(4)
    x = rng.normal(0, 1e-12, 5000)
    x[2000] = np.nan
    s = st.psd(x, tau0=0.001, nominal=10e6, segment=512)
    assert len(s.f) == 256 and s.f[-1] == pytest.approx(500.0)
    np.testing.assert_allclose(s.sphi, (2 * np.pi * 10e6) ** 2 * s.sx)
    np.testing.assert_allclose(s.L, 10 * np.log10(s.sphi / 2))
    # Two stretches, 2000 and 2999 readings: 6 and 10 segments, every reading but the ends used.
    assert (s.segments, s.used, s.skipped) == (16, 1792 + 2816, 4999 - 1792 - 2816)
    assert st.psd(x, tau0=0.001).L is None
    with pytest.raises(ValueError, match="segment"):
        st.psd(x, segment=4096)
    with pytest.raises(ValueError, match="nominal"):
        st.psd(x, nominal=-1)


def _output(tmp_path, name):
    return DOCS / name if os.environ.get("VQ_WRITE_DOCS") else tmp_path / name


def test_spectrum_plot(tmp_path):
    rng = np.random.default_rng(7)
    tau0, n = 0.01, 1 << 18
    # A 10 MHz channel: white PM of the measurement over white FM, flicker FM at long times.
    x = rng.normal(0, 1e-12, n) + white_fm_phase(rng, n, 3e-12, tau0) + np.cumsum(kasdin_flicker(rng, n)) * 5e-14 * tau0
    spectra = {"channel 1": st.psd(x, tau0=tau0, nominal=10e6)}
    out = _output(tmp_path, "psd.png")
    fig = vq.plot.spectrum(spectra, out=out, title="Phase noise of a 10 MHz channel, 0.01 s readings")
    ax = fig.axes[0]
    assert ax.get_xscale() == "log" and ax.get_ylabel().startswith("single-sideband phase noise L(f) (dBc/Hz)")
    assert any(t.get_text().startswith("White PM") for t in ax.texts)
    fig = vq.plot.spectrum(spectra, quantity="sy", out=tmp_path / "sy.png")
    assert fig.axes[0].get_yscale() == "log"
    assert out.stat().st_size > 10000
    with pytest.raises(ValueError, match="nominal"):
        vq.plot.spectrum({"no nominal": st.psd(x[:4096], tau0=tau0)}, quantity="L")


def test_hat_plot(tmp_path):
    rng = np.random.default_rng(12)
    n, tau0 = 20000, 0.01
    levels = {"channel 1": 2e-12, "channel 2": 8e-12, "channel 3": 4e-12, "reference": 3e-13}
    x = {k: white_fm_phase(rng, n, v, tau0) for k, v in levels.items()}
    pairs = {(k, "reference"): x[k] - x["reference"] for k in ("channel 1", "channel 2", "channel 3")}
    results = st.cornered_hat(pairs, tau0=tau0, method="groslambert")
    assert any(r.negative.any() for r in results.values())  # the quiet reference
    out = _output(tmp_path, "hat.png")
    fig = vq.plot.hat(results, out=out, title="Three channels and the card's reference (Groslambert)")
    labels = fig.axes[0].get_legend_handles_labels()[1]
    assert set(results) <= set(labels) and sum("negative variance" in label for label in labels) == 1
    assert out.stat().st_size > 10000


def test_plots_of_vqtool_tables(tmp_path):
    """`python3 -m vq plot-hat` and `plot-psd` read the tables vqtool writes with --csv."""
    rng = np.random.default_rng(5)
    x = clocks(rng, {"A": 1e-15, "B": 1e-11, "R": 2e-11}, n=2000)
    hat = st.cornered_hat({("A", "R"): x["A"] - x["R"], ("B", "R"): x["B"] - x["R"]})
    assert hat["A"].negative.any()
    table = tmp_path / "hat.csv"
    with open(table, "w") as f:
        f.write("deviation,clock,tau,dev,lower,upper,variance,terms,edf,negative\n")
        for clock, r in hat.items():
            for k in range(len(r)):
                f.write("oadev,%s,%.9g,%.6e,%.6e,%.6e,%.6e,%d,%.1f,%d\n" % (
                    clock, r.taus[k], r.devs[k], r.lower[k], r.upper[k], r.variances[k], r.terms[k], r.edf[k],
                    r.negative[k]))
    assert cli.main(["plot-hat", str(table), "--out", str(tmp_path / "hat.png")]) == 0
    assert (tmp_path / "hat.png").stat().st_size > 10000

    s = st.psd(rng.normal(0, 1e-12, 4096), tau0=0.01, nominal=5e6)
    table = tmp_path / "psd.csv"
    with open(table, "w") as f:
        f.write("f,sx,sy,sphi,L\n")
        for k in range(len(s)):
            f.write("%.9g,%.6e,%.6e,%.6e,%.3f\n" % (s.f[k], s.sx[k], s.sy[k], s.sphi[k], s.L[k]))
    assert cli.main(["plot-psd", str(table), "--out", str(tmp_path / "psd.png")]) == 0
    assert (tmp_path / "psd.png").stat().st_size > 10000
