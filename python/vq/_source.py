"""A source (one connection to one card) and its reports."""

import ctypes
import sys
import threading
import time
from dataclasses import dataclass

from . import _records
from ._library import load_library

TEXT_BUFFER_SIZE = 1024
ENCODING = "mbcs" if sys.platform == "win32" else "utf-8"

# Export result codes, for reading a VQError.
OK, FAILED, WRITE_ERROR, SERVER_DOWN, TEXT_CUT = 1, 0, 3, 4, 6
NOT_CONNECTED, BUFFER_OVERFLOW, HARDWARE_FAULT, SOURCE_NOT_FOUND = 7, 8, 9, 10
COMMAND_IGNORED, NOT_SUPPORTED, RECONNECTED, RECOVERED, EXCEPTION = 11, 12, 13, 14, 15

# Results of a report read after which the source has no device any more.
_LOST_DEVICE = frozenset((WRITE_ERROR, SERVER_DOWN, NOT_CONNECTED, HARDWARE_FAULT))
# How long an idle poll loop waits before asking again: short enough for a 10-ms card,
# long enough not to burn a core between reports.
_IDLE_SLEEP = 0.001


class VQError(Exception):
    """A failed export: `code` is the export's result code, `message` the library's text."""

    def __init__(self, code, message):
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self):
        return "%s (result %d)" % (self.message or "VQ_Library_64 call failed", self.code)


def encode(text):
    if text is None:
        return None
    if isinstance(text, bytes):
        return text
    return str(text).encode(ENCODING, errors="replace")


def decode(raw):
    return raw.decode(ENCODING, errors="replace")


def buffer_text(buf):
    """The text in a caller buffer: up to its zero, or all 1024 bytes when it was cut."""
    raw = buf.raw[:TEXT_BUFFER_SIZE]
    end = raw.find(b"\0")
    return decode(raw if end < 0 else raw[:end])


def text_buffer(initial=b""):
    buf = ctypes.create_string_buffer(TEXT_BUFFER_SIZE + 1)
    data = encode(initial)[:TEXT_BUFFER_SIZE]
    ctypes.memmove(buf, data, len(data))
    return buf


# Exports that return a pointer into the library's one shared result buffer: the next
# such call from any thread overwrites it, so the text is copied under this lock.
# (Calls from outside this package, from C code in the same process, are not covered.)
_shared_text_lock = threading.Lock()


def shared_text(fn, *args):
    with _shared_text_lock:
        ptr = fn(*args)
        if not ptr:
            return None
        return decode(ctypes.string_at(ptr, TEXT_BUFFER_SIZE).split(b"\0", 1)[0])


def _parse_field(token, separator):
    token = token.strip()
    if not token:
        return None
    if token.startswith("$"):
        parts = [p.strip() for p in token.split(",")]
        if all(p.startswith("$") for p in parts):
            try:
                values = [int(p[1:], 16) for p in parts]
                return values[0] if len(values) == 1 else tuple(values)
            except ValueError:
                return token
        return token
    try:
        return int(token)
    except ValueError:
        pass
    try:
        return float(token.replace(separator, ".") if separator != "." else token)
    except ValueError:
        return token


def parse_line(line, separator="."):
    """Splits a report line into (code, fields).

    The code is the leading four hexadecimal digits (None for a text that has none,
    such as an error message); fields separated by ";" become numbers where they are
    numbers ("$1A2B" hexadecimal, "12.5" with the source's decimal separator), the
    text after ": " stays one text field.
    """
    head = line[:4]
    try:
        code = int(head, 16) if len(head) == 4 else None
    except ValueError:
        code = None
    if code is None:
        return None, (line,) if line else ()
    rest = line[4:]
    if rest.startswith(":"):
        text = rest[1:].strip()
        return code, (text,) if text else ()
    if not rest.startswith(";"):
        text = rest.strip()  # 7001 and a few card-specific lines carry no separator
        return code, (text,) if text else ()
    fields = []
    for token in rest[1:].split(";"):
        value = _parse_field(token, separator)
        if value is not None:
            fields.append(value)
    return code, tuple(fields)


@dataclass(frozen=True)
class Report:
    """One report line: `code` (int, None for a bare text), `fields` (numbers where the
    line holds numbers), the raw `line`, the card's `device_ms` (None when the report
    carried no time) and the export's `result` code."""

    code: object
    fields: tuple
    line: str
    device_ms: object
    result: int

    @property
    def is_measurement(self):
        """Measurement reports carry a header word below 7000 hexadecimal (bit 15 marks lost data)."""
        return self.code is not None and (self.code & 0x7FFF) < 0x7000


