"""A source (one connection to one card) and its reports."""

import ctypes
import os
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

from . import _codes, _records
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


class SourceClosedError(VQError, ValueError):
    """A closed Source was used. Its index may already serve another Source, so nothing
    reaches the library; a ValueError too, as for a closed file."""

    def __init__(self, connection):
        super().__init__(NOT_CONNECTED, "the source (%s) is closed" % (connection or "not opened"))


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
    code = _codes.ReportCode(code)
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
    """One report line: `code` (a vq.ReportCode, an int that prints as the line's four
    hexadecimal digits; None for a bare text), `fields` (numbers where the line holds
    numbers), the raw `line`, the card's `device_ms` (None when the report carried no
    time) and the export's `result` code."""

    code: object
    fields: tuple
    line: str
    device_ms: object
    result: int

    @property
    def is_measurement(self):
        """Measurement reports carry a header word below 7000 hexadecimal (bit 15 marks lost data)."""
        return self.code is not None and (self.code & 0x7FFF) < 0x7000

    @property
    def code_hex(self):
        """The code as the line shows it ("7015"), "" for a text without a code."""
        return "" if self.code is None else "%04X" % self.code

    @property
    def kind(self):
        """"measurement", "stamp" (7000, 7015, 7016), "message" or "text" (no code)."""
        return _codes.kind_of(self.code)


def record_kind(raw):
    """The kind of a 512-byte record, as Report.kind; None for an empty record."""
    rtype = raw[0]
    if rtype == _records.RT_NONE:
        return None
    if rtype == _records.RT_ERROR:
        return _codes.TEXT
    return _codes.kind_of(int.from_bytes(raw[2:4], "little"))


def _bounds(timeout, count, seconds):
    for name, value in (("timeout", timeout), ("seconds", seconds)):
        if value is not None and not value >= 0:
            raise ValueError("%s must be a number of seconds >= 0, got %r" % (name, value))
    if count is not None and (int(count) != count or count < 0):
        raise ValueError("count must be a whole number >= 0, got %r" % (count,))


class _Stopwatch:
    """The end of an iteration: `count` delivered, `seconds` in all, or `timeout` since
    the last delivery (or the start)."""

    def __init__(self, timeout, count, seconds):
        now = time.monotonic()
        self.timeout, self.count, self.delivered = timeout, count, 0
        self.end = None if seconds is None else now + seconds
        self.idle_end = None if timeout is None else now + timeout

    def full(self):
        return self.count is not None and self.delivered >= self.count

    def delivered_one(self):
        self.delivered += 1
        if self.timeout is not None:
            self.idle_end = time.monotonic() + self.timeout

    def expired(self):
        now = time.monotonic()
        return (self.end is not None and now >= self.end) or (self.idle_end is not None and now >= self.idle_end)


def folder_problem(folder):
    """Why files cannot be made in `folder`, in the system's words; None when they can."""
    if not folder:
        return "no folder"
    try:
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".vq-write-test-")
    except OSError as exc:
        return exc.strerror or str(exc)
    os.close(fd)
    try:
        os.unlink(probe)
    except OSError:
        pass
    return None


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

# Indices whose output folder the caller chose with vq.set_output_path(): a Source opened
# on such an index keeps that folder instead of taking the current one.
_chosen_paths_lock = threading.Lock()  # guards _chosen_paths
_chosen_paths = set()


def mark_output_path_chosen(index):
    with _chosen_paths_lock:
        _chosen_paths.add(index)


def _output_path_chosen(index):
    with _chosen_paths_lock:
        return index in _chosen_paths


# How long close() waits for another thread's call on the source to come back before it
# gives up handing the index on: a read returns within its device's read time-out.
_CLOSE_WAIT = 30.0


