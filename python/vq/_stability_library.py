"""Finding and loading vq_stability, the analysis library beside VQ_Library_64."""

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path

from ._version import __version__

ENV_VAR = "VQ_STABILITY_LIBRARY_PATH"
_MAJOR = __version__.split(".")[0]

if sys.platform == "win32":
    FILE_NAMES = ("vq_stability.dll",)
elif sys.platform == "darwin":
    FILE_NAMES = ("libvq_stability.%s.dylib" % _MAJOR, "libvq_stability.dylib")
else:
    FILE_NAMES = ("libvq_stability.so.%s" % _MAJOR, "libvq_stability.so")

_lock = threading.Lock()  # guards _loaded
_loaded = None


class Point(ctypes.Structure):
    _fields_ = [("tau", ctypes.c_double), ("dev", ctypes.c_double), ("lower", ctypes.c_double),
                ("upper", ctypes.c_double), ("edf", ctypes.c_double), ("factor", ctypes.c_int64),
                ("terms", ctypes.c_int64), ("alpha", ctypes.c_int32), ("flags", ctypes.c_int32)]


NO_INTERVAL = 1  # Point.flags: no sound confidence interval at that point
# Point.flags: where the noise behind the interval came from (none of them: identified there).
NOISE_NEAREST, NOISE_ASSUMED, NOISE_GIVEN = 2, 4, 8


class Trend(ctypes.Structure):
    _fields_ = [("offset", ctypes.c_double), ("drift", ctypes.c_double)]


class Options(ctypes.Structure):
    _fields_ = [("gaps", ctypes.c_int32), ("detrend", ctypes.c_int32), ("confidence", ctypes.c_double),
                ("noise_given", ctypes.c_int32), ("noise_alpha", ctypes.c_int32)]


class DriftFit(ctypes.Structure):
    _fields_ = [("model", ctypes.c_int32), ("ok", ctypes.c_int32), ("a", ctypes.c_double), ("b", ctypes.c_double),
                ("c", ctypes.c_double), ("residual", ctypes.c_double)]


def _folders():
    """Where to look after the environment variable: beside this package, beside the
    main library (its build tree or installed folder), the build folder of the source
    tree the package lives in, then the main library's own environment variables."""
    folders = [Path(__file__).parent]
    from . import _library
    if _library._loaded_from:
        folders.append(Path(_library._loaded_from).parent)
    tree_build = _library._tree_build_folder()
    if tree_build is not None:
        folders.append(tree_build)
    for var in (_library.ENV_VAR, _library.ENV_ALIAS, "VQ_TEST_LIBRARY"):
        value = os.environ.get(var)
        if value:
            folders.append(Path(value) if os.path.isdir(value) else Path(value).parent)
    return folders


def load(path=None):
    """Loads the analysis library once: `path`, VQ_STABILITY_LIBRARY_PATH, the folders
    above, the system's loader."""
    global _loaded
    with _lock:
        if _loaded is not None:
            return _loaded
        tried = []
        explicit = path or os.environ.get(ENV_VAR)
        if explicit:
            candidates = [str(Path(explicit) / n) for n in FILE_NAMES] if os.path.isdir(explicit) else [explicit]
        else:
            candidates = [str(f / n) for f in _folders() for n in FILE_NAMES if (f / n).exists()]
            candidates += list(FILE_NAMES)
            found = ctypes.util.find_library("vq_stability")
            if found:
                candidates.append(found)
        for candidate in candidates:
            try:
                lib = ctypes.CDLL(candidate)
                break
            except OSError as exc:
                tried.append("%s: %s" % (candidate, exc))
        else:
            raise OSError("vq_stability not found: set %s or install it beside VQ_Library_64. Tried:\n  %s"
                          % (ENV_VAR, "\n  ".join(tried)))
        _declare(lib)
        _loaded = lib
        return lib


def _declare(lib):
    i32, i64, dbl, p = ctypes.c_int32, ctypes.c_int64, ctypes.c_double, ctypes.c_void_p
    dptr = ctypes.POINTER(ctypes.c_double)
    lib.VQS_Deviation.restype = i64
    lib.VQS_Deviation.argtypes = [ctypes.c_char_p, dptr, i64, dbl, i32, i32, ctypes.POINTER(i64), i64,
                                  ctypes.POINTER(Point), i64]
    lib.VQS_Analyse.restype = i64
    lib.VQS_Analyse.argtypes = [ctypes.c_char_p, dptr, i64, dbl, i32, i32, ctypes.POINTER(i64), i64, i32, i32,
                                ctypes.POINTER(Trend), ctypes.POINTER(Point), i64]
    lib.VQS_AnalyseWith.restype = i64
    lib.VQS_AnalyseWith.argtypes = [ctypes.c_char_p, dptr, i64, dbl, i32, i32, ctypes.POINTER(i64), i64,
                                    ctypes.POINTER(Options), ctypes.POINTER(Trend), ctypes.POINTER(DriftFit),
                                    ctypes.POINTER(Point), i64]
    lib.VQS_FitDrift.restype = i32
    lib.VQS_FitDrift.argtypes = [dptr, i64, dbl, i32, i32, ctypes.POINTER(DriftFit)]
    lib.VQS_SeriesReadColumns.restype = p
    lib.VQS_SeriesReadColumns.argtypes = [ctypes.c_char_p, i32, dbl, i32]
    lib.VQS_SeriesStartMjd.restype = dbl
    lib.VQS_SeriesStartMjd.argtypes = [p]
    lib.VQS_DeviationNames.restype = ctypes.c_char_p
    lib.VQS_DeviationNames.argtypes = []
    lib.VQS_NoiseName.restype = ctypes.c_char_p
    lib.VQS_NoiseName.argtypes = [i32]
    lib.VQS_LastError.restype = ctypes.c_char_p
    lib.VQS_LastError.argtypes = []
    lib.VQS_SeriesCreate.restype = p
    lib.VQS_SeriesCreate.argtypes = [i32, dbl, i32]
    lib.VQS_SeriesFeed.restype = None
    lib.VQS_SeriesFeed.argtypes = [p, ctypes.c_char_p]
    lib.VQS_SeriesFeedFile.restype = i32
    lib.VQS_SeriesFeedFile.argtypes = [p, ctypes.c_char_p]
    lib.VQS_SeriesFinish.restype = i64
    lib.VQS_SeriesFinish.argtypes = [p]
    lib.VQS_SeriesInfo.restype = i32
    lib.VQS_SeriesInfo.argtypes = [p, dptr, dptr, ctypes.POINTER(i32), ctypes.POINTER(i32)]
    lib.VQS_SeriesCopy.restype = i64
    lib.VQS_SeriesCopy.argtypes = [p, dptr, dptr, i64]
    lib.VQS_SeriesNotes.restype = ctypes.c_char_p
    lib.VQS_SeriesNotes.argtypes = [p]
    lib.VQS_SeriesFree.restype = None
    lib.VQS_SeriesFree.argtypes = [p]