class _IndexPool:
    """Source indices this process's Source objects may use.

    The library never removes a source, so indices are handed back here on close and
    reused before a new one is created; source 0 always exists and is taken first.
    """

    def __init__(self):
        self._lock = threading.Lock()  # guards _free and _known
        self._free = [0]
        self._known = {0}

    def take(self, lib):
        with self._lock:
            if self._free:
                return self._free.pop(0)
        index = lib.CreateMultiSource()
        with self._lock:
            self._known.add(index)
        return index

    def give_back(self, index):
        with self._lock:
            if index in self._known and index not in self._free:
                self._free.append(index)
                self._free.sort()


_pool = _IndexPool()


class Source:
    """One source of the library, opened on a connection string.

    ``with vq.Source("DemoData") as src:`` opens the built-in simulator and closes it
    at the end. Without `index` the source takes a free index of this process (0
    first, then indices made with CreateMultiSource); an explicit `index` must exist.
    A failed open raises VQError with the library's message.

    Threads: every method may be called from any thread. The library serves one call
    of a source at a time: a report read that finds its source busy (another reader,
    a close in progress) returns nothing at once, which `reports()` and `records()`
    treat as "nothing yet"; a close or a command waits for a running read to return.
    Use one reader per source; reads of different sources run side by side.
    """

    def __init__(self, connection=None, *, index=None, blocking=True, tool=False):
        self._lib = load_library()
        self._pooled = index is None
        self.index = _pool.take(self._lib) if index is None else int(index)
        self._separator = "."
        self._file_device = False
        self.connection = None
        if connection is not None:
            try:
                self.open(connection, blocking=blocking, tool=tool)
            except BaseException:
                self._release()
                raise

    # -- connection ---------------------------------------------------------------

    def open(self, connection, *, blocking=True, tool=False):
        """Opens `connection` (closing what was open); raises VQError on failure.

        With `blocking` a read waits up to the device's read time-out for data, so
        a poll loop does not spin.
        """
        buf = text_buffer(connection)
        result = self._lib.Multi_OpenConnectionEx(self.index, buf, 1 if blocking else 0, 1 if tool else 0)
        if result != OK:
            raise VQError(result, buffer_text(buf))
        self.connection = connection
        self._file_device = self._lib.Multi_IsFileDevice(self.index) == 1

    def close(self):
        """Closes the connection and hands the index back; the object can open again."""
        if self.connection is not None:
            self._lib.Multi_CloseConnection(self.index)
            self.connection = None
        self._release()

    def _release(self):
        if self._pooled:
            _pool.give_back(self.index)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "vq.Source(%r, index=%d)" % (self.connection, self.index)

    # -- reports ------------------------------------------------------------------

    def read(self):
        """One poll: a Report, or None when nothing is there yet.

        A result that means the device is gone raises VQError; so does the end of a
        recording (result 7, the message names the file).
        """
        buf = ctypes.create_string_buffer(TEXT_BUFFER_SIZE + 1)
        device_ms = ctypes.c_int64(-1)
        result = self._lib.Multi_GetReportEx(self.index, buf, ctypes.byref(device_ms))
        line = buffer_text(buf)
        if result in _LOST_DEVICE or result == SOURCE_NOT_FOUND:
            raise VQError(result, line)
        if not line:
            return None
        code, fields = parse_line(line, self._separator)
        ms = device_ms.value
        return Report(code, fields, line, ms if ms >= 0 else None, result)

    def reports(self, timeout=None):
        """Yields Reports as they come.

        Stops when nothing arrived for `timeout` seconds (None: wait for ever), at the
        end of a replayed recording and when another thread closes the source; a
        device that goes away raises VQError.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                report = self.read()
            except VQError as exc:
                if exc.code == NOT_CONNECTED and self._file_device:
                    return  # the recording's end
                raise
            if report is not None:
                yield report
                if timeout is not None:
                    deadline = time.monotonic() + timeout
                continue
            if self.connection is None or (deadline is not None and time.monotonic() >= deadline):
                return  # closed meanwhile (from another thread), or quiet for too long
            time.sleep(_IDLE_SLEEP)

    def read_record(self):
        """One poll for a 512-byte record: the bytes, or None when nothing is there yet."""
        raw = ctypes.create_string_buffer(_records.RECORD_SIZE)
        result = self._lib.Multi_GetReportStruct(self.index, raw)
        data = raw.raw
        if data[0] == _records.RT_NONE:
            if result != OK:
                raise VQError(result, "")
            return None
        if data[0] == _records.RT_ERROR and (result in _LOST_DEVICE or result == SOURCE_NOT_FOUND):
            length = max(0, min(int.from_bytes(data[4:8], "little", signed=True), _records.DATA_MAX))
            raise VQError(result, decode(data[16:16 + length]))
        return data

    def records(self, n, timeout=None):
        """Up to `n` records as a numpy structured array (a list of bytes without numpy).

        Fewer come back when nothing arrived for `timeout` seconds or a replayed
        recording ended. See vq.record_dtype() for the fields and vq.values() for
        the decoded values of one record.
        """
        rows = []
        deadline = None if timeout is None else time.monotonic() + timeout
        while len(rows) < n:
            try:
                data = self.read_record()
            except VQError as exc:
                if exc.code == NOT_CONNECTED and self._file_device:
                    break
                raise
            if data is not None:
                rows.append(data)
                if timeout is not None:
                    deadline = time.monotonic() + timeout
                continue
            if self.connection is None or (deadline is not None and time.monotonic() >= deadline):
                break
            time.sleep(_IDLE_SLEEP)
        if _records._np is None:
            return rows
        return _records._np.frombuffer(b"".join(rows), dtype=_records.record_dtype()).copy()

    # -- commands and settings -----------------------------------------------------

    def send(self, command):
        """Sends one command (1 to 127 bytes); a refusal raises VQError with the library's text."""
        data = bytes(command)
        buf = text_buffer(data)
        result = self._lib.Multi_SendCommand(self.index, buf, len(data))
        if result != OK:
            raise VQError(result, buffer_text(buf))

    @property
    def pending_commands(self):
        return self._lib.Multi_GetPendingCmdsCount(self.index)

    @property
    def is_file(self):
        return self._lib.Multi_IsFileDevice(self.index) == 1

    @property
    def buffered_bytes(self):
        return self._lib.Multi_GetBufferAmount(self.index)

    @property
    def serial_number(self):
        """The card's serial number, None when unknown."""
        value = self._lib.Multi_GetSerialNumber(self.index)
        return None if value == -1 else value

    @property
    def firmware_version(self):
        value = self._lib.Multi_GetFirmwareVersion(self.index)
        return None if value == -1 else value

    def set_decimal_separator(self, separator):
        """'.' or ',' in the numbers of report lines; reports() parses either."""
        if separator not in (".", ","):
            raise ValueError("the decimal separator is '.' or ','")
        _check(self._lib.Multi_SetDecimalSeparator(self.index, separator.encode()), self.index)
        self._separator = separator

    def set_send_7016(self, on):
        _check(self._lib.Multi_SetSend7016(self.index, 1 if on else 0), self.index)

    def configure_simulator_channel(self, channel, base, stddev):
        _check(self._lib.Multi_ConfigSimulatorChannel(self.index, channel, base, stddev), self.index)

    # -- logs, output path and recording --------------------------------------------

    @property
    def output_path(self):
        return shared_text(self._lib.Multi_GetOutputPath, self.index)

    @output_path.setter
    def output_path(self, path):
        error = shared_text(self._lib.Multi_SetOutputPath, self.index, encode(path))
        raise_text_error(error)

    def debug(self, on=True, tag=None, *, error_only=False):
        """Main log on or off; the log file is VQ_DLL_LOG_<tag>.txt in the output path."""
        fn = self._lib.Multi_Debug_ErrorOnly if error_only else self._lib.Multi_Debug
        error = shared_text(fn, self.index, 1 if on else 0, encode(tag))
        raise_text_error(error)

    def debug_stream(self, on=True, tag=None, *, error_only=False):
        """The two stream logs (received bytes in hexadecimal) on or off."""
        error = shared_text(self._lib.Multi_DebugStream, self.index, 1 if on else 0, encode(tag),
                            1 if error_only else 0)
        raise_text_error(error)

    def debug_flags(self, report_log=False, low_level_log=False):
        _check(self._lib.Multi_DebugFlags(self.index, 1 if report_log else 0, 1 if low_level_log else 0), self.index)

    @property
    def log_file(self):
        """The main log's file name, None while it is off."""
        return shared_text(self._lib.Multi_DebugGetFilename, self.index)

    def start_report_recording(self, tag=None):
        """Writes every delivered report line to <output path><stamp>_<tag>_VQ_ReportData.txt."""
        _check(self._lib.Multi_StartSaveReportData(self.index, encode(tag)), self.index)

    def stop_report_recording(self):
        _check(self._lib.Multi_StopSaveReportData(self.index), self.index, "no report recording was running")

    def start_binary_recording(self, tag=None):
        """Writes the card's received bytes to <output path><stamp>_<tag>_VQ_BinaryData.bin."""
        _check(self._lib.Multi_StartSaveBinaryData(self.index, encode(tag)), self.index,
               "binary recording could not be started")

    def stop_binary_recording(self):
        _check(self._lib.Multi_StopSaveBinaryData(self.index), self.index, "no binary recording was running")


def raise_text_error(error):
    """Raises the error text of a text-returning export (a bad index is result 10)."""
    if error:
        code = SOURCE_NOT_FOUND if error.startswith("Source-ID ") and error.endswith(" not found") else FAILED
        raise VQError(code, error)


def _check(result, index, message="failed"):
    if result == OK:
        return
    if result == SOURCE_NOT_FOUND:
        message = "Source-ID %d not found" % index
    raise VQError(result, message)
