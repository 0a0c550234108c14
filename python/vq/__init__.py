"""Python access to VQ_Library_64, the library of the V+Q phase and frequency measuring cards.

    import vq

    with vq.Source("DemoData") as src:          # the built-in simulator
        src.send(b"\\x23")                       # a command: bytes as the card takes them
        for report in src.reports(count=20):    # 20 measurements and messages, no time stamps
            print(report.code, report.fields)   # the code prints as in the line: 0300, 7020

Pure Python over ctypes: the shared library is found by load_library()'s rules (an
explicit path, VQ_LIBRARY_PATH, beside this package, the system's loader).
"""

import ctypes

from ._library import ENV_VAR, LibraryNotFound, library_path, load_library
from ._records import (RECORD_SIZE, RT_DOUBLE, RT_ERROR, RT_INT32, RT_MESSAGE, RT_NONE, RT_PHASE, TYPE_NAMES,
                       element_count, record_dtype, values)
from ._codes import DEFAULT_KINDS, KINDS, Code, ReportCode
from ._source import (Report, Source, SourceClosedError, VQError, buffer_text, encode, mark_output_path_chosen,
                      parse_line, raise_text_error, shared_text, text_buffer)
from ._version import __version__

__all__ = [
    "Code", "DEFAULT_KINDS", "ENV_VAR", "KINDS", "LibraryNotFound", "RECORD_SIZE", "RT_DOUBLE", "RT_ERROR",
    "RT_INT32", "RT_MESSAGE", "RT_NONE", "RT_PHASE", "Report", "ReportCode", "Source", "SourceClosedError",
    "TYPE_NAMES", "VQError", "configure_simulator", "create_source", "debug", "debug_default", "devices",
    "element_count", "host_and_addresses", "library_path", "load_library", "option", "output_path", "parse_line",
    "record_dtype", "set_output_path", "values", "version",
]


def version():
    """The library's version text, "<version> <yy-mm-dd>"."""
    return shared_text(load_library().Multi_GetDLLVersion)


def create_source():
    """A new source index (1, 2, ... after the built-in 0), for Source(index=...)."""
    return load_library().CreateMultiSource()


def devices(flags=0):
    """Rebuilds the list of local cards: (list of names, error text or None).

    Enumerations that failed are named in the error text; an empty list with no error
    means that no card is attached.
    """
    lib = load_library()
    buf = ctypes.create_string_buffer(1025)
    lib.Multi_EnumerateDevices(buf, flags)
    listing = buffer_text(buf)
    names = [n.strip() for n in listing.split(",") if n.strip()]
    return names, shared_text(lib.Multi_GetEnumerateDevicesErrorMsg)


def host_and_addresses():
    """This host's name and its IPv4 addresses as the library sees them."""
    lib = load_library()
    host, addresses, error = (ctypes.create_string_buffer(81) for _ in range(3))
    if lib.Multi_GetHostAndIPs(host, addresses, error) == 0:
        raise VQError(0, "host name and addresses could not be read")
    texts = [b.raw[:80].split(b"\0", 1)[0].decode("utf-8", "replace") for b in (host, addresses)]
    return texts[0], [a for a in texts[1].split(",") if a]


def option(number):
    """Library-wide options: 4711 raw data, 0x7019; they cannot be switched off."""
    load_library().Multi_Option(number)


def debug_default(text):
    """Writes an information line into the default log (source 0's main log)."""
    load_library().Multi_DebugDefault(encode(text))


def configure_simulator(fdi, wqd):
    """FDI and WQD switches of simulators opened from now on."""
    load_library().Multi_ConfigSimulator(fdi, wqd)


def set_output_path(path, source=0):
    """Folder for the logs and recordings of a source (default: source 0); a Source
    opened on that index later keeps it instead of taking the current folder."""
    error = shared_text(load_library().Multi_SetOutputPath, source, encode(path))
    raise_text_error(error)
    mark_output_path_chosen(source)


def output_path(source=0):
    return shared_text(load_library().Multi_GetOutputPath, source)


def debug(on=True, tag=None, source=0, error_only=False):
    """Main log of a source on or off (default: source 0)."""
    lib = load_library()
    fn = lib.Multi_Debug_ErrorOnly if error_only else lib.Multi_Debug
    error = shared_text(fn, source, 1 if on else 0, encode(tag))
    raise_text_error(error)

