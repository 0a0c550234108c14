"""The metrologist's files and choices in vq.stability: column files read (their forms,
gaps and refused lines), the confidence level, a noise given, and the drift models."""

import numpy as np
import pytest

import vq.stability as st


@pytest.mark.parametrize("text, tau0, values, gaps", [
    ("# phase, s\n1e-9\n2e-9\n% Stable32 comment\n3e-9\n", 0.5, [1e-9, 2e-9, 3e-9], 0),
    ("0 1\n1 2\n3 4\n", None, [1, 2, np.nan, 4], 1),
    ("0,1\n1,nan\n2,3\n", None, [1, np.nan, 3], 1),
    ("60000.0 1\n60000.00001157407 2\n60000.00002314815 3\n", None, [1, 2, 3], 0),
    ("61000.5 0 1e-9  # exported\n61000.50000001157 0.001 2e-9\n", None, [1e-9, 2e-9], 0),
], ids=["values", "seconds-jump", "nan", "mjd", "exported"])
def test_column_files_read_with_their_gaps(tmp_path, text, tau0, values, gaps):
    path = tmp_path / "data.txt"
    path.write_text(text)
    s = st.read_columns(path, tau0=tau0)
    np.testing.assert_array_equal(s.values, values)
    assert np.array_equal(np.isnan(s.t), np.isnan(s.values))
    assert sum(n.startswith("gap at") for n in s.notes) == gaps
    assert s.channel == 0 and s.data_type == "phase"


def test_column_file_tags_and_start(tmp_path):
    path = tmp_path / "mjd.txt"
    path.write_text("60000.25 1\n60000.5 2\n60000.75 3\n")
    s = st.read_columns(path, data_type="freq", tags="mjd")
    assert s.tau0 == pytest.approx(21600) and s.start_mjd == pytest.approx(60000.25)
    assert s.data_type == "freq"
    seconds = st.read_columns(path, tags="seconds")
    assert seconds.tau0 == pytest.approx(0.25) and np.isnan(seconds.start_mjd)


@pytest.mark.parametrize("text, message", [
    ("1\n2\nthree\n", "line 3: not a number: 'three'"),
    ("0 1\n1 2\n0.5 3\n", "line 3: the time tag"),
    ("1 2\n3\n", "line 2: 1 fields where the lines before have 2"),
])
def test_bad_lines_name_their_number(tmp_path, text, message):
    path = tmp_path / "bad.txt"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        st.read_columns(path, tau0=1)


def test_files_that_are_not_there_or_lack_tau0(tmp_path):
    with pytest.raises(OSError):
        st.read_columns(tmp_path / "missing.txt", tau0=1)
    path = tmp_path / "values.txt"
    path.write_text("1\n2\n3\n")
    with pytest.raises(ValueError, match="tau0 must be given"):
        st.read_columns(path)
    with pytest.raises(ValueError, match="tags"):
        st.read_columns(path, tau0=1, tags="days")


def white_fm_phase(n, tau0, seed=3):
    rng = np.random.default_rng(seed)
    return np.concatenate([[0.0], np.cumsum(rng.normal(0, 1e-12, n - 1)) * tau0])


def test_confidence_level_and_noise_given():
    x = white_fm_phase(4096, 1.0)
    usual = st.oadev(x)
    wide = st.oadev(x, ci=0.95)
    assert usual.ci == pytest.approx(0.682689492137086) and wide.ci == 0.95
    np.testing.assert_array_equal(wide.devs, usual.devs)
    assert np.all(wide.lower < usual.lower) and np.all(wide.upper > usual.upper)
    for noise in ("wpm", 2, "2"):
        fixed = st.oadev(x, noise=noise)
        assert set(fixed.noise) == {"White PM"} and set(fixed.noise_origin) == {"given"}
    assert set(usual.noise_origin) <= {"identified", "nearest"}
    for bad in (dict(ci=1.0), dict(ci=0), dict(noise="pink"), dict(noise=3)):
        with pytest.raises(ValueError):
            st.oadev(x, **bad)


def test_few_averages_take_the_nearest_noise():
    # 409 points of white FM: at the last octave four phase points remain.
    x = white_fm_phase(409, 0.01, seed=5)
    r = st.oadev(x, tau0=0.01)
    assert r.factors[-1] == 128 and r.noise_origin[-1] == "nearest"
    assert r.edf[-1] < 10 and r.upper[-1] / r.devs[-1] > 1.3


@pytest.mark.parametrize("drift, truth", [
    ("linear", lambda t: 1e-11 + 1e-15 * t),
    ("log", lambda t: 2e-11 * np.log1p(1e-2 * t) + 5e-12),
    ("diffusion", lambda t: 1e-11 + 3e-13 * np.sqrt(t + 500)),
])
def test_drift_models_recovered_and_taken_out(drift, truth):
    n = 20000
    rng = np.random.default_rng(11)
    t = np.arange(n) + 0.5
    y = truth(t) + rng.normal(0, 1e-15, n)
    kept = st.oadev(y, data_type="freq", factors=[2048])
    r = st.oadev(y, data_type="freq", factors=[2048], drift=drift)
    fit = r.drift_fit
    assert fit.ok and fit.model == drift
    span = abs(truth(n) - truth(0))
    np.testing.assert_allclose(fit.frequency([0, 1000, 10000, n]), truth(np.array([0, 1000, 10000, n])),
                               atol=1e-2 * span)
    assert fit.residual == pytest.approx(1e-15, rel=0.05)
    assert r.devs[0] < 3e-15 / np.sqrt(2048) < kept.devs[0]
    assert st.oadev(y, data_type="freq").drift_fit is None
    alone = st.fit_drift(y, drift, data_type="freq")
    assert (alone.a, alone.b, alone.c, alone.residual) == (fit.a, fit.b, fit.c, fit.residual)
    with pytest.raises(ValueError):
        st.fit_drift(y, "quadratic")
