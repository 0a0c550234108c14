"""The deviations with allantools' arguments and results, so that a script written for
allantools runs on this library by changing its import:

    import vq.allantools_compat as allantools
    taus, devs, errs, ns = allantools.oadev(y, rate=100.0, data_type="freq", taus="octave")

Every function takes (data, rate=1.0, data_type="phase", taus=None) with allantools'
meanings: `rate` is the sample rate in Hz (tau0 = 1/rate); `taus` is "octave" (the
default), "decade" (1, 2, 4, 10, 20, 40, ...), "all", "log10", or averaging times in
seconds, each rounded to a whole number of samples. The result is four numpy arrays:
the averaging times in seconds (Theo1's at m/rate, as allantools gives them), the
deviations, allantools' error estimate dev/sqrt(n) (MTIE's and TIE rms's as it gives
them) and the number of terms. Points with fewer than two terms are left out.

The figures agree with allantools' on the same data. A NaN in the data is a missing
reading (only the terms using it are dropped) where allantools' results would turn NaN.
For the confidence intervals behind the identified noise, use vq.stability.
"""

import numpy as np

from . import stability as _st

__all__ = ["adev", "oadev", "mdev", "tdev", "hdev", "ohdev", "totdev", "mtotdev", "ttotdev", "htotdev",
           "theo1", "mtie", "tierms", "pdev"]


def _phase_length(data, data_type):
    n = len(data)
    return n + 1 if data_type == "freq" else n


def _factors(name, data, rate, data_type, taus):
    """Averaging factors as allantools' tau list makes them."""
    if rate == 0:
        raise ValueError("rate must not be 0")
    if data_type not in ("phase", "freq"):
        raise ValueError("data_type must be 'phase' or 'freq', got %r" % (data_type,))
    # The Hadamard total deviation counts on frequency; the others on phase.
    n = len(data) if name == "htotdev" and data_type == "freq" else _phase_length(data, data_type)
    if name == "htotdev" and data_type == "phase":
        n -= 1
    if taus is None or (isinstance(taus, (list, tuple)) and len(taus) == 0):
        taus = "octave"
    if isinstance(taus, str):
        if taus == "all":
            m = np.arange(1, n + 1, dtype=float)
        elif taus == "octave":
            m = 2.0 ** np.arange(0, int(np.floor(np.log2(n))) + 1) if n > 0 else np.zeros(0)
        elif taus == "decade":
            top = int(np.floor(np.log10(n))) if n > 0 else -1
            m = np.array([s * 10.0 ** k for k in range(top + 1) for s in (1, 2, 4)])
        elif taus == "log10":
            top = np.log10(n) if n > 0 else 0
            m = np.round(np.logspace(0, top, int(10 * top)))
        else:
            raise ValueError("taus must be 'all', 'octave', 'decade', 'log10' or seconds, got %r" % (taus,))
    else:
        m = np.round(np.asarray(taus, dtype=float).ravel() * rate)
    limit = {"mtotdev": n / 3.0, "ttotdev": n / 3.0, "htotdev": n / 3.0}.get(name, n)
    m = m[(m < n) & (m > 0) & (m <= limit)]
    m = np.unique(m)
    if name == "theo1":
        m = m[m % 2 == 0]
    return m.astype(np.int64)


def _compute(name, data, rate, data_type, taus):
    values = np.asarray(data, dtype=float)
    if name in ("mtie", "tierms") and data_type == "freq":
        # allantools integrates frequency with its mean taken out, which these two see.
        values = values - np.nanmean(values)
    factors = _factors(name, values, float(rate), data_type, taus)
    r = _st._analyse(name, values, 1.0 / float(rate), data_type, factors, "missing", "keep", False)
    ns = r.terms.astype(float)
    keep = ns > 1
    taus_out = r.factors[keep] / float(rate)
    devs, ns = r.devs[keep], ns[keep]
    if name == "tierms":
        errs = np.zeros_like(devs)
    elif name == "theo1":
        errs = devs / np.sqrt(_phase_length(values, data_type) - r.factors[keep])
    else:
        errs = devs / np.sqrt(ns)
    return taus_out, devs, errs, ns


def _make(name):
    def fn(data, rate=1.0, data_type="phase", taus=None):
        return _compute(name, data, rate, data_type, taus)
    fn.__name__ = name
    fn.__doc__ = ("%s with allantools' arguments (data, rate in Hz, data_type, taus in seconds or a "
                  "keyword); returns (taus, devs, errs, ns)." % name.upper())
    return fn


(adev, oadev, mdev, tdev, hdev, ohdev, totdev, mtotdev, ttotdev, htotdev, theo1, mtie, tierms,
 pdev) = (_make(n) for n in __all__)
