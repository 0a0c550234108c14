"""Frequency-stability analysis: Allan deviation and its relatives, computed by the
C++ analysis library (vq_stability) beside VQ_Library_64.

    import numpy as np, vq.stability as st
    r = st.oadev(phase_seconds, tau0=0.01)               # or data_type="freq"
    taus, devs, lower, upper, terms = r                  # numpy arrays
    print(r.edf, r.alpha)                                # degrees of freedom, noise type

Every function takes (data, tau0=1.0, data_type="phase" or "freq",
factors="octave" | "decade" | "all" | a list of averaging factors). Phase data are time
errors in seconds, frequency data fractional frequencies. NaN marks a gap: no term
reaches across it. lower and upper bound the 68.3 % confidence interval from the
equivalent degrees of freedom of the noise identified at each averaging time.

From report lines, series() gives x(t) or y(t) of one channel with its gaps named.
"""

import ctypes

import numpy as np

from . import _stability_library as _lib

__all__ = ["Result", "Series", "adev", "oadev", "mdev", "tdev", "hdev", "ohdev", "totdev", "deviation",
           "series", "DEVIATIONS"]

DEVIATIONS = ("adev", "oadev", "mdev", "tdev", "hdev", "ohdev", "totdev")
_SPACINGS = {"octave": 0, "decade": 1, "all": 2}
_GIVEN = 3
_DATA_TYPES = {"phase": 0, "freq": 1, "frequency": 1}


class Result:
    """One deviation at its averaging times; unpacks as (taus, devs, lower, upper, terms)."""

    def __init__(self, name, points):
        self.name = name
        self.taus = np.array([p.tau for p in points], dtype=float)
        self.devs = np.array([p.dev for p in points], dtype=float)
        self.lower = np.array([p.lower for p in points], dtype=float)
        self.upper = np.array([p.upper for p in points], dtype=float)
        self.terms = np.array([p.terms for p in points], dtype=np.int64)
        self.edf = np.array([p.edf for p in points], dtype=float)
        self.alpha = np.array([p.alpha for p in points], dtype=np.int32)
        self.factors = np.array([p.factor for p in points], dtype=np.int64)

    @classmethod
    def from_columns(cls, name, columns):
        """A Result from columns tau, dev, lower, upper, terms (and edf, alpha, if there)."""
        r = cls(name, [])
        r.taus, r.devs = np.asarray(columns["tau"], float), np.asarray(columns["dev"], float)
        r.lower, r.upper = np.asarray(columns["lower"], float), np.asarray(columns["upper"], float)
        r.terms = np.asarray(columns["terms"], float).astype(np.int64)
        r.edf = np.asarray(columns.get("edf", np.full(len(r.taus), np.nan)), float)
        r.alpha = np.asarray(columns.get("alpha", np.zeros(len(r.taus))), float).astype(np.int32)
        r.factors = np.zeros(len(r.taus), dtype=np.int64)
        return r

    def __iter__(self):
        return iter((self.taus, self.devs, self.lower, self.upper, self.terms))

    def __len__(self):
        return len(self.taus)

    def __repr__(self):
        return "<vq.stability.Result %s, %d averaging times>" % (self.name, len(self.taus))


def _error(lib):
    return lib.VQS_LastError().decode("utf-8", "replace")


