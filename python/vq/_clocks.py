"""Separating the clocks (the N-cornered hat) and phase noise (Welch spectra), computed by
vq_stability; vq.stability re-exports what is public here."""

import ctypes
import threading

import numpy as np

from . import _stability_library as _lib

NEGATIVE_VARIANCE = 2  # Point.flags: the clock's variance came out negative
_METHODS = {"classic": 0, "groslambert": 1}
_SPACINGS = {"octave": 0, "decade": 1, "all": 2}
_GIVEN = 3
_DATA_TYPES = {"phase": 0, "freq": 1, "frequency": 1}


class _SpectrumInfo(ctypes.Structure):
    _fields_ = [("segment", ctypes.c_int64), ("segments", ctypes.c_int64), ("used", ctypes.c_int64),
                ("skipped", ctypes.c_int64)]


class _Band(ctypes.Structure):
    _fields_ = [("f_low", ctypes.c_double), ("f_high", ctypes.c_double), ("slope", ctypes.c_double),
                ("h", ctypes.c_double), ("alpha", ctypes.c_int32), ("bins", ctypes.c_int32)]


_declared_lock = threading.Lock()  # guards _declared
_declared = set()


def _load():
    lib = _lib.load()
    with _declared_lock:
        if id(lib) in _declared:
            return lib
        i32, i64, dbl = ctypes.c_int32, ctypes.c_int64, ctypes.c_double
        dptr = ctypes.POINTER(ctypes.c_double)
        lib.VQS_CorneredHat.restype = i64
        lib.VQS_CorneredHat.argtypes = [ctypes.c_char_p, i32, i32, ctypes.POINTER(i32), ctypes.POINTER(dptr), i64,
                                        dbl, i32, i32, ctypes.POINTER(i64), i64, i32, ctypes.POINTER(_lib.Point), i64]
        lib.VQS_SpectrumSegment.restype = i64
        lib.VQS_SpectrumSegment.argtypes = [dptr, i64, i64]
        lib.VQS_Spectrum.restype = i64
        lib.VQS_Spectrum.argtypes = [dptr, i64, dbl, i32, i64, dptr, dptr, dptr, i64, ctypes.POINTER(_SpectrumInfo)]
        lib.VQS_PowerLawFit.restype = i64
        lib.VQS_PowerLawFit.argtypes = [dptr, dptr, i64, ctypes.POINTER(_Band), i64]
        lib.VQS_AllanVarianceFromPowerLaw.restype = dbl
        lib.VQS_AllanVarianceFromPowerLaw.argtypes = [i32, dbl, dbl, dbl]
        _declared.add(id(lib))
        return lib


def _error(lib):
    return lib.VQS_LastError().decode("utf-8", "replace")


def _data_type(data_type):
    if data_type not in _DATA_TYPES:
        raise ValueError("data_type must be 'phase' or 'freq', got %r" % (data_type,))
    return _DATA_TYPES[data_type]


def _factors(factors):
    if isinstance(factors, str):
        if factors not in _SPACINGS:
            raise ValueError("factors must be 'octave', 'decade', 'all' or a list, got %r" % (factors,))
        return _SPACINGS[factors], np.zeros(0, dtype=np.int64)
    raw = np.asarray(factors).ravel()
    if raw.size and not np.all(np.mod(raw, 1) == 0):
        raise ValueError("factors are whole numbers of samples")
    return _GIVEN, np.ascontiguousarray(raw.astype(np.int64))


def _clock_result(result_class, name, points):
    r = result_class(name, points)
    flags = np.array([p.flags for p in points], dtype=np.int32)
    r.negative = (flags & NEGATIVE_VARIANCE) != 0
    r.variances = np.sign(r.devs) * r.devs * r.devs
    return r


