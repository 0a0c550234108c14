"""The package's own build backend: a pure-Python wheel needs nothing but zip files.

setuptools wants the separate `wheel` package for its bdist_wheel command, and a venv
does not see Debian's copy of it ("invalid command 'bdist_wheel'"); without network pip
cannot fetch one either. This backend needs only the standard library, so
`pip install ./python` works offline in any Python 3.8 or later, with or without build
isolation. The metadata stay in pyproject.toml's [project] table.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "vq"
# Files of the package that travel: its modules, and a copy of the library put beside them.
_SHIPPED = re.compile(r".*\.(py|so|dll|dylib)$|.*\.so\.[0-9.]+$")
_ZIP_TIME = (1980, 1, 1, 0, 0, 0)  # fixed, so that the same tree gives the same wheel


def _project():
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
        return tomllib.loads(text)["project"]
    except ImportError:  # before Python 3.11: the plain "key = value" lines of [project] suffice
        section = re.search(r"^\[project\]\s*$(.*?)(?=^\[)", text, re.M | re.S).group(1)
        project = {k: v for k, v in re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"\s*$', section, re.M)}
        licence = re.search(r'^license\s*=\s*\{\s*text\s*=\s*"([^"]*)"\s*\}', section, re.M)
        if licence:
            project["license"] = {"text": licence.group(1)}
        listed = re.search(r"^classifiers\s*=\s*\[(.*?)\]", section, re.M | re.S)
        project["classifiers"] = re.findall(r'"([^"]*)"', listed.group(1)) if listed else []
        extras = re.search(r"^\[project\.optional-dependencies\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S)
        if extras:
            project["optional-dependencies"] = {
                k: re.findall(r'"([^"]*)"', v)
                for k, v in re.findall(r"^([\w-]+)\s*=\s*\[(.*?)\]", extras.group(1), re.M | re.S)}
        return project


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: %s" % project["name"], "Version: %s" % project["version"]]
    if project.get("description"):
        lines.append("Summary: %s" % project["description"])
    if project.get("requires-python"):
        lines.append("Requires-Python: %s" % project["requires-python"])
    licence = project.get("license")
    if isinstance(licence, dict) and licence.get("text"):
        lines.append("License: %s" % licence["text"])
    lines += ["Classifier: %s" % c for c in project.get("classifiers", [])]
    for extra, requirements in sorted(project.get("optional-dependencies", {}).items()):
        lines.append("Provides-Extra: %s" % extra)
        lines += ['Requires-Dist: %s; extra == "%s"' % (r, extra) for r in requirements]
    readme = ROOT / project.get("readme", "README.md")
    if readme.is_file():
        lines.append("Description-Content-Type: text/markdown")
        return "\n".join(lines) + "\n\n" + readme.read_text(encoding="utf-8")
    return "\n".join(lines) + "\n"


def _package_files():
    folder = ROOT / PACKAGE
    return sorted(p for p in folder.rglob("*")
                  if p.is_file() and "__pycache__" not in p.parts and _SHIPPED.match(p.name))


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _write_wheel(wheel_directory, members):
    """members: [(path in the wheel, bytes)]; adds the dist-info and returns the file name."""
    project = _project()
    name, version = project["name"], project["version"]
    info = "%s-%s.dist-info" % (name, version)
    members = list(members) + [
        ("%s/METADATA" % info, _metadata(project).encode("utf-8")),
        ("%s/WHEEL" % info, b"Wheel-Version: 1.0\nGenerator: vq_backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"),
    ]
    record = "".join("%s,%s,%d\n" % (path, _digest(data), len(data)) for path, data in members)
    members.append(("%s/RECORD" % info, (record + "%s/RECORD,,\n" % info).encode("utf-8")))
    filename = "%s-%s-py3-none-any.whl" % (name, version)
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in members:
            entry = zipfile.ZipInfo(path, _ZIP_TIME)
            entry.external_attr = (0o755 if path.endswith((".so", ".dll", ".dylib")) or ".so." in path
                                   else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return filename


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(p.relative_to(ROOT).as_posix(), p.read_bytes()) for p in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source folder goes on sys.path: edits take effect without reinstalling.
    return _write_wheel(wheel_directory, [("_vq_editable.pth", (str(ROOT) + "\n").encode("utf-8"))])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = "%s-%s" % (project["name"], project["version"])
    files = [ROOT / "pyproject.toml", ROOT / "README.md", Path(__file__)] + _package_files()
    filename = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in files:
            sdist.add(str(path), arcname="%s/%s" % (base, path.relative_to(ROOT).as_posix()))
        pkg_info = _metadata(project).encode("utf-8")
        entry = tarfile.TarInfo("%s/PKG-INFO" % base)
        entry.size, entry.mtime, entry.mode = len(pkg_info), int(time.time()), 0o644
        sdist.addfile(entry, io.BytesIO(pkg_info))
    return filename
