"""The 512-byte report record as a numpy structured type.

Little-endian and packed. The data area starts at byte 16 and is read by type:
phases (whole periods and fraction, 24 at most), doubles, 32-bit integers or text.
The per-channel decimals at byte 400 overlap the end of a long text, which is why the
typed views below stop at 400 and `text` runs to 512 only for messages and errors.
"""

import struct

RECORD_SIZE = 512
DATA_OFFSET = 16
DATA_MAX = 496
DECIMALS_OFFSET = 400

RT_NONE, RT_ERROR, RT_MESSAGE, RT_PHASE, RT_DOUBLE, RT_INT32 = range(6)
TYPE_NAMES = ("None", "Error", "Message", "Phase", "Double", "Int32")
_ELEMENT_SIZE = {RT_PHASE: 16, RT_DOUBLE: 8, RT_INT32: 4}

try:
    import numpy as _np
except ImportError:  # numpy is optional: records then come as bytes
    _np = None


def record_dtype():
    """The numpy dtype of one record (requires numpy)."""
    if _np is None:
        raise ImportError("numpy is needed for the record dtype")
    phase = _np.dtype([("whole", "<i8"), ("fraction", "<f8")])
    return _np.dtype({
        "names": ["type", "result", "code", "length", "device_ms",
                  "data", "text", "phase", "double", "int32", "decimals"],
        "formats": ["u1", "u1", "<u2", "<i4", "<u8",
                    ("u1", (DATA_MAX,)), "S%d" % DATA_MAX, (phase, (24,)), ("<f8", (24,)), ("<i4", (96,)),
                    ("u1", (24,))],
        "offsets": [0, 1, 2, 4, 8, DATA_OFFSET, DATA_OFFSET, DATA_OFFSET, DATA_OFFSET, DATA_OFFSET,
                    DECIMALS_OFFSET],
        "itemsize": RECORD_SIZE,
    })


def element_count(rtype, length):
    """Number of values in a record's data: 0 when the length is no whole multiple."""
    size = _ELEMENT_SIZE.get(int(rtype))
    if size is None or length <= 0 or length % size:
        return 0
    return min(length // size, DATA_MAX // size)


def values(record):
    """The values of one record as Python objects.

    `record` is a row of the structured array or 512 bytes. Phases come as
    (whole, fraction) pairs, doubles as floats, Int32 records as ints, messages and
    errors as bytes; an empty record gives ().
    """
    if isinstance(record, (bytes, bytearray, memoryview)):
        raw = bytes(record)
    else:
        raw = record.tobytes()
    rtype, _, _, length = struct.unpack_from("<BBHi", raw, 0)
    length = max(0, min(length, DATA_MAX))
    data = raw[DATA_OFFSET:DATA_OFFSET + length]
    if rtype in (RT_ERROR, RT_MESSAGE):
        return data
    n = element_count(rtype, length)
    if rtype == RT_PHASE:
        return tuple(struct.unpack_from("<qd", data, 16 * i) for i in range(n))
    if rtype == RT_DOUBLE:
        return struct.unpack_from("<%dd" % n, data)
    if rtype == RT_INT32:
        return struct.unpack_from("<%di" % n, data)
    return ()
