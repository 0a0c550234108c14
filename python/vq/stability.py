"""Frequency-stability analysis: Allan deviation and its relatives, computed by the
C++ analysis library (vq_stability) beside VQ_Library_64.

    import numpy as np, vq.stability as st
    r = st.oadev(phase_seconds, tau0=0.01)               # or data_type="freq"
    taus, devs, lower, upper, terms = r                  # numpy arrays
    print(r.edf, r.noise, r.offset, r.drift)             # degrees of freedom, noise found, trend

Every function takes the data, then only keywords: tau0=1.0 (seconds), data_type="phase"
or "freq", factors="octave" | "decade" | "all" | a list of averaging factors,
gaps="missing" | "break", drift="keep" | "remove" | "linear" | "log" | "diffusion",
ci=0.683 (the intervals' two-sided level), noise=None | "wpm" | "fpm" | "wfm" | "ffm" |
"rwfm" | an alpha in 2 .. -2. Phase data are time errors in seconds, frequency data
fractional frequencies. (For allantools' argument order and units -- rate in Hz, taus in
seconds, (taus, devs, errs, ns) -- use vq.allantools_compat.)

A NaN in phase data is a missing reading: only the terms using it are dropped. With
gaps="break" no term reaches across it (a restart, a lost stretch: what series() marks).
A NaN in frequency data always breaks, since the phase after it has an unknown offset.

lower and upper bound the confidence interval (68.3 % unless ci= says otherwise) from the
equivalent degrees of freedom of the noise identified at each averaging time (`alpha`,
`noise`). Where too few averages remain to tell the noise, that of the nearest averaging
time with enough is taken; noise= fixes it; `noise_origin` says which ("identified",
"nearest", "assumed", "given") at each point. Where no
sound model of the degrees of freedom exists (Theo1, MTIE, TIE rms, PDEV beyond factor 1,
total deviations of some noises at long averaging times) `interval` is False and the
bounds are NaN. `offset` and `drift` are the fitted frequency offset (at the middle of
the record) and linear drift (per second); drift="remove" takes both out first.
drift="linear", "log" or "diffusion" fits y = a + b t, y = a ln(b t + 1) + c or
y = a + b sqrt(t + c) to the frequency (t in seconds from the first reading) and takes
it out; `drift_fit` then holds the model, its coefficients and the residual (fit_drift()
fits one without taking it out).
Theo1's taus are 0.75 m tau0, where it compares with the Allan deviation.

From report lines, series() gives x(t) or y(t) of one channel with its gaps named;
read_columns() does the same for a plain column file (one value a line, a time tag and a
value, or MJD, seconds and a value as `vqtool export` writes).
"""

import ctypes

import numpy as np

from . import _stability_library as _lib

DEVIATIONS = ("adev", "oadev", "mdev", "tdev", "hdev", "ohdev", "totdev",
              "mtotdev", "ttotdev", "htotdev", "theo1", "mtie", "tierms", "pdev")

__all__ = ["Result", "Series", "DriftFit", "deviation", "fit_drift", "series", "read_columns", "noise_name",
           "DEVIATIONS"] + list(DEVIATIONS)

_SPACINGS = {"octave": 0, "decade": 1, "all": 2}
_GIVEN = 3
_DATA_TYPES = {"phase": 0, "freq": 1, "frequency": 1}
_GAPS = {"missing": 0, "break": 1}
_DRIFT = {"keep": 0, "remove": 1, "linear": 2, "log": 3, "diffusion": 4}
_DRIFT_MODELS = {2: "linear", 3: "log", 4: "diffusion"}
_NOISE = {2: "White PM", 1: "Flicker PM", 0: "White FM", -1: "Flicker FM", -2: "Random walk FM",
          -3: "Flicker walk FM", -4: "Random run FM"}
_NOISE_NAMES = {"wpm": 2, "fpm": 1, "wfm": 0, "ffm": -1, "rwfm": -2}
_TAGS = {"auto": 0, "mjd": 1, "seconds": 2}
ONE_SIGMA = 0.682689492137086


_POINT_DTYPE = np.dtype([("tau", float), ("dev", float), ("lower", float), ("upper", float), ("edf", float),
                         ("factor", np.int64), ("terms", np.int64), ("alpha", np.int32), ("flags", np.int32)])


