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


@pytest.mark.parametrize("name", st.DEVIATIONS)
def test_every_deviation_returns_the_usual_arrays(name):
    x = white_fm_phase(4096, 0.01)
    r = getattr(st, name)(x, tau0=0.01)
    taus, devs, lower, upper, terms = r
    assert len(taus) >= 8 and taus[0] == pytest.approx(0.01)
    assert np.all(np.diff(taus) > 0) and np.all(taus / 0.01 == np.round(taus / 0.01))
    assert devs.dtype == np.float64 and terms.dtype == np.int64
    assert np.all(lower < devs) and np.all(devs < upper) and np.all(terms > 0)
    # The same data as fractional frequency give the same deviations.
    y = np.diff(x) / 0.01
    ry = getattr(st, name)(y, tau0=0.01, data_type="freq")
    np.testing.assert_allclose(ry.devs, devs, rtol=1e-6)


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
    r = st.oadev(gapped, factors=[1])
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
