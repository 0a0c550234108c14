"""vq.stability and vq.plot over the analysis library: the functions' shape and
arguments, report lines to x(t), and plots rendered to PNG files."""

import numpy as np
import pytest

import vq.__main__ as cli
import vq.plot
import vq.stability as st


def white_fm_phase(n, tau0=1.0, seed=1):
    rng = np.random.default_rng(seed)
    return np.concatenate([[0.0], np.cumsum(rng.normal(0, 1e-11, n - 1)) * tau0])


@pytest.mark.parametrize("name", ("adev", "oadev", "mdev", "tdev", "hdev", "ohdev", "totdev", "mtotdev",
                                  "ttotdev", "htotdev", "pdev"))
def test_every_deviation_returns_the_usual_arrays(name):
    x = white_fm_phase(4096, 0.01)
    r = getattr(st, name)(x, tau0=0.01)
    taus, devs, lower, upper, terms = r
    assert len(taus) >= 8 and taus[0] == pytest.approx(0.01)
    assert np.all(np.diff(taus) > 0) and np.all(taus / 0.01 == np.round(taus / 0.01))
    assert devs.dtype == np.float64 and terms.dtype == np.int64
    ok = r.interval
    assert ok[0] and np.all(lower[ok] < devs[ok]) and np.all(devs[ok] < upper[ok]) and np.all(terms > 0)
    assert np.all(np.isnan(lower[~ok])) and np.all(np.isnan(upper[~ok]))
    # The same data as fractional frequency give the same deviations.
    y = np.diff(x) / 0.01
    ry = getattr(st, name)(y, tau0=0.01, data_type="freq")
    np.testing.assert_allclose(ry.devs, devs, rtol=1e-6)
    assert r.noise[0] == "White FM" and set(r.noise) <= set(st.noise_name(a) for a in range(-4, 3))


def test_the_time_errors_and_theo1():
    x = white_fm_phase(4096, 0.01)
    th = st.theo1(x, tau0=0.01)
    assert list(th.factors[:3]) == [2, 4, 8]  # even factors only
    np.testing.assert_allclose(th.taus, 0.75 * th.factors * 0.01)  # where it compares with ADEV
    assert not th.interval.any() and np.isnan(th.edf).all()
    mtie, tie = st.mtie(x, tau0=0.01), st.tierms(x, tau0=0.01)
    assert np.all(np.diff(mtie.devs) >= 0)  # a longer window never has a smaller excursion
    assert np.all(tie.devs <= mtie.devs)
    # A frequency offset is a time error that grows: kept for frequency data as for phase.
    t = np.arange(4096) * 0.01
    with_offset = st.mtie(x + 1e-6 * t, tau0=0.01, factors=[100])
    from_frequency = st.mtie(np.diff(x + 1e-6 * t) / 0.01, tau0=0.01, data_type="freq", factors=[100])
    assert with_offset.devs[0] == pytest.approx(1e-6, rel=0.01)
    assert from_frequency.devs[0] == pytest.approx(with_offset.devs[0], rel=1e-6)


def test_library_names_the_same_deviations():
    from vq import _stability_library as lib
    assert tuple(lib.load().VQS_DeviationNames().decode().split(",")) == st.DEVIATIONS


def test_arguments_after_the_data_are_keywords():
    x = white_fm_phase(1000)
    with pytest.raises(TypeError):
        st.oadev(x, 10.0)  # allantools' rate in Hz would otherwise pass for tau0
    with pytest.raises(ValueError, match="whole numbers"):
        st.oadev(x, factors=[1.5, 2])
    with pytest.raises(ValueError, match="gaps"):
        st.oadev(x, gaps="bridge")
    with pytest.raises(ValueError, match="drift"):
        st.oadev(x, drift="maybe")


def test_missing_readings_or_breaks():
    # One lost reading in a thousand: as missing readings, only the terms using one go; as
    # breaks, no term may span 1000 points.
    x = white_fm_phase(20000)
    x[500::1000] = np.nan
    missing, broken = st.oadev(x, factors=[256, 4096]), st.oadev(x, factors=[256, 4096], gaps="break")
    assert list(missing.factors) == [256, 4096] and list(broken.factors) == [256]
    kept = ~np.isnan(x[:-512] + x[256:-256] + x[512:])  # the terms by hand
    assert missing.terms[0] == np.count_nonzero(kept) and broken.terms[0] < missing.terms[0] / 2
    d = x[512:] - 2 * x[256:-256] + x[:-512]
    assert missing.devs[0] == pytest.approx(np.sqrt(np.mean(d[kept] ** 2) / (2 * 256.0 ** 2)), rel=1e-9)