def noise_name(alpha):
    """The usual name of the power-law noise with exponent alpha, e.g. "White FM"."""
    return _NOISE.get(int(alpha), "")


class DriftFit:
    """A drift model fitted to the frequency: `model` ("linear", "log", "diffusion"), its
    coefficients a, b, c, the rms `residual` about it; `ok` False with too few readings."""

    def __init__(self, model, ok, a, b, c, residual):
        self.model, self.ok, self.a, self.b, self.c, self.residual = model, ok, a, b, c, residual

    def frequency(self, t):
        """The model's fractional frequency at t seconds from the first reading."""
        t = np.asarray(t, dtype=float)
        if self.model == "linear":
            return self.a + self.b * t
        if self.model == "log":
            return self.a * np.log1p(self.b * t) + self.c
        return self.a + self.b * np.sqrt(t + self.c)

    def __repr__(self):
        return "<vq.stability.DriftFit %s a=%g b=%g c=%g residual=%g>" % (self.model, self.a, self.b, self.c,
                                                                           self.residual)


class Result:
    """One deviation at its averaging times; unpacks as (taus, devs, lower, upper, terms)."""

    def __init__(self, name, points, offset=float("nan"), drift=float("nan"), ci=ONE_SIGMA, drift_fit=None):
        self.name = name
        # The points' fields as columns at once: "all" factors give tens of thousands.
        if isinstance(points, ctypes.Array):
            table = np.ctypeslib.as_array(points) if len(points) else np.zeros(0, dtype=_POINT_DTYPE)
        else:
            table = np.array([tuple(getattr(p, f) for f, _ in _lib.Point._fields_) for p in points],
                             dtype=_POINT_DTYPE)
        self.taus = np.array(table["tau"], dtype=float)
        self.devs = np.array(table["dev"], dtype=float)
        self.lower = np.array(table["lower"], dtype=float)
        self.upper = np.array(table["upper"], dtype=float)
        self.terms = np.array(table["terms"], dtype=np.int64)
        self.edf = np.array(table["edf"], dtype=float)
        self.alpha = np.array(table["alpha"], dtype=np.int32)
        self.factors = np.array(table["factor"], dtype=np.int64)
        self.interval = (table["flags"] & _lib.NO_INTERVAL) == 0
        flags = np.asarray(table["flags"])
        self.noise_origin = ["given" if f & _lib.NOISE_GIVEN else "nearest" if f & _lib.NOISE_NEAREST
                             else "assumed" if f & _lib.NOISE_ASSUMED else "identified" for f in flags]
        self.offset, self.drift = offset, drift
        self.ci = ci
        self.drift_fit = drift_fit

    @property
    def noise(self):
        """The noise identified at each averaging time, by name."""
        return [noise_name(a) for a in self.alpha]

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
        r.interval = np.isfinite(r.lower) & np.isfinite(r.upper)
        r.noise_origin = list(columns["origin"]) if "origin" in columns else ["identified"] * len(r.taus)
        if "ci" in columns and len(columns["ci"]):
            r.ci = float(columns["ci"][0])
        return r

    def __iter__(self):
        return iter((self.taus, self.devs, self.lower, self.upper, self.terms))

    def __len__(self):
        return len(self.taus)

    def __repr__(self):
        return "<vq.stability.Result %s, %d averaging times>" % (self.name, len(self.taus))


def _error(lib):
    return lib.VQS_LastError().decode("utf-8", "replace")


def _choice(value, allowed, what):
    if value not in allowed:
        raise ValueError("%s must be one of %s, got %r" % (what, ", ".join(repr(k) for k in allowed), value))
    return allowed[value]


def deviation(name, data, *, tau0=1.0, data_type="phase", factors="octave", gaps="missing", drift="keep",
              ci=ONE_SIGMA, noise=None):
    """Any deviation by name ("adev", "oadev", ...); see the module's text."""
    return _analyse(name, data, tau0, data_type, factors, gaps, drift, True, ci, noise)