def cornered_hat(pairs, *, tau0=1.0, data_type="phase", deviation="oadev", factors="octave", method="classic"):
    """Each clock's deviation from measurements between pairs of clocks.

    `pairs` maps a pair of clock names ("A", "B") to that pair's series: x_A - x_B in
    seconds (data_type "phase") or y_A - y_B ("freq"), all of one length on one time grid.
    N - 1 pairs joining N clocks without a loop (channels against a common reference: the
    reference is then the N-th clock) give every other pair as their difference; pairs
    with loops stand as measured. method "classic" (least squares on the pair variances,
    Gray and Allan) or "groslambert" (the mean covariance of the clock's pairs, which the
    measurements' own noise does not bias).

    Returns {clock name: Result}, the clocks in the order they first come (a reference
    common to every pair last), each Result with taus, devs, lower, upper, terms as from
    the deviations, `variances` (signed) and `negative` (True where the variance came out
    below zero: devs, lower and upper are then the negative roots, -sqrt(-v); never
    clipped to zero). A NaN in any series is a break in all: no term reaches across it."""
    from .stability import DEVIATIONS, Result  # noqa: circular at import time
    if deviation not in DEVIATIONS:
        raise ValueError("unknown deviation %r; one of %s" % (deviation, ", ".join(DEVIATIONS)))
    if method not in _METHODS:
        raise ValueError("method must be 'classic' or 'groslambert', got %r" % (method,))
    pairs = dict(pairs)
    for key in pairs:
        if not isinstance(key, tuple) or len(key) != 2:
            raise ValueError("pairs are keyed by two clock names, got %r" % (key,))
    # Clocks in the order they come, but a reference common to every pair last: the N-th clock.
    names = list(dict.fromkeys(clock for key in pairs for clock in key))
    common = set(names).intersection(*(set(key) for key in pairs))
    if len(pairs) > 1 and len(common) == 1:
        names.remove(next(iter(common)))
        names += common
    index = {name: i for i, name in enumerate(names)}
    series, clocks = [], []
    for key, values in pairs.items():
        data = np.ascontiguousarray(values, dtype=np.float64)
        if data.ndim != 1:
            raise ValueError("the series of %r must be one-dimensional" % (key,))
        series.append(data)
        clocks += [index[key[0]], index[key[1]]]
    if len({len(s) for s in series}) > 1:
        raise ValueError("the series differ in length: %s" % ", ".join("%r: %d" % (k, len(s))
                                                                       for k, s in zip(pairs, series)))
    lib = _load()
    spacing, given = _factors(factors)
    dptr = ctypes.POINTER(ctypes.c_double)
    pointers = (dptr * max(len(series), 1))(*[s.ctypes.data_as(dptr) for s in series])
    pair_clocks = (ctypes.c_int32 * max(len(clocks), 1))(*clocks)
    count = len(series[0]) if series else 0
    capacity = len(given) if spacing == _GIVEN else (count + 2 if factors == "all" else 96)
    while True:
        out = (_lib.Point * (max(capacity, 1) * max(len(names), 1)))()
        n = lib.VQS_CorneredHat(deviation.encode(), len(names), len(series), pair_clocks, pointers, count,
                                float(tau0), _data_type(data_type), spacing,
                                given.ctypes.data_as(ctypes.POINTER(ctypes.c_int64)), len(given), _METHODS[method],
                                out, capacity)
        if n < 0:
            raise ValueError(_error(lib))
        if n <= capacity:
            return {name: _clock_result(Result, deviation, out[c * capacity:c * capacity + n])
                    for c, name in enumerate(names)}
        capacity = n


class Spectrum:
    """A Welch spectrum: f (Hz), sx (s^2/Hz), sy (1/Hz, one-sided), and with a nominal
    frequency sphi (rad^2/Hz) and L (dBc/Hz); segment, segments, used and skipped say
    how it was taken. Unpacks as (f, sy)."""

    def __init__(self, f, sx, sy, tau0, data_type, nominal, info):
        self.f, self.sx, self.sy = f, sx, sy
        self.tau0, self.data_type, self.nominal = tau0, data_type, nominal
        self.segment, self.segments = int(info.segment), int(info.segments)
        self.used, self.skipped = int(info.used), int(info.skipped)
        if nominal is not None:
            self.sphi = (2 * np.pi * nominal) ** 2 * sx
            with np.errstate(divide="ignore"):
                self.L = 10 * np.log10(self.sphi / 2)
        else:
            self.sphi = self.L = None

    def fit(self):
        """The power law S_y = h f^alpha per decade of frequency, lowest first: a list of
        PowerLawBand (f_low, f_high, slope, alpha, h, bins, noise)."""
        return power_law_fit(self.f, self.sy)

    def __iter__(self):
        return iter((self.f, self.sy))

    def __len__(self):
        return len(self.f)

    def __repr__(self):
        return "<vq.stability.Spectrum %d bins, %d segments of %d>" % (len(self.f), self.segments, self.segment)