def test_offset_and_drift_found_and_removed():
    rng = np.random.default_rng(3)
    tau0, n = 0.1, 10000
    t = np.arange(n) * tau0
    y = 2e-7 + 3e-10 * t + rng.normal(0, 1e-11, n)
    r = st.adev(y, tau0=tau0, data_type="freq")
    assert r.offset == pytest.approx(2e-7 + 3e-10 * t.mean(), rel=1e-3)
    assert r.drift == pytest.approx(3e-10, rel=1e-2)
    # The drift dominates the long averaging times until it is taken out.
    kept, removed = r.devs[-1], st.adev(y, tau0=tau0, data_type="freq", drift="remove").devs[-1]
    assert kept > 10 * removed


def test_factor_choices_and_a_hand_checked_value():
    x = [0, 1, 3, 2, 4, 5, 3, 6, 8, 7]  # second differences at m=1 square to 64
    r = st.oadev(x, factors=[1, 2, 99])
    assert list(r.factors) == [1, 2]  # 99 has no term: no point
    assert r.devs[0] == pytest.approx(2.0)
    n = 1000
    x = white_fm_phase(n)
    assert list(st.adev(x, factors="decade").taus) == [1, 2, 5, 10, 20, 50, 100, 200]
    assert len(st.adev(x, factors="all")) == (n - 1) // 2
    assert list(st.adev(x).taus[:4]) == [1, 2, 4, 8]


def test_a_gap_is_never_bridged():
    x = white_fm_phase(2000)
    gapped = np.concatenate([x[:1000], [np.nan], x[1000:] + 1.0])  # a jump behind the gap
    r = st.oadev(gapped, factors=[1], gaps="break")
    assert r.devs[0] < 1e-9 and r.terms[0] == 1998 - 2


def test_wrong_arguments_are_refused():
    with pytest.raises(ValueError, match="unknown deviation"):
        st.deviation("xdev", [1, 2, 3])
    with pytest.raises(ValueError, match="data_type"):
        st.adev([1, 2, 3], data_type="volts")
    with pytest.raises(ValueError, match="factors"):
        st.adev([1, 2, 3], factors="weekly")
    with pytest.raises(ValueError, match="tau0"):
        st.adev([1, 2, 3], tau0=0)
    assert len(st.adev([])) == 0


def test_simulator_recording_to_time_error(recording):
    path, _lines = recording
    s = st.series(path=path, channel=1)
    assert s.data_type == "phase" and s.tau0 == pytest.approx(0.01)
    assert s.nominal_estimated and s.nominal == pytest.approx(1e7, rel=1e-6)
    assert any("estimated" in n for n in s.notes)
    assert s.measurements >= 40
    # The simulator's noise: 0.001 Hz on 10 MHz at every 10-ms measurement.
    r = s.deviation("oadev", factors=[1])
    assert 3e-11 < r.devs[0] < 3e-10
    given = st.series(path=path, channel=1, nominal=1e7)
    assert not given.nominal_estimated


def check_png(path, width, height):
    import matplotlib.image
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    image = matplotlib.image.imread(str(path))
    assert image.shape[:2] == (height, width)
    # Not a blank page: many colours, and a good share of the pixels drawn on.
    colours = np.unique(image.reshape(-1, image.shape[2]), axis=0)
    assert len(colours) > 50
    assert np.mean(np.all(image[:, :, :3] > 0.99, axis=2)) < 0.97


def test_sigma_tau_of_several_channels_renders(tmp_path):
    results = {"channel %d" % k: st.oadev(white_fm_phase(4096, 0.01, seed=k) * k, tau0=0.01) for k in (1, 2, 3)}
    out = tmp_path / "adev.png"
    vq.plot.sigma_tau(results, out=out, title="three channels")
    check_png(out, 800, 600)


def test_plot_command_on_a_recording(recording, tmp_path):
    path, _lines = recording
    out, phase = tmp_path / "rec.png", tmp_path / "phase.png"
    assert cli.main(["plot", str(path), "--out", str(out), "--time", str(phase)]) == 0
    check_png(out, 800, 600)
    check_png(phase, 800, 600)
