"""Report codes as the lines show them, and the kinds of report an iteration may ask for.

A report line starts with its code in four hexadecimal digits ("7015; 12"), so a code
prints in that form here too: print(report.code) shows 7015, not 28693. The codes
stay ints, so `report.code == 0x7015` and `report.code == vq.Code.STAMP_SECONDS` both hold.
"""

import enum

MEASUREMENT, STAMP, MESSAGE, TEXT = "measurement", "stamp", "message", "text"
KINDS = (MEASUREMENT, STAMP, MESSAGE, TEXT)
# Time stamps come ten times a second whatever the measurement rate, so an iteration
# over measurements would mostly hand out stamps, and a stamp would keep an idle
# time-out from ever running out: they come only when asked for.
DEFAULT_KINDS = frozenset((MEASUREMENT, MESSAGE, TEXT))

_LOST_DATA_BIT = 0x8000
_FIRST_MESSAGE = 0x7000


class _HexForm:
    """Prints as the four digits of the lines; arithmetic and comparisons stay those of int."""

    __slots__ = ()

    def __str__(self):
        return "%04X" % int(self)

    def __format__(self, format_spec):
        # A bare "{}" shows the code as the lines do; any format given is the int's own.
        return str(self) if not format_spec else int.__format__(int(self), format_spec)


class Code(_HexForm, enum.IntEnum):
    """The message codes whose meaning is fixed across cards; lines carry others too."""

    STAMP_100MS = 0x7000          # a 100-ms stamp whose value is not delivered ("7000;")
    VERSION = 0x7001
    BLOCK_DONE = 0x7003
    STAMP_SECONDS = 0x7015        # whole seconds of the card's clock
    STAMP_100MS_VALUE = 0x7016    # a 100-ms stamp with its count, when asked for (set_send_7016)
    HARD_FEATURE = 0x7019
    HEADER_CHANGED = 0x7020       # mode or rate changed: "7020; $0300" is mode 0, rate 3
    BUFFER_CLEARED = 0x7022
    CONNECTED_USERS = 0x7030
    TOOLS_VALUES = 0x7100
    COUNTER_VALUES = 0x7900
    CALIBRATION = 0x7901
    FHR = 0x7902
    HEARTBEAT = 0x7EFF
    DATA_LOSS = 0x7F21
    DATA_FLOW = 0x7F22            # the library found measurements missing or surplus between stamps
    BUFFER_OVERFLOW = 0x7F23
    APPLICATION_DATA = 0x7F40
    RESYNCHRONIZED = 0x7F51
    COUNTER_SYNC_ERROR = 0x7F90
    UNSUPPORTED_MODE = 0x7FF0
    INPUT_OVERRUN = 0x7FF2
    CARD_TIME_ERROR = 0x7FF4
    NO_MEASUREMENT_DATA = 0x7FF7
    REFERENCE_CLOCK_OK = 0x7FF8
    REFERENCE_CLOCK_ERROR = 0x7FF9
    USER_IN_USE = 0x7FFA

    def __repr__(self):
        return "<Code.%s: %04X>" % (self.name, self.value)


STAMP_CODES = frozenset((Code.STAMP_100MS, Code.STAMP_SECONDS, Code.STAMP_100MS_VALUE))


class ReportCode(_HexForm, int):
    """The code of one report. A measurement's code is its header word (mode and rate,
    bit 15 set when the card lost data), a message's one of `Code` or a card's own."""

    __slots__ = ()

    def __repr__(self):
        name = self.name
        return "ReportCode(0x%04X%s)" % (self, ", %s" % name if name else "")

    @property
    def name(self):
        """The name of a known message code, None for measurements and unnamed codes."""
        member = Code._value2member_map_.get(int(self))
        return None if member is None else member.name

    @property
    def is_measurement(self):
        return (self & ~_LOST_DATA_BIT) < _FIRST_MESSAGE

    @property
    def lost_data(self):
        """A measurement the card marked: data before it were lost."""
        return self.is_measurement and bool(self & _LOST_DATA_BIT)


def kind_of(code):
    """The kind of a report with this code (None: a text without a code)."""
    if code is None:
        return TEXT
    if (code & ~_LOST_DATA_BIT) < _FIRST_MESSAGE:
        return MEASUREMENT
    return STAMP if code in STAMP_CODES else MESSAGE


def wanted_kinds(kinds):
    """The set of kinds an iteration delivers: None for the default, "all", or names of KINDS."""
    if kinds is None:
        return DEFAULT_KINDS
    if isinstance(kinds, str):
        kinds = KINDS if kinds == "all" else (kinds,)
    chosen = frozenset(kinds)
    unknown = chosen - frozenset(KINDS)
    if unknown or not chosen:
        raise ValueError("kinds are %s or \"all\", got %r" % (", ".join(KINDS), sorted(unknown) or kinds))
    return chosen
