"""Iterations that end, codes as the lines show them, a closed Source that cannot reach
the index it gave back, and logs and recordings in the current folder."""

import os
import re
import time
from pathlib import Path

import pytest

import vq
from conftest import FAST_RATE, PACKAGE_ROOT

STAMPS = {0x7000, 0x7015, 0x7016}


# (name, send the fast rate, arguments, (fewest, most) reports, (shortest, longest) s, stamps delivered)
ITERATIONS = [
    ("count alone ends a live source", True, dict(count=15), (15, 15), (0, 10), False),
    ("stamps only when asked for", True, dict(count=40, kinds="all"), (40, 40), (0, 10), True),
    ("a list of kinds", False, dict(count=3, kinds=["stamp"]), (3, 3), (0, 5), True),
    ("seconds end it however much comes", True, dict(seconds=1.5), (20, None), (1.5, 6), False),
    # At 1 s per measurement a stamp comes every 100 ms: it must not hold off the idle end.
    ("stamps do not hold off the timeout", False, dict(timeout=0.6), (0, 1), (0.6, 3), False),
    # Ten stamps a second: a time-out of a second between two of them needs a stalled machine.
    ("asked-for stamps do hold it off", False, dict(timeout=1, seconds=3, kinds="all"), (15, None), (3, 8), True),
    ("the first bound reached wins", True, dict(count=100000, seconds=1), (1, None), (1, 5), False),
    ("count 0 reads nothing", False, dict(count=0), (0, 0), (0, 1), False),
]


@pytest.mark.parametrize("name, fast, kwargs, reports, seconds, stamps", ITERATIONS, ids=[c[0] for c in ITERATIONS])
def test_iterations_over_a_live_source_end(name, fast, kwargs, reports, seconds, stamps):
    with vq.Source("DemoData") as src:
        if fast:
            src.send(FAST_RATE)
        start = time.monotonic()
        got = list(src.reports(**kwargs))
        took = time.monotonic() - start
    assert reports[0] <= len(got) and (reports[1] is None or len(got) <= reports[1]), (name, len(got))
    assert seconds[0] <= took < seconds[1], (name, took)
    assert any(r.code in STAMPS for r in got) == stamps, name
    if "kinds" not in kwargs:
        assert all(r.kind in vq.DEFAULT_KINDS for r in got)


def test_records_take_the_same_bounds():
    with vq.Source("DemoData") as src:
        src.send(FAST_RATE)
        start = time.monotonic()
        records = src.records(seconds=1.5)
        assert 1.5 <= time.monotonic() - start < 6
        assert len(records) >= 20 and not set(int(c) for c in records["code"]) & STAMPS
        stamps = src.records(5, kinds=["stamp"], timeout=5)
        assert len(stamps) == 5 and set(int(c) for c in stamps["code"]) <= STAMPS
        with pytest.raises(ValueError, match="needs count, seconds or timeout"):
            src.records()  # would gather a live source for ever


@pytest.mark.parametrize("kwargs, message", [
    (dict(count=-1), "count"),
    (dict(count=2.5), "count"),
    (dict(seconds=-1), "seconds"),
    (dict(timeout=float("nan")), "timeout"),
    (dict(kinds="stamps"), "kinds"),
    (dict(kinds=[]), "kinds"),
])
def test_wrong_bounds_are_refused_at_the_call(kwargs, message):
    with vq.Source("DemoData") as src:
        for call in (src.reports, src.records):
            with pytest.raises(ValueError, match=message):
                call(**kwargs)


def test_a_recording_ends_the_iteration_without_a_bound(recording):
    path, recorded = recording
    with vq.Source(str(path)) as src:
        got = [r.line for r in src.reports()]
    assert got == [line for line in recorded if int(line[:4], 16) not in STAMPS]


# (line, as printed, name, kind)
CODES = [
    ("7015; 12", "7015", "STAMP_SECONDS", "stamp"),
    ("7000;", "7000", "STAMP_100MS", "stamp"),
    ("7020; $0300", "7020", "HEADER_CHANGED", "message"),
    ("7F22: Timestamp missing: expected 1, found 3", "7F22", "DATA_FLOW", "message"),
    ("7ADC 01 02", "7ADC", None, "message"),
    ("0300;  1.5", "0300", None, "measurement"),
    ("8300;  1.5", "8300", None, "measurement"),
]


@pytest.mark.parametrize("line, printed, name, kind", CODES)
def test_codes_print_as_in_the_line(line, printed, name, kind):
    code, _ = vq.parse_line(line)
    report = vq.Report(code, (), line, None, 1)
    assert (str(code), "%s" % code, "{}".format(code), report.code_hex) == (printed,) * 4
    assert code == int(printed, 16) and "%d" % code == str(int(printed, 16))
    assert (code.name, report.kind) == (name, kind)
    assert code.lost_data == printed.startswith("8")


