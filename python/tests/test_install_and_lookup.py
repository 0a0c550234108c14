"""The package as users get it: found through each lookup rule (each case in a fresh
interpreter, since a process loads the library once), installed offline with pip, and
`python3 -m vq` like vqtool."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import vq
from conftest import LIBRARY, PACKAGE_ROOT

SONAME = vq._library.FILE_NAMES[0]
PROBE = ("import vq, sys\n"
         "try:\n"
         "    if len(sys.argv) > 1: vq.load_library(sys.argv[1])\n"
         "    print(vq.library_path()); print(vq.version())\n"
         "except vq.LibraryNotFound as e:\n"
         "    print('NOT FOUND'); print(e)\n")


@pytest.fixture
def package_copy(tmp_path):
    """The package alone in a fresh folder, nothing beside it."""
    shutil.copytree(PACKAGE_ROOT / "vq", tmp_path / "site" / "vq", ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path / "site"


def run_probe(site, env_extra, *args):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VQ_LIBRARY_PATH", "VQ_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(PYTHONPATH=str(site), PYTHONDONTWRITEBYTECODE="1", **env_extra)
    out = subprocess.run([sys.executable, "-c", PROBE, *args], env=env, cwd=str(site.parent),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_each_lookup_rule_in_its_order(package_copy, tmp_path):
    lib_dir = str(Path(LIBRARY).parent)
    beside = package_copy / "vq" / SONAME
    other = tmp_path / "other"
    other.mkdir()
    other_lib = other / SONAME
    shutil.copy(LIBRARY, other_lib)
    cases = [
        # (what is set up, explicit path argument, expected path)
        ("the system's loader", {"LD_LIBRARY_PATH": lib_dir}, None, SONAME),
        ("the environment variable, a file", {"VQ_LIBRARY_PATH": LIBRARY}, None, LIBRARY),
        ("the environment variable, a folder", {"VQ_LIBRARY_PATH": str(other)}, None, str(other_lib)),
        ("the explicit path before the variable", {"VQ_LIBRARY_PATH": str(other)}, LIBRARY, LIBRARY),
        ("vqtool's older name of the variable", {"VQ_LIBRARY": str(other)}, None, str(other_lib)),
        ("the variable before its older name", {"VQ_LIBRARY_PATH": LIBRARY, "VQ_LIBRARY": str(other)}, None, LIBRARY),
    ]
    for name, env, explicit, expected in cases:
        lines = run_probe(package_copy, env, *([explicit] if explicit else []))
        assert lines[0] == expected, name
        assert lines[1] == vq.version(), name
    # Beside the package: found before the system's loader, and after the variable.
    shutil.copy(LIBRARY, beside)
    assert run_probe(package_copy, {"LD_LIBRARY_PATH": lib_dir})[0] == str(beside)
    assert run_probe(package_copy, {"VQ_LIBRARY_PATH": str(other)})[0] == str(other_lib)


def test_a_source_tree_finds_its_own_build_folder(tmp_path):
    # python/vq beside build/, as in this repository: the tree's examples need no setting.
    tree = tmp_path / "tree"
    shutil.copytree(PACKAGE_ROOT / "vq", tree / "python" / "vq", ignore=shutil.ignore_patterns("__pycache__"))
    (tree / "build").mkdir()
    shutil.copy(LIBRARY, tree / "build" / SONAME)
    assert run_probe(tree / "python", {})[0] == str(tree / "build" / SONAME)
    # Anywhere else a folder named build is nobody's business.
    shutil.move(str(tree / "python"), str(tree / "site"))
    assert run_probe(tree / "site", {})[0] != str(tree / "build" / SONAME)


def test_a_wrong_choice_is_an_error_not_a_fallback(package_copy, tmp_path):
    shutil.copy(LIBRARY, package_copy / "vq" / SONAME)
    missing = str(tmp_path / "missing" / SONAME)
    for env, args in (({"VQ_LIBRARY_PATH": missing}, ()), ({}, (missing,))):
        lines = run_probe(package_copy, env, *args)
        assert lines[0] == "NOT FOUND" and missing in "\n".join(lines[1:])


def test_nothing_found_names_every_place_tried(package_copy):
    lines = run_probe(package_copy, {})
    if lines[0] != "NOT FOUND":
        pytest.skip("a VQ_Library_64 is installed on this system: %s" % lines[0])
    assert "VQ_LIBRARY_PATH" in lines[1] and SONAME in "\n".join(lines)


def test_pip_installs_offline_with_the_library_inside(tmp_path):
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests"))
    shutil.copy(LIBRARY, source / "vq" / SONAME)
    target = tmp_path / "installed"
    out = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                          "--no-cache-dir", "--disable-pip-version-check", "--target", str(target), str(source)],
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = run_probe(target, {})
    assert lines[0] == str(target / "vq" / SONAME)
    assert lines[1] == vq.version()


def test_the_build_backend_reads_the_project_alike_without_tomllib(monkeypatch):
    # Pythons before 3.11 have no tomllib; the backend's own reading of pyproject.toml
    # must then give the same metadata, or a venv of such a Python installs a different vq.
    sys.path.insert(0, str(PACKAGE_ROOT / "_build_backend"))
    try:
        import vq_backend
    finally:
        sys.path.pop(0)
    with_tomllib = vq_backend._metadata(vq_backend._project())
    import builtins
    real_import = builtins.__import__

    def no_tomllib(name, *args, **kwargs):
        if name == "tomllib":
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_tomllib)
    assert vq_backend._metadata(vq_backend._project()) == with_tomllib
    assert "Version: %s\n" % vq.__version__ in with_tomllib and "Provides-Extra: numpy" in with_tomllib


def test_project_and_package_versions_agree():
    project = os.environ.get("VQ_PROJECT_VERSION")
    if not project:
        pytest.skip("VQ_PROJECT_VERSION not set (ctest sets it)")
    pyproject = (PACKAGE_ROOT / "pyproject.toml").read_text()
    assert re.search(r'^version = "%s"$' % re.escape(project), pyproject, re.M)
    assert vq.__version__ == project


def run_module(*args, timeout=60, system_root=None):
    env = dict(os.environ, VQ_LIBRARY_PATH=LIBRARY, PYTHONPATH=str(PACKAGE_ROOT), PYTHONDONTWRITEBYTECODE="1")
    if system_root is not None:
        env["VQ_SYSTEM_ROOT"] = str(system_root)
    return subprocess.run([sys.executable, "-m", "vq", *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_module_streams_like_vqtool(recording):
    out = run_module("version")
    assert out.returncode == 0 and out.stdout == "VQ_Library_64 %s\n" % vq.version()
    out = run_module("stream", "DemoData", "--count", "30", "--cmd", "23")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 30 and all(re.match(r"^[0-9A-F]{4}(;|$)", line) for line in lines)
    assert "sent 23" in out.stderr
    path, recorded = recording
    out = run_module("stream", str(path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == recorded
    out = run_module("stream", "DemoData", "--records", "--count", "2")
    assert out.returncode == 0 and out.stdout.startswith("Message code=7015 ms=1000")
    # An empty system tree: no card or serial port of this machine can answer the name.
    out = run_module("stream", "/nonexistent/recording.bin", system_root=path.parent)
    assert out.returncode == 1 and "No V+Q Devices found" in out.stderr
    out = run_module("send", "DemoData", "01", "zz")
    assert out.returncode == 1 and "not a command in hexadecimal: zz" in out.stderr


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stopped_stream_flushes_whole_lines_and_says_how_many(signal_number):
    env = dict(os.environ, VQ_LIBRARY_PATH=LIBRARY, PYTHONPATH=str(PACKAGE_ROOT), PYTHONDONTWRITEBYTECODE="1")
    # A test run started in the background ignores SIGINT, and Python keeps an ignored SIGINT
    # ignored: the tool gets it as a user's Ctrl-C would reach it.
    stream = subprocess.Popen([sys.executable, "-m", "vq", "stream", "DemoData", "--cmd", "23"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        # Into a pipe, stdout is buffered: the lines only come out at the stop.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = stream.stderr.readline()
            if not line or "sent 23" in line:
                break
        time.sleep(1.5)
        stream.send_signal(signal_number)
        out, err = stream.communicate(timeout=30)
    finally:
        stream.kill()
    assert stream.returncode == 0, err
    lines = out.split("\n")
    assert lines[-1] == "" and len(lines) > 10, "the output ends inside a line"
    assert all(re.match(r"^[0-9A-F]{4}(;|$)", line) for line in lines[:-1])
    assert "stopped after %d reports" % (len(lines) - 1) in err