class Source:
    """One source of the library, opened on a connection string.

    ``with vq.Source("DemoData") as src:`` opens the built-in simulator and closes it
    at the end. Without `index` the source takes a free index of this process (0
    first, then indices made with CreateMultiSource); an explicit `index` must exist.
    A failed open raises VQError with the library's message.

    Logs and recordings go to `output_path`: the current folder at open unless one is
    given here, set through the property or chosen with vq.set_output_path().

    After close() every use raises SourceClosedError (a VQError) until open() is called
    again: the index may meanwhile serve another Source, which this one must not touch.

    Threads: every method may be called from any thread. The library serves one call
    of a source at a time: a report read that finds its source busy (another reader,
    a close in progress) returns nothing at once, which `reports()` and `records()`
    treat as "nothing yet"; a close or a command waits for a running read to return.
    Use one reader per source; reads of different sources run side by side.
    """

    def __init__(self, connection=None, *, index=None, blocking=True, tool=False, output_path=None):
        self._lib = load_library()
        self._pooled = index is None
        self._fixed_index = None if index is None else int(index)
        self._state = threading.Condition()  # guards index, connection, _calls
        self._calls = 0
        self.index = self._take_index()
        self._separator = "."
        self._file_device = False
        self._path_given = False
        self.connection = None
        try:
            if output_path is not None:
                self.output_path = output_path
            if connection is not None:
                self.open(connection, blocking=blocking, tool=tool)
        except BaseException:
            self._release(self.index)
            self.index = None
            raise

    def _take_index(self):
        return _pool.take(self._lib) if self._pooled else self._fixed_index

    class _Call:
        """Holds the source's index for one library call; close() waits for it."""

        __slots__ = ("source", "index")

        def __init__(self, source):
            self.source = source

        def __enter__(self):
            src = self.source
            with src._state:
                if src.index is None:
                    raise SourceClosedError(src._last_connection)
                src._calls += 1
                self.index = src.index
            return self.index

        def __exit__(self, *exc):
            src = self.source
            with src._state:
                src._calls -= 1
                if src._calls == 0:
                    src._state.notify_all()
            return False

    _last_connection = None

    def _call(self):
        return Source._Call(self)

    # -- connection ---------------------------------------------------------------

    def open(self, connection, *, blocking=True, tool=False):
        """Opens `connection` (closing what was open); raises VQError on failure.

        With `blocking` a read waits up to the device's read time-out for data, so
        a poll loop does not spin. A closed Source opens again on a free index.
        """
        with self._state:
            if self.index is None:
                self.index = self._take_index()
        with self._call() as index:
            if not self._path_given and not _output_path_chosen(index):
                self._use_current_folder(index)
            buf = text_buffer(connection)
            result = self._lib.Multi_OpenConnectionEx(index, buf, 1 if blocking else 0, 1 if tool else 0)
            if result != OK:
                raise VQError(result, buffer_text(buf))
            with self._state:
                self.connection = connection
                self._last_connection = connection
            self._file_device = self._lib.Multi_IsFileDevice(index) == 1

    def _use_current_folder(self, index):
        # The library's own default is the program's folder, which for Python is the
        # interpreter's (/usr/bin). A folder that cannot be written is left for the
        # recording's error to name: opening does not need it.
        try:
            folder = os.getcwd()
        except OSError:
            return
        shared_text(self._lib.Multi_SetOutputPath, index, encode(folder))

    def close(self):
        """Closes the connection and hands the index back; open() may open it again.

        Safe to call twice and from another thread than a reader's: a waiting read
        returns, and an iterator of reports() or records() ends.
        """
        with self._state:
            index, connected = self.index, self.connection is not None
            if index is None:
                return
            self.index = None  # from here on every new call is refused
            self.connection = None
        if connected:
            self._lib.Multi_CloseConnection(index)  # also wakes a read another thread waits in
        with self._state:
            idle = self._state.wait_for(lambda: self._calls == 0, timeout=_CLOSE_WAIT)
        if idle:
            self._release(index)
        # else: a call still runs on it; keeping the index out of the pool is safer than
        # letting the next Source share it.

    def _release(self, index):
        if self._pooled and index is not None:
            _pool.give_back(index)

    @property
    def closed(self):
        return self.index is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        if self.index is None:
            return "vq.Source(%r, closed)" % (self._last_connection,)
        return "vq.Source(%r, index=%d)" % (self.connection, self.index)

    # -- reports ------------------------------------------------------------------

    def read(self):
        """One poll: a Report, or None when nothing is there yet.

        A result that means the device is gone raises VQError; so does the end of a
        recording (result 7, the message names the file).
        """
        buf = ctypes.create_string_buffer(TEXT_BUFFER_SIZE + 1)
        device_ms = ctypes.c_int64(-1)
        with self._call() as index:
            result = self._lib.Multi_GetReportEx(index, buf, ctypes.byref(device_ms))
        line = buffer_text(buf)
        if result in _LOST_DEVICE or result == SOURCE_NOT_FOUND:
            raise VQError(result, line)
        if not line:
            return None
        code, fields = parse_line(line, self._separator)
        ms = device_ms.value
        return Report(code, fields, line, ms if ms >= 0 else None, result)

    def reports(self, timeout=None, *, count=None, seconds=None, kinds=None):
        """Yields Reports as they come, until the first of:

        - `count` reports were delivered;
        - `seconds` passed since the iteration started (checked between reads);
        - nothing was delivered for `timeout` seconds;
        - a replayed recording ended, or another thread closed the source.

        `kinds` chooses what is delivered: by default measurements, messages and texts;
        time stamps (7000, 7015, 7016), which come ten times a second, only with
        kinds="all" or a list naming "stamp". Skipped reports do not count, and do not
        hold off the `timeout`. A live source delivers for ever: give `count` or
        `seconds` (or a `timeout`) for an iteration that ends. A device that goes away
        raises VQError.
        """
        wanted = _codes.wanted_kinds(kinds)
        _bounds(timeout, count, seconds)
        with self._call():
            pass  # a closed source raises here, not at the first next()
        return self._reports(_Stopwatch(timeout, count, seconds), wanted)

    def _reports(self, watch, wanted):
        while not watch.full():
            try:
                report = self.read()
            except SourceClosedError:
                return  # closed from another thread
            except VQError as exc:
                if exc.code == NOT_CONNECTED and self._file_device:
                    return  # the recording's end
                raise
            if report is not None and report.kind in wanted:
                yield report
                watch.delivered_one()
            if self.index is None or watch.expired():
                return
            if report is None:
                time.sleep(_IDLE_SLEEP)

    def read_record(self):
        """One poll for a 512-byte record: the bytes, or None when nothing is there yet."""
        raw = ctypes.create_string_buffer(_records.RECORD_SIZE)
        with self._call() as index:
            result = self._lib.Multi_GetReportStruct(index, raw)
        data = raw.raw
        if data[0] == _records.RT_NONE:
            if result != OK:
                raise VQError(result, "")
            return None
        if data[0] == _records.RT_ERROR and (result in _LOST_DEVICE or result == SOURCE_NOT_FOUND):
            length = max(0, min(int.from_bytes(data[4:8], "little", signed=True), _records.DATA_MAX))
            raise VQError(result, decode(data[16:16 + length]))
        return data

    def records(self, count=None, timeout=None, *, seconds=None, kinds=None, n=None):
        """Records as a numpy structured array (a list of bytes without numpy), until the
        first of `count` records, `seconds` in all, `timeout` seconds without one, the
        end of a replayed recording or a close from another thread.

        `kinds` as for reports(): time stamps only when asked for. The records are
        gathered in memory, so a live source needs a `count`, `seconds` or `timeout`.
        (`n` is the former name of `count`.) See vq.record_dtype() for the fields and
        vq.values() for the decoded values of one record.
        """
        if n is not None:
            if count is not None:
                raise TypeError("records() takes count or n, not both")
            count = n
        wanted = _codes.wanted_kinds(kinds)
        _bounds(timeout, count, seconds)
        with self._call() as index:
            live = self._lib.Multi_IsFileDevice(index) != 1
        if live and count is None and seconds is None and timeout is None:
            raise ValueError("records() of a live source needs count, seconds or timeout: it would gather for ever")
        watch = _Stopwatch(timeout, count, seconds)
        rows = []
        while not watch.full():
            try:
                data = self.read_record()
            except SourceClosedError:
                break
            except VQError as exc:
                if exc.code == NOT_CONNECTED and self._file_device:
                    break
                raise
            if data is not None and record_kind(data) in wanted:
                rows.append(data)
                watch.delivered_one()
            if self.index is None or watch.expired():
                break
            if data is None:
                time.sleep(_IDLE_SLEEP)
        if _records._np is None:
            return rows
        return _records._np.frombuffer(b"".join(rows), dtype=_records.record_dtype()).copy()

    # -- commands and settings -----------------------------------------------------

    def send(self, command):
        """Sends one command (1 to 127 bytes); a refusal raises VQError with the library's text."""
        data = bytes(command)
        buf = text_buffer(data)
        with self._call() as index:
            result = self._lib.Multi_SendCommand(index, buf, len(data))
        if result != OK:
            raise VQError(result, buffer_text(buf))

    def _value(self, fn):
        with self._call() as index:
            return fn(index)

    @property
    def pending_commands(self):
        return self._value(self._lib.Multi_GetPendingCmdsCount)

    @property
    def is_file(self):
        return self._value(self._lib.Multi_IsFileDevice) == 1

    @property
    def buffered_bytes(self):
        return self._value(self._lib.Multi_GetBufferAmount)

    @property
    def serial_number(self):
        """The card's serial number, None when unknown."""
        value = self._value(self._lib.Multi_GetSerialNumber)
        return None if value == -1 else value

    @property
    def firmware_version(self):
        value = self._value(self._lib.Multi_GetFirmwareVersion)
        return None if value == -1 else value

    def set_decimal_separator(self, separator):
        """'.' or ',' in the numbers of report lines; reports() parses either."""
        if separator not in (".", ","):
            raise ValueError("the decimal separator is '.' or ','")
        with self._call() as index:
            _check(self._lib.Multi_SetDecimalSeparator(index, separator.encode()), index)
        self._separator = separator

    def set_send_7016(self, on):
        with self._call() as index:
            _check(self._lib.Multi_SetSend7016(index, 1 if on else 0), index)

    def configure_simulator_channel(self, channel, base, stddev):
        with self._call() as index:
            _check(self._lib.Multi_ConfigSimulatorChannel(index, channel, base, stddev), index)

    # -- logs, output path and recording --------------------------------------------

    @property
    def output_path(self):
        """The folder of logs and recordings (with its trailing separator)."""
        with self._call() as index:
            return shared_text(self._lib.Multi_GetOutputPath, index)

    @output_path.setter
    def output_path(self, path):
        path = os.fspath(path)
        with self._call() as index:
            error = shared_text(self._lib.Multi_SetOutputPath, index, encode(path))
        if error:
            reason = folder_problem(path) if os.path.isdir(path) else None
            raise_text_error(error + (" (%s)" % reason if reason else ""))
        self._path_given = True

    def debug(self, on=True, tag=None, *, error_only=False):
        """Main log on or off; the log file is VQ_DLL_LOG_<tag>.txt in the output path."""
        fn = self._lib.Multi_Debug_ErrorOnly if error_only else self._lib.Multi_Debug
        with self._call() as index:
            error = shared_text(fn, index, 1 if on else 0, encode(tag))
        raise_text_error(error)

    def debug_stream(self, on=True, tag=None, *, error_only=False):
        """The two stream logs (received bytes in hexadecimal) on or off."""
        with self._call() as index:
            error = shared_text(self._lib.Multi_DebugStream, index, 1 if on else 0, encode(tag),
                                1 if error_only else 0)
        raise_text_error(error)

    def debug_flags(self, report_log=False, low_level_log=False):
        with self._call() as index:
            _check(self._lib.Multi_DebugFlags(index, 1 if report_log else 0, 1 if low_level_log else 0), index)

    @property
    def log_file(self):
        """The main log's file name, None while it is off."""
        with self._call() as index:
            return shared_text(self._lib.Multi_DebugGetFilename, index)

    def start_report_recording(self, tag=None):
        """Writes every delivered report line to <output path><stamp>_<tag>_VQ_ReportData.txt.

        A failure names the folder and, where the system refused it, the system's reason.
        """
        with self._call() as index:
            result = self._lib.Multi_StartSaveReportData(index, encode(tag))
            if result != OK:
                self._recording_failed(index, result, "report recording")

    def stop_report_recording(self):
        with self._call() as index:
            _check(self._lib.Multi_StopSaveReportData(index), index, "no report recording was running")

    def start_binary_recording(self, tag=None):
        """Writes the card's received bytes to <output path><stamp>_<tag>_VQ_BinaryData.bin
        (serial, USB, network and CAN connections)."""
        with self._call() as index:
            result = self._lib.Multi_StartSaveBinaryData(index, encode(tag))
            if result != OK:
                self._recording_failed(index, result, "binary recording",
                                       "only serial, USB, network and CAN connections record their bytes")

    def stop_binary_recording(self):
        with self._call() as index:
            _check(self._lib.Multi_StopSaveBinaryData(index), index, "no binary recording was running")

    def _recording_failed(self, index, result, what, otherwise=None):
        if result == SOURCE_NOT_FOUND:
            raise VQError(result, "Source-ID %d not found" % index)
        folder = shared_text(self._lib.Multi_GetOutputPath, index) or ""
        reason = folder_problem(folder)
        if reason:
            message = "%s into %s failed: %s (choose another folder with output_path)" % (what, folder, reason)
        else:
            message = "%s into %s could not be started" % (what, folder)
            if otherwise:
                message += ": " + otherwise
        raise VQError(result, message)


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