def fit_drift(data, model="linear", *, tau0=1.0, data_type="phase"):
    """The drift `model` ("linear", "log", "diffusion") fitted to the frequency of `data`,
    without taking it out or computing a deviation: a DriftFit."""
    if data_type not in _DATA_TYPES:
        raise ValueError("data_type must be 'phase' or 'freq', got %r" % (data_type,))
    if model not in _DRIFT_MODELS.values():
        raise ValueError("model must be 'linear', 'log' or 'diffusion', got %r" % (model,))
    code = next(k for k, v in _DRIFT_MODELS.items() if v == model)
    lib = _lib.load()
    values = np.ascontiguousarray(data, dtype=np.float64)
    if values.ndim != 1:
        raise ValueError("data must be one-dimensional")
    fit = _lib.DriftFit()
    if lib.VQS_FitDrift(values.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), len(values), float(tau0),
                        _DATA_TYPES[data_type], code, ctypes.byref(fit)) != 0:
        raise ValueError(_error(lib))
    return DriftFit(model, bool(fit.ok), fit.a, fit.b, fit.c, fit.residual)


def _noise_alpha(noise):
    """alpha of noise= ("wfm", ..., or the number itself); None for identification."""
    if noise is None:
        return None
    if isinstance(noise, str):
        if noise in _NOISE_NAMES:
            return _NOISE_NAMES[noise]
        try:
            noise = int(noise)
        except ValueError:
            raise ValueError("noise must be one of %s or an alpha in 2 .. -2, got %r"
                             % (", ".join(_NOISE_NAMES), noise)) from None
    if noise != int(noise) or int(noise) not in _NOISE:
        raise ValueError("noise must be one of %s or an alpha in 2 .. -2, got %r" % (", ".join(_NOISE_NAMES), noise))
    return int(noise)


def _analyse(name, data, tau0, data_type, factors, gaps, drift, want_trend, ci=ONE_SIGMA, noise=None):
    """deviation(); the trend's fit (a pass over the data) only when wanted."""
    if name not in DEVIATIONS:
        raise ValueError("unknown deviation %r; one of %s" % (name, ", ".join(DEVIATIONS)))
    if data_type not in _DATA_TYPES:
        raise ValueError("data_type must be 'phase' or 'freq', got %r" % (data_type,))
    gap_rule = _choice(gaps, _GAPS, "gaps")
    detrend = _choice(drift, _DRIFT, "drift")
    if not 0 < ci < 1:
        raise ValueError("ci must lie between 0 and 1, got %r" % (ci,))
    alpha = _noise_alpha(noise)
    options = _lib.Options(gap_rule, detrend, float(ci), 0 if alpha is None else 1, alpha or 0)
    lib = _lib.load()
    values = np.ascontiguousarray(data, dtype=np.float64)
    if values.ndim != 1:
        raise ValueError("data must be one-dimensional")
    if isinstance(factors, str):
        if factors not in _SPACINGS:
            raise ValueError("factors must be 'octave', 'decade', 'all' or a list, got %r" % (factors,))
        spacing, given = _SPACINGS[factors], np.zeros(0, dtype=np.int64)
    else:
        raw = np.asarray(factors).ravel()
        if raw.size and not np.all(np.mod(raw, 1) == 0):
            raise ValueError("factors are whole numbers of samples; for taus in seconds use vq.allantools_compat")
        spacing, given = _GIVEN, np.ascontiguousarray(raw.astype(np.int64))
    dptr = values.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    fptr = given.ctypes.data_as(ctypes.POINTER(ctypes.c_int64))
    # Room for every point at once: octave and decade spacings give a few dozen at most.
    capacity = len(given) if spacing == _GIVEN else (len(values) + 2 if factors == "all" else 96)
    trend = _lib.Trend(float("nan"), float("nan"))
    fit = _lib.DriftFit(0, 0, float("nan"), float("nan"), float("nan"), float("nan"))
    while True:
        out = (_lib.Point * max(capacity, 1))()
        n = lib.VQS_AnalyseWith(name.encode(), dptr, len(values), float(tau0), _DATA_TYPES[data_type], spacing,
                                fptr, len(given), ctypes.byref(options), ctypes.byref(trend) if want_trend else None,
                                ctypes.byref(fit), out, capacity)
        if n < 0:
            raise ValueError(_error(lib))
        if n <= capacity:
            points = (_lib.Point * n).from_buffer(out) if n else (_lib.Point * 0)()
            drift_fit = (DriftFit(_DRIFT_MODELS[detrend], bool(fit.ok), fit.a, fit.b, fit.c, fit.residual)
                         if detrend in _DRIFT_MODELS else None)
            return Result(name, points, trend.offset, trend.drift, float(ci), drift_fit)
        capacity = n  # not reached with the room above; kept for safety


