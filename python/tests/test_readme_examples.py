"""The READMEs' examples, run as a reader would run them: every fenced block after an
`<!-- example -->` line runs (sh under bash, python under this interpreter), and one after
`<!-- example: NAME -->` is saved as NAME for the blocks after it. They run in order, in a
folder of their own that holds `include`, `build` and `python` as in the source tree and
a report recording `run_VQ_ReportData.txt`, against the built library on DemoData; each
must end in time, succeed and print something (a file's writer says so on stderr)."""

import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import LIBRARY, PACKAGE_ROOT

REPOSITORY = PACKAGE_ROOT.parent
BLOCK = re.compile(r"^<!-- example(?::\s*(?P<name>\S+))? -->\n```(?P<lang>\w+)[^\n]*\n(?P<body>.*?)^```\s*$",
                   re.M | re.S)
BLOCK_SECONDS = 120


def examples(readme):
    return [(m.group("lang"), m.group("name"), m.group("body"), readme.read_text()[:m.start()].count("\n") + 2)
            for m in BLOCK.finditer(readme.read_text())]


@pytest.fixture
def reader_folder(tmp_path, recording):
    build = Path(LIBRARY).resolve().parent
    for name, target in (("include", REPOSITORY / "include"), ("build", build), ("python", PACKAGE_ROOT)):
        (tmp_path / name).symlink_to(target, target_is_directory=True)
    shutil.copy(recording[0], tmp_path / "run_VQ_ReportData.txt")
    # "python3" in a block is the interpreter under test (Debian's, with its numpy and
    # matplotlib), whatever else the PATH offers.
    (tmp_path / ".bin").mkdir()
    (tmp_path / ".bin" / "python3").symlink_to(sys.executable)
    return tmp_path


def run_block(lang, body, folder):
    # As a reader of the source tree runs them: its python/ on PYTHONPATH, no variable that
    # names the library (the package finds the tree's build folder itself).
    env = {k: v for k, v in os.environ.items() if k not in ("VQ_LIBRARY_PATH", "VQ_LIBRARY", "VQ_TEST_LIBRARY",
                                                           "VQ_STABILITY_LIBRARY_PATH", "LD_LIBRARY_PATH")}
    env.update(PYTHONPATH=str(folder / "python"), PYTHONDONTWRITEBYTECODE="1",
               MPLBACKEND="Agg", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1",
               PATH=os.pathsep.join([str(folder / ".bin"), os.environ.get("PATH", os.defpath)]))
    command = {"sh": ["bash", "-e", "-o", "pipefail", "-c", body], "python": [sys.executable, "-c", body]}[lang]
    return subprocess.run(command, cwd=str(folder), env=env, capture_output=True, text=True, timeout=BLOCK_SECONDS)


@pytest.mark.parametrize("readme", ["README.md", "python/README.md", "docs/from-stable32.md"])
def test_readme_examples_run_to_their_end(readme, reader_folder):
    blocks = examples(REPOSITORY / readme)
    assert blocks, "%s marks no example" % readme
    for lang, name, body, line in blocks:
        where = "%s, the block at line %d" % (readme, line)
        if name:
            (reader_folder / name).write_text(body)
            continue
        assert lang in ("sh", "python"), "%s: no way to run %s" % (where, lang)
        try:
            started = time.monotonic()
            out = run_block(lang, body, reader_folder)
            print("%s: %.1f s" % (where, time.monotonic() - started))
        except subprocess.TimeoutExpired:
            pytest.fail("%s did not end within %d s" % (where, BLOCK_SECONDS))
        assert out.returncode == 0, "%s failed (%d):\n%s%s" % (where, out.returncode, out.stdout, out.stderr)
        assert (out.stdout + out.stderr).strip(), "%s printed nothing" % where
        assert "Traceback" not in out.stderr, "%s:\n%s" % (where, out.stderr)
