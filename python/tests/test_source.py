"""The package against the built library: simulator and replay through the iterator,
records as a numpy array, the error path with the library's own texts."""

import threading
import time

import numpy as np
import pytest

import vq
from conftest import FAST_RATE


def test_simulator_reports_through_the_iterator():
    with vq.Source("DemoData") as src:
        src.send(FAST_RATE)
        measurements, stamps = [], []
        for report in src.reports(timeout=5, kinds="all"):
            if report.is_measurement:
                measurements.append(report)
            elif report.code == 0x7015:
                stamps.append(report)
            if len(measurements) >= 20:
                break
    assert len(measurements) >= 20, "the simulator stopped delivering"
    assert stamps and isinstance(stamps[0].fields[0], int)
    for m in measurements:
        assert len(m.fields) == 4 and all(isinstance(f, float) for f in m.fields), m.line
        assert m.line.startswith("%04X;" % m.code)
        assert m.result == 1
    # Phases count up with the measurements of one rate; the card time never goes back.
    fast = [m.fields[0] for m in measurements if m.code == measurements[-1].code]
    assert len(fast) >= 10 and fast == sorted(fast)
    times = [m.device_ms for m in measurements if m.device_ms is not None]
    assert times == sorted(times) and times


def test_timeout_ends_the_iterator_while_a_source_is_quiet(tmp_path):
    path = tmp_path / "20240101_120000_one_VQ_ReportData.txt"
    path.write_bytes(b"7015; 1\r\n")
    with vq.Source(str(path)) as src:
        assert [r.line for r in src.reports(timeout=5, kinds="all")] == ["7015; 1"]
        # The replay has ended; the source stays quiet from now on.
        start = time.monotonic()
        assert list(src.reports(timeout=0.3)) == []
        assert 0.3 <= time.monotonic() - start < 2


def test_closing_from_another_thread_ends_a_waiting_iterator():
    src = vq.Source("DemoData")
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(src.reports()))
    reader.start()
    time.sleep(1.5)
    src.close()
    reader.join(10)
    assert not reader.is_alive(), "the iterator went on polling a closed source"
    assert any(r.is_measurement for r in seen)


def test_replay_of_a_recording_gives_the_recorded_lines_and_ends(recording):
    path, recorded = recording
    with vq.Source(str(path)) as src:
        assert src.is_file
        start = time.monotonic()
        replayed = [r.line for r in src.reports(timeout=20, kinds="all")]
        assert time.monotonic() - start < 15, "the iterator did not stop at the recording's end"
    assert replayed == recorded


def test_records_as_a_numpy_array():
    with vq.Source("DemoData") as src:
        src.send(FAST_RATE)
        records = src.records(40, timeout=5, kinds="all")
    assert isinstance(records, np.ndarray) and records.dtype == vq.record_dtype()
    assert records.dtype.itemsize == vq.RECORD_SIZE and len(records) == 40
    phases = records[records["type"] == vq.RT_PHASE]
    phases = phases[phases["code"] == phases["code"][-1]]  # the 10-ms ones
    assert len(phases) >= 10
    assert set(phases["length"]) == {4 * 16}
    assert (phases["code"] & 0x7FFF < 0x7000).all()
    wholes = phases["phase"]["whole"][:, :4]
    fractions = phases["phase"]["fraction"][:, :4]
    assert ((fractions > -1) & (fractions < 1)).all()
    values = wholes + fractions
    assert (np.diff(values[:, 0]) > 0).all(), "phases count up"
    assert vq.values(phases[-1]) == tuple(zip(wholes[-1].tolist(), fractions[-1].tolist()))
    assert (np.diff(records["device_ms"].astype(np.int64)) >= 0).all()
    stamps = records[(records["type"] == vq.RT_MESSAGE) & (records["code"] == 0x7015)]
    assert len(stamps) >= 1 and (stamps["length"] == 4).all()
    assert int.from_bytes(bytes(stamps[0]["data"][:4]), "big") * 1000 == stamps[0]["device_ms"]