def _make(name):
    def fn(data, *, tau0=1.0, data_type="phase", factors="octave", gaps="missing", drift="keep", ci=ONE_SIGMA,
           noise=None):
        return deviation(name, data, tau0=tau0, data_type=data_type, factors=factors, gaps=gaps, drift=drift, ci=ci,
                         noise=noise)
    fn.__name__ = name
    fn.__doc__ = "%s of `data` at basic interval `tau0`; returns a Result." % name.upper()
    return fn


(adev, oadev, mdev, tdev, hdev, ohdev, totdev, mtotdev, ttotdev, htotdev, theo1, mtie, tierms,
 pdev) = (_make(n) for n in DEVIATIONS)


class Series:
    """x(t) (seconds, data_type "phase") or y(t) ("freq") of one channel from report
    lines, or of a column file (channel 0; `start_mjd` where its tags tell it). NaN in `t` and `values` marks each gap, a break that no term may span: use
    s.deviation(...), or gaps="break" when passing s.values on; `notes` names the gaps
    and says whether the nominal frequency was estimated."""

    def __init__(self, channel, t, values, tau0, nominal, nominal_estimated, data_type, notes,
                 start_mjd=float("nan")):
        self.channel = channel
        self.start_mjd = start_mjd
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

    def deviation(self, name="oadev", factors="octave", drift="keep", ci=ONE_SIGMA, noise=None):
        """A deviation of this series; its gaps are breaks (lost stretches, restarts)."""
        return deviation(name, self.values, tau0=self.tau0, data_type=self.data_type, factors=factors,
                         gaps="break", drift=drift, ci=ci, noise=noise)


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
        return _finished(lib, handle, int(channel))
    finally:
        lib.VQS_SeriesFree(handle)


def read_columns(path, data_type="phase", tau0=None, tags="auto"):
    """A Series from a plain column file: one value a line, a time tag and a value, or MJD,
    seconds since the start and a value (what `vqtool export` writes); comments begin with
    '#' or '%'. `tau0` in seconds, None to take it from the time tags (a file without them
    needs it); `tags` "auto", "mjd" or "seconds" says how a first column of two counts
    time. Where the tags jump, or a value is nan, the series has NaN (its gaps, in
    `notes`). A line that cannot be read raises ValueError naming it."""
    if data_type not in _DATA_TYPES:
        raise ValueError("data_type must be 'phase' or 'freq', got %r" % (data_type,))
    tag_kind = _choice(tags, _TAGS, "tags")
    if tau0 is not None and not tau0 > 0:
        raise ValueError("tau0 must be positive, got %r" % (tau0,))
    lib = _lib.load()
    handle = lib.VQS_SeriesReadColumns(str(path).encode(), _DATA_TYPES[data_type], float(tau0 or 0.0), tag_kind)
    if not handle:
        text = _error(lib)
        raise (OSError if text.startswith("cannot read") else ValueError)("%s: %s" % (path, text))
    try:
        return _finished(lib, handle, 0)
    finally:
        lib.VQS_SeriesFree(handle)


def _finished(lib, handle, channel):
    """The Series a finished handle holds."""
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
    return Series(channel, t, values, tau0.value, nom.value, bool(estimated.value),
                  "phase" if dtype.value == 0 else "freq", notes, lib.VQS_SeriesStartMjd(handle))


# Separating the clocks and phase noise: cornered_hat(pairs, ...) and psd(data, ...).
from ._clocks import Spectrum, cornered_hat, power_law_adev, power_law_fit, power_law_h, psd  # noqa: E402

__all__ += ["cornered_hat", "psd", "Spectrum", "power_law_fit", "power_law_adev", "power_law_h"]
