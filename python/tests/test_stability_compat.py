"""vq.allantools_compat: allantools' arguments, units and result shapes, and where a copy
of allantools is given (VQ_ALLANTOOLS_PATH, the folder holding its package), the same
figures as allantools on the same data."""


import numpy as np
import pytest

import vq.allantools_compat as compat
import vq.stability as st
from conftest import allantools_to_compare


def white_fm(n, seed=1):
    return np.random.default_rng(seed).normal(0, 1e-11, n)


def test_results_unpack_in_allantools_shape_and_units():
    y = white_fm(1000)
    taus, devs, errs, ns = compat.oadev(y, rate=10.0, data_type="freq", taus="octave")
    assert len(taus) == len(devs) == len(errs) == len(ns) > 5
    np.testing.assert_allclose(taus[:3], [0.1, 0.2, 0.4])  # seconds, at 10 Hz
    np.testing.assert_allclose(errs, devs / np.sqrt(ns))
    native = st.oadev(y, tau0=0.1, data_type="freq")
    np.testing.assert_allclose(devs, native.devs[:len(devs)])
    # Taus in seconds, rounded to whole samples; decade is 1-2-4 as there.
    t, _, _, _ = compat.adev(y, rate=10.0, data_type="freq", taus=[0.1, 0.33, 1.0, 1e6])
    np.testing.assert_allclose(t, [0.1, 0.3, 1.0])
    t, _, _, _ = compat.adev(y, rate=1.0, data_type="freq", taus="decade")
    assert list(t) == [1, 2, 4, 10, 20, 40, 100, 200]
    # A positional rate means Hz here, as there.
    assert compat.oadev(y, 10.0, "freq")[0][0] == pytest.approx(0.1)
    with pytest.raises(ValueError):
        compat.oadev(y, rate=1.0, taus="weekly")


@pytest.mark.parametrize("data_type", ["phase", "freq"])
@pytest.mark.parametrize("name", compat.__all__)
def test_same_figures_as_allantools(name, data_type):
    at = allantools_to_compare()
    rng = np.random.default_rng(7)
    data = rng.normal(0, 1e-11, 300) if data_type == "freq" else np.cumsum(rng.normal(0, 1e-9, 300))
    for taus in ("octave", "decade", [0.5, 1.5, 5.0, 20.0]):
        theirs = getattr(at, name)(data, rate=2.0, data_type=data_type, taus=taus)
        ours = getattr(compat, name)(data, rate=2.0, data_type=data_type, taus=taus)
        for a, b in zip(theirs, ours):
            np.testing.assert_allclose(b, a, rtol=1e-9, atol=0, err_msg="%s %s %s" % (name, data_type, taus))