class PowerLawBand:
    def __init__(self, band):
        from .stability import noise_name
        self.f_low, self.f_high, self.slope, self.h = band.f_low, band.f_high, band.slope, band.h
        self.alpha, self.bins = int(band.alpha), int(band.bins)
        self.noise = noise_name(self.alpha)

    def __repr__(self):
        return "<PowerLawBand %.3g-%.3g Hz: slope %.2f, %s, h%+d = %.3g>" % (self.f_low, self.f_high, self.slope,
                                                                          self.noise, self.alpha, self.h)


def psd(data, *, tau0=1.0, data_type="phase", nominal=None, segment=None):
    """Phase noise of `data` (phase in seconds or fractional frequency) by Welch's method:
    Hann-windowed periodograms of segments overlapping by half, each segment's mean
    (phase: its straight line) taken out. Gaps (NaN) are avoided, not bridged: every
    gap-free stretch of at least a segment gets segments of its own; shorter stretches
    are left out (`skipped` counts those readings). `segment` (an even number of points)
    sets the frequency resolution; by default the power of two nearest an eighth of the
    longest stretch. `nominal` (Hz) adds S_phi and L(f). Returns a Spectrum."""
    lib = _load()
    values = np.ascontiguousarray(data, dtype=np.float64)
    if values.ndim != 1:
        raise ValueError("data must be one-dimensional")
    if nominal is not None and not nominal > 0:
        raise ValueError("nominal must be a frequency in Hz above zero, got %r" % (nominal,))
    dptr = ctypes.POINTER(ctypes.c_double)
    vptr = values.ctypes.data_as(dptr)
    length = lib.VQS_SpectrumSegment(vptr, len(values), int(segment or 0))
    if length < 0:
        raise ValueError(_error(lib))
    bins = length // 2
    f, sx, sy = np.empty(bins), np.empty(bins), np.empty(bins)
    info = _SpectrumInfo()
    n = lib.VQS_Spectrum(vptr, len(values), float(tau0), _data_type(data_type), int(length), f.ctypes.data_as(dptr),
                         sx.ctypes.data_as(dptr), sy.ctypes.data_as(dptr), bins, ctypes.byref(info))
    if n < 0:
        raise ValueError(_error(lib))
    return Spectrum(f[:n], sx[:n], sy[:n], float(tau0), data_type, nominal, info)


def power_law_fit(f, sy):
    """S_y = h f^alpha fitted per decade of frequency; a list of PowerLawBand."""
    lib = _load()
    f = np.ascontiguousarray(f, dtype=np.float64)
    sy = np.ascontiguousarray(sy, dtype=np.float64)
    if f.shape != sy.shape:
        raise ValueError("f and sy differ in length")
    dptr = ctypes.POINTER(ctypes.c_double)
    out = (_Band * 64)()
    n = lib.VQS_PowerLawFit(f.ctypes.data_as(dptr), sy.ctypes.data_as(dptr), len(f), out, 64)
    if n < 0:
        raise ValueError(_error(lib))
    return [PowerLawBand(out[i]) for i in range(min(n, 64))]


def power_law_adev(alpha, h, taus, tau0):
    """The Allan deviation at `taus` of the noise S_y = h f^alpha sampled every tau0
    (bandwidth 1 / (2 tau0)); alpha -2 (random walk FM) .. 2 (white PM)."""
    lib = _load()
    return np.sqrt([lib.VQS_AllanVarianceFromPowerLaw(int(alpha), float(h), float(t), float(tau0))
                    for t in np.atleast_1d(taus)])


def power_law_h(alpha, adev, tau, tau0):
    """The h_alpha that gives the Allan deviation `adev` at `tau` (the inverse of
    power_law_adev)."""
    return float(adev) ** 2 / power_law_adev(alpha, 1.0, [tau], tau0)[0] ** 2