def deviation(name, data, tau0=1.0, data_type="phase", factors="octave"):
    """Any deviation by name ("adev", "oadev", ...); see the module's text."""
    if name not in DEVIATIONS:
        raise ValueError("unknown deviation %r; one of %s" % (name, ", ".join(DEVIATIONS)))
    if data_type not in _DATA_TYPES:
        raise ValueError("data_type must be 'phase' or 'freq', got %r" % (data_type,))
    lib = _lib.load()
    values = np.ascontiguousarray(data, dtype=np.float64)
    if values.ndim != 1:
        raise ValueError("data must be one-dimensional")
    if isinstance(factors, str):
        if factors not in _SPACINGS:
            raise ValueError("factors must be 'octave', 'decade', 'all' or a list, got %r" % (factors,))
        spacing, given = _SPACINGS[factors], np.zeros(0, dtype=np.int64)
    else:
        spacing, given = _GIVEN, np.ascontiguousarray(np.asarray(factors, dtype=np.int64).ravel())
    dptr = values.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    fptr = given.ctypes.data_as(ctypes.POINTER(ctypes.c_int64))
    # Room for every point at once: octave and decade spacings give a few dozen at most.
    capacity = len(given) if spacing == _GIVEN else (len(values) // 2 + 2 if factors == "all" else 64)
    while True:
        out = (_lib.Point * capacity)()
        n = lib.VQS_Deviation(name.encode(), dptr, len(values), float(tau0), _DATA_TYPES[data_type], spacing,
                              fptr, len(given), out, capacity)
        if n < 0:
            raise ValueError(_error(lib))
        if n <= capacity:
            return Result(name, out[:n])
        capacity = n  # not reached with the room above; kept for safety


def _make(name):
    def fn(data, tau0=1.0, data_type="phase", factors="octave"):
        return deviation(name, data, tau0, data_type, factors)
    fn.__name__ = name
    fn.__doc__ = "%s of `data` at basic interval `tau0`; returns a Result." % name.upper()
    return fn


adev, oadev, mdev, tdev, hdev, ohdev, totdev = (_make(n) for n in DEVIATIONS)


class Series:
    """x(t) (seconds, data_type "phase") or y(t) ("freq") of one channel from report
    lines. NaN in `t` and `values` marks each gap; `notes` names the gaps and says
    whether the nominal frequency was estimated."""

    def __init__(self, channel, t, values, tau0, nominal, nominal_estimated, data_type, notes):
        self.channel = channel
        self.t = t
        self.values = values
        self.tau0 = tau0
        self.nominal = nominal
        self.nominal_estimated = nominal_estimated
        self.data_type = data_type
        self.notes = notes

    @property
    def measurements(self):
        return int(np.count_nonzero(~np.isnan(self.values)))

    def deviation(self, name="oadev", factors="octave"):
        return deviation(name, self.values, self.tau0, self.data_type, factors)


def series(lines=None, channel=1, nominal=None, use_stamps=True, path=None):
    """A Series of `channel` from report lines (an iterable of texts) or from a
    report-line file at `path`. `nominal` in Hz; None estimates it from the data."""
    lib = _lib.load()
    handle = lib.VQS_SeriesCreate(int(channel), float(nominal or 0.0), 1 if use_stamps else 0)
    if not handle:
        raise ValueError(_error(lib))
    try:
        if path is not None and lib.VQS_SeriesFeedFile(handle, str(path).encode()) != 0:
            raise OSError(_error(lib))
        for line in lines or ():
            lib.VQS_SeriesFeed(handle, line.encode("latin-1", "replace") if isinstance(line, str) else line)
        n = lib.VQS_SeriesFinish(handle)
        if n < 0:
            raise ValueError(_error(lib))
        tau0, nom = ctypes.c_double(), ctypes.c_double()
        estimated, dtype = ctypes.c_int32(), ctypes.c_int32()
        lib.VQS_SeriesInfo(handle, ctypes.byref(tau0), ctypes.byref(nom), ctypes.byref(estimated), ctypes.byref(dtype))
        t = np.empty(n)
        values = np.empty(n)
        dptr = ctypes.POINTER(ctypes.c_double)
        lib.VQS_SeriesCopy(handle, t.ctypes.data_as(dptr), values.ctypes.data_as(dptr), n)
        notes = [l for l in lib.VQS_SeriesNotes(handle).decode("utf-8", "replace").splitlines() if l]
        return Series(int(channel), t, values, tau0.value, nom.value, bool(estimated.value),
                      "phase" if dtype.value == 0 else "freq", notes)
    finally:
        lib.VQS_SeriesFree(handle)
