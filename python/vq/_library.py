"""Finding and loading VQ_Library_64, and the C prototypes of the exports used here.

The library is loaded once per process: every source index, the shared result buffer
and the debug switches belong to that one loaded copy.
"""

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path

from ._version import __version__

ENV_VAR = "VQ_LIBRARY_PATH"
# vqtool's older name for the same setting, read when ENV_VAR is not set.
ENV_ALIAS = "VQ_LIBRARY"
_MAJOR = __version__.split(".")[0]

if sys.platform == "win32":
    FILE_NAMES = ("VQ_Library_64.dll",)
elif sys.platform == "darwin":
    FILE_NAMES = ("libVQ_Library_64.%s.dylib" % _MAJOR, "libVQ_Library_64.dylib")
else:
    # The soname first: it is what the runtime package installs; the bare name only
    # comes with a development install or a build tree.
    FILE_NAMES = ("libVQ_Library_64.so.%s" % _MAJOR, "libVQ_Library_64.so")

_lock = threading.Lock()  # guards _loaded and _loaded_from
_loaded = None
_loaded_from = None


class LibraryNotFound(OSError):
    """No usable VQ_Library_64 was found; the message lists every place tried."""


def _candidates_in(folder):
    return [str(Path(folder) / name) for name in FILE_NAMES]


def _try_load(paths, tried):
    for path in paths:
        try:
            return ctypes.CDLL(path), path
        except OSError as exc:
            tried.append(str(exc) if path in str(exc) else "%s: %s" % (path, exc))
    return None, None


def _tree_build_folder():
    """The build folder of the source tree this package lives in (`python/vq` beside
    `build/`), so that the tree's examples run without any setting; None when installed."""
    package_root = Path(__file__).parent.parent
    if package_root.name == "python" and (package_root.parent / "build").is_dir():
        return package_root.parent / "build"
    return None


def _locate(explicit):
    """Loads the library by the lookup rules; returns (CDLL, where it came from)."""
    tried = []
    # An explicit path or the environment variable is the caller's choice: when it
    # does not load, falling back to some other copy would hide the mistake.
    env = (ENV_VAR, os.environ.get(ENV_VAR)) if os.environ.get(ENV_VAR) else (ENV_ALIAS, os.environ.get(ENV_ALIAS))
    for origin, value in (("explicit path", explicit), (env[0], env[1] or None)):
        if value is None:
            continue
        value = os.fspath(value)
        paths = _candidates_in(value) if os.path.isdir(value) else [value]
        lib, path = _try_load(paths, tried)
        if lib is None:
            raise LibraryNotFound("VQ_Library_64 not loadable from the %s %r:\n  %s"
                                  % (origin, value, "\n  ".join(tried)))
        return lib, path
    lib, path = _try_load([p for p in _candidates_in(Path(__file__).parent) if os.path.exists(p)], tried)
    if lib is not None:
        return lib, path
    tree_build = _tree_build_folder()
    if tree_build is not None:
        lib, path = _try_load([p for p in _candidates_in(tree_build) if os.path.exists(p)], tried)
        if lib is not None:
            return lib, path
    system = list(FILE_NAMES)
    found = ctypes.util.find_library("VQ_Library_64")
    if found and found not in system:
        system.append(found)
    lib, path = _try_load(system, tried)
    if lib is not None:
        return lib, path
    raise LibraryNotFound(
        "VQ_Library_64 not found: pass its path to vq.load_library(), set %s, put it beside the "
        "vq package or install it where the system's loader finds it. Tried:\n  %s"
        % (ENV_VAR, "\n  ".join(tried) or "(nothing beside the package)"))