def test_records_of_a_replay_follow_its_lines(recording):
    path, recorded = recording
    with vq.Source(str(path)) as src:
        records = src.records(len(recorded) + 50, timeout=20, kinds="all")
    # The record path leaves out the "7000;" lines of 100-ms stamps nobody asked for.
    recorded = [line for line in recorded if line != "7000;"]
    assert [int(c) for c in records["code"]] == [int(line[:4], 16) for line in recorded]
    for record, line in zip(records, recorded):
        if record["type"] == vq.RT_DOUBLE or record["type"] == vq.RT_PHASE:
            assert vq.element_count(record["type"], record["length"]) == line.count(";"), line


@pytest.mark.parametrize("connection, index, code, message", [
    ("/nonexistent/recording.bin", None, 0, "No V+Q Devices found"),
    ("DemoData", 99, 10, "Source-ID 99 not found"),
])
def test_failed_open_carries_the_library_code_and_text(connection, index, code, message, tmp_path, monkeypatch):
    # A system without cards or serial ports, whatever this machine has: the library reads
    # this folder instead of the real system when it looks a name up.
    monkeypatch.setenv("VQ_SYSTEM_ROOT", str(tmp_path))
    with pytest.raises(vq.VQError) as err:
        vq.Source(connection, index=index)
    assert (err.value.code, err.value.message) == (code, message)
    assert message in str(err.value)


@pytest.mark.parametrize("command, code, message", [
    (b"", 11, "Invalid command length = 0, valid: 1..127"),
    (bytes(128), 11, "Invalid command length = 128, valid: 1..127"),
])
def test_refused_command_carries_the_library_code_and_text(command, code, message):
    with vq.Source("DemoData") as src:
        with pytest.raises(vq.VQError) as err:
            src.send(command)
        assert (err.value.code, err.value.message) == (code, message)


def test_sources_open_at_once_get_their_own_index_and_stream_side_by_side():
    with vq.Source("DemoData") as a, vq.Source("DemoData") as b:
        assert a.index != b.index
        for src in (a, b):
            src.send(FAST_RATE)
        for src in (a, b):
            assert any(r.is_measurement for r in _first(src.reports(timeout=5), 150))
        index_b = b.index
    # Closed indices are used again before new ones are created.
    with vq.Source("DemoData") as c, vq.Source("DemoData") as d:
        assert {c.index, d.index} == {0, index_b}


def _first(iterator, n):
    out = []
    for item in iterator:
        out.append(item)
        if len(out) >= n:
            break
    return out


@pytest.mark.parametrize("line, separator, code, fields", [
    ("7015; 1234", ".", 0x7015, (1234,)),
    ("7004; $0000, $002A", ".", 0x7004, ((0, 42),)),
    ("7020; $0300", ".", 0x7020, (0x300,)),
    ("7000;", ".", 0x7000, ()),
    ("0300;        100000.00000026812;        -99999.5", ".", 0x300, (100000.00000026812, -99999.5)),
    ("0300;        100000,25;         7,5", ",", 0x300, (100000.25, 7.5)),
    ("7901;         1.000;        -2.500;", ".", 0x7901, (1.0, -2.5)),
    ("8102;  12.5", ".", 0x8102, (12.5,)),
    ("7F22: Timestamp missing: expected 1, found 3", ".", 0x7F22, ("Timestamp missing: expected 1, found 3",)),
    ("7001VQ card / SW: 21.1.0 25-06-03", ".", 0x7001, ("VQ card / SW: 21.1.0 25-06-03",)),
    ("File /tmp/x.bin EOF reached", ".", None, ("File /tmp/x.bin EOF reached",)),
])
def test_report_lines_split_into_code_and_numbers(line, separator, code, fields):
    assert vq.parse_line(line, separator) == (code, fields)


def test_library_wide_calls(tmp_path):
    assert vq.version().startswith(vq.__version__ + " ")
    assert vq.load_library() is vq.load_library()
    with pytest.raises(RuntimeError):
        vq.load_library(tmp_path / "other.so")
    index = vq.create_source()
    vq.set_output_path(str(tmp_path), source=index)
    assert vq.output_path(source=index).rstrip("/\\") == str(tmp_path)
    vq.debug(True, "pytest", source=index)
    with vq.Source("DemoData", index=index) as src:
        assert src.log_file.endswith("VQ_DLL_LOG_pytest.txt")
    vq.debug(False, source=index)
    assert (tmp_path / "VQ_DLL_LOG_pytest.txt").stat().st_size > 0
    with pytest.raises(vq.VQError) as err:
        vq.set_output_path(str(tmp_path), source=index + 1000)
    assert err.value.code == 10