def test_a_text_without_a_code():
    code, fields = vq.parse_line("File /tmp/x.bin EOF reached")
    report = vq.Report(code, fields, "File /tmp/x.bin EOF reached", None, 1)
    assert (report.code, report.code_hex, report.kind) == (None, "", "text")


def test_every_named_code_is_one_the_library_makes():
    # A typo in the table of names would name a code no card or library ever sends.
    sources = "\n".join(p.read_text() for p in (PACKAGE_ROOT.parent / "src").rglob("*.cpp"))
    known = {int(c, 16) for c in re.findall(r"0x(7[0-9A-Fa-f]{3})\b", sources)}
    known |= {(int(hi, 16) << 8) | int(lo, 16) for hi, lo in re.findall(r"0x(7[0-9A-F])[, ]+0x([0-9A-F]{2})\b",
                                                                        sources)}
    unknown = [c for c in vq.Code if c.value not in known]
    assert not unknown, unknown


# Every way of using a Source; each must refuse once the Source is closed.
USES = [
    ("read", lambda s: s.read()),
    ("read_record", lambda s: s.read_record()),
    ("reports", lambda s: s.reports(count=1)),
    ("records", lambda s: s.records(1, timeout=1)),
    ("send", lambda s: s.send(FAST_RATE)),
    ("is_file", lambda s: s.is_file),
    ("pending_commands", lambda s: s.pending_commands),
    ("serial_number", lambda s: s.serial_number),
    ("set_decimal_separator", lambda s: s.set_decimal_separator(",")),
    ("set_send_7016", lambda s: s.set_send_7016(True)),
    ("output_path", lambda s: s.output_path),
    ("output_path =", lambda s: setattr(s, "output_path", os.getcwd())),
    ("debug", lambda s: s.debug(True, "closed")),
    ("start_report_recording", lambda s: s.start_report_recording("closed")),
    ("stop_report_recording", lambda s: s.stop_report_recording()),
]


@pytest.mark.parametrize("name, use", USES, ids=[u[0] for u in USES])
def test_a_closed_source_refuses_every_use_after_its_index_was_handed_on(name, use, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    old = vq.Source("DemoData")
    index = old.index
    old.close()
    with vq.Source("DemoData") as new:
        assert new.index == index
        with pytest.raises(vq.SourceClosedError) as err:
            use(old)
        assert isinstance(err.value, vq.VQError) and "closed" in str(err.value)
        # The Source that took the index over is untouched: its numbers still use ".",
        # no log or recording was started for it, and it still streams.
        assert new.log_file is None and list(tmp_path.iterdir()) == []
        line = next(r.line for r in new.reports(timeout=5) if r.is_measurement)
        assert "," not in line
    old.close()  # twice is fine
    assert old.closed


def test_a_closed_source_opens_again_on_a_free_index():
    with vq.Source("DemoData") as first:
        first.close()
        with vq.Source("DemoData") as other:
            first.open("DemoData")
            assert not first.closed and first.index != other.index
            assert any(r.is_measurement for r in first.reports(count=1, timeout=5))


def test_logs_and_recordings_go_to_the_current_folder(tmp_path, monkeypatch):
    here, chosen = tmp_path / "here", tmp_path / "chosen"
    here.mkdir()
    monkeypatch.chdir(here)
    with vq.Source("DemoData") as src:
        assert Path(src.output_path) == here
        src.debug(True, "cwd")
        src.start_report_recording("cwd")
        list(src.reports(count=1, timeout=5))
        src.stop_report_recording()
        src.debug(False)
    assert len(list(here.glob("*_cwd_VQ_ReportData.txt"))) == 1 and (here / "VQ_DLL_LOG_cwd.txt").exists()
    # A folder given by the caller stays, whatever the current folder.
    with vq.Source("DemoData", output_path=chosen) as src:
        assert Path(src.output_path) == chosen
        src.close()
        src.open("DemoData")
        assert Path(src.output_path) == chosen


def test_a_recording_that_cannot_start_names_the_folder_and_the_reason(tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    with vq.Source("DemoData", output_path=gone) as src:
        gone.rmdir()  # the folder vanished since it was chosen
        with pytest.raises(vq.VQError) as err:
            src.start_report_recording("x")
        assert str(gone) in err.value.message and os.strerror(2) in err.value.message
        # The simulator has no bytes to record: said so, not just "failed".
        with pytest.raises(vq.VQError, match="only serial, USB, network and CAN"):
            src.output_path = tmp_path
            src.start_binary_recording("x")


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root writes into any folder")
def test_a_folder_without_write_permission_is_refused_with_the_reason(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    with vq.Source("DemoData") as src:
        with pytest.raises(vq.VQError) as err:
            src.output_path = locked
        assert str(locked) in err.value.message and os.strerror(13) in err.value.message
