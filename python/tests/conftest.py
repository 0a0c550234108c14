"""The tests run against the built library that ctest names in VQ_TEST_LIBRARY, and
import the package from this source tree."""

import os
import sys
import time
from pathlib import Path

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PACKAGE_ROOT))

import vq  # noqa: E402

LIBRARY = os.environ.get("VQ_TEST_LIBRARY", "")
if not LIBRARY or not os.path.isfile(LIBRARY):
    raise pytest.UsageError("VQ_TEST_LIBRARY must name the built library (ctest sets it), got %r" % LIBRARY)
vq.load_library(LIBRARY)

FAST_RATE = b"\x23"  # the simulator measures every 10 ms instead of every second


@pytest.fixture(scope="session")
def recording(tmp_path_factory):
    """A report-line recording of the simulator made with the library's own report
    recording: (path of the file, the lines the iterator delivered meanwhile)."""
    folder = tmp_path_factory.mktemp("recording")
    lines = []
    with vq.Source("DemoData") as src:
        src.output_path = str(folder)
        src.send(FAST_RATE)
        src.start_report_recording("py")
        deadline = time.monotonic() + 20
        measurements = 0
        for report in src.reports(timeout=5, kinds="all"):
            lines.append(report.line)
            measurements += report.is_measurement
            if measurements >= 60 or time.monotonic() > deadline:
                break
        src.stop_report_recording()
    files = list(folder.glob("*_py_VQ_ReportData.txt"))
    assert len(files) == 1, list(folder.iterdir())
    return files[0], lines


def allantools_to_compare():
    """allantools from the folder VQ_ALLANTOOLS_PATH names, to compare figures with (the
    build and the package never need it). Without it the comparison fails with the reason:
    a cross-check that cannot run is not a pass (`make test` and CI set it from the copy
    beside the repository)."""
    folder = os.environ.get("VQ_ALLANTOOLS_PATH")
    if not folder:
        pytest.fail("VQ_ALLANTOOLS_PATH not set: no allantools to compare with")
    sys.path.insert(0, folder)
    try:
        import allantools
    finally:
        sys.path.remove(folder)
    return allantools