def load_library(path=None):
    """Loads the library (once per process) and returns the ctypes handle.

    Lookup order: `path`, then the environment variable VQ_LIBRARY_PATH (a file or a
    folder; VQ_LIBRARY is read when it is not set), then the folder of this package, then
    the build folder of the source tree the package lives in, then the system's loader. Asking for a
    different explicit path after the library was loaded raises RuntimeError.
    """
    global _loaded, _loaded_from
    with _lock:
        if _loaded is not None:
            if path is not None and os.path.realpath(os.fspath(path)) != os.path.realpath(_loaded_from):
                raise RuntimeError("VQ_Library_64 is already loaded from %s" % _loaded_from)
            return _loaded
        lib, where = _locate(path)
        _declare(lib)
        _start_in_current_folder(lib)
        _loaded, _loaded_from = lib, where
        return lib


def _start_in_current_folder(lib):
    # Source 0 exists from the load on, with the program's folder as its output folder:
    # for Python that is the interpreter's (/usr/bin), where nobody looks for a log.
    # Sources opened through vq.Source take the current folder at open themselves.
    try:
        folder = os.getcwd()
    except OSError:
        return
    lib.Multi_SetOutputPath(0, folder.encode(sys.getfilesystemencoding(), errors="replace"))


def library_path():
    """Where the loaded library came from (loads it if needed)."""
    load_library()
    return _loaded_from


def _declare(lib):
    c_int, c_char_p, c_void_p, u8 = ctypes.c_int32, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint8
    buf = ctypes.c_char_p  # caller buffers are passed as ctypes string buffers
    protos = {
        "CreateMultiSource": (c_int, []),
        "Multi_Option": (None, [c_int]),
        "Multi_GetDLLVersion": (c_void_p, []),
        "Multi_GetHostAndIPs": (c_int, [buf, buf, buf]),
        "Multi_EnumerateDevices": (c_int, [buf, c_int]),
        "Multi_GetEnumerateDevicesErrorMsg": (c_void_p, []),
        "Multi_OpenConnectionEx": (c_int, [c_int, buf, u8, u8]),
        "Multi_CloseConnection": (None, [c_int]),
        "Multi_GetReportEx": (c_int, [c_int, buf, ctypes.POINTER(ctypes.c_int64)]),
        "Multi_GetReportStruct": (c_int, [c_int, c_void_p]),
        "Multi_SendCommand": (c_int, [c_int, buf, c_int]),
        "Multi_GetPendingCmdsCount": (c_int, [c_int]),
        "Multi_GetBufferAmount": (c_int, [c_int]),
        "Multi_IsFileDevice": (c_int, [c_int]),
        "Multi_GetFirmwareVersion": (c_int, [c_int]),
        "Multi_GetSerialNumber": (c_int, [c_int]),
        "Multi_SetDecimalSeparator": (c_int, [c_int, ctypes.c_char]),
        "Multi_SetSend7016": (c_int, [c_int, u8]),
        "Multi_Debug": (c_void_p, [c_int, u8, c_char_p]),
        "Multi_Debug_ErrorOnly": (c_void_p, [c_int, u8, c_char_p]),
        "Multi_DebugStream": (c_void_p, [c_int, u8, c_char_p, u8]),
        "Multi_DebugGetFilename": (c_void_p, [c_int]),
        "Multi_DebugFlags": (c_int, [c_int, u8, u8]),
        "Multi_DebugDefault": (None, [c_char_p]),
        "Multi_SetOutputPath": (c_void_p, [c_int, c_char_p]),
        "Multi_GetOutputPath": (c_void_p, [c_int]),
        "Multi_StartSaveReportData": (c_int, [c_int, c_char_p]),
        "Multi_StopSaveReportData": (c_int, [c_int]),
        "Multi_StartSaveBinaryData": (c_int, [c_int, c_char_p]),
        "Multi_StopSaveBinaryData": (c_int, [c_int]),
        "Multi_ConfigSimulator": (None, [c_int, c_int]),
        "Multi_ConfigSimulatorChannel": (c_int, [c_int, c_int, ctypes.c_double, ctypes.c_double]),
    }
    missing = []
    for name, (restype, argtypes) in protos.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            missing.append(name)
            continue
        fn.restype = restype
        fn.argtypes = argtypes
    if missing:
        raise LibraryNotFound("the loaded library lacks the exports " + ", ".join(missing))
