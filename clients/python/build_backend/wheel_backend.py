"""A PEP 517 build backend for this one pure-Python package, from the standard library alone.

It builds the wheel (and a source archive) straight from the `brevlo` folder: no package index,
no setuptools. Name and version come from pyproject.toml's [project] table.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "brevlo"


def _project():
    # tomllib arrived in Python 3.11; the table here is simple enough to read by hand.
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    table = text.split("[project]", 1)[1].split("\n[", 1)[0]
    return dict(re.findall(r'^(\w[\w-]*)\s*=\s*"([^"]*)"', table, re.MULTILINE))


def _package_files():
    base = os.path.join(_ROOT, _PACKAGE)
    for name in sorted(os.listdir(base)):
        if name.endswith(".py") or name == "py.typed":
            yield f"{_PACKAGE}/{name}", os.path.join(base, name)


def _license():
    """The licence text: beside pyproject.toml in a source archive, at the repository's root in a
    checkout."""
    for path in (os.path.join(_ROOT, "LICENSE"), os.path.join(_ROOT, "..", "..", "LICENSE")):
        if os.path.exists(path):
            with open(path, "rb") as f:
                return f.read()
    raise FileNotFoundError("LICENSE: the MIT licence text must ship with the package")


def _metadata(project):
    return (f"Metadata-Version: 2.1\nName: {project['name']}\nVersion: {project['version']}\n"
            f"Summary: {project['description']}\nRequires-Python: {project['requires-python']}\n"
            f"License: {project['license']}\nClassifier: License :: OSI Approved :: MIT License\n")


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}\n"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    dist_info = f"{project['name']}-{project['version']}.dist-info"
    filename = f"{project['name']}-{project['version']}-py3-none-any.whl"
    entries = [(path, open(source, "rb").read()) for path, source in _package_files()]
    entries += [
        (f"{dist_info}/METADATA", _metadata(project).encode()),
        (f"{dist_info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: brevlo wheel_backend\n"
                               b"Root-Is-Purelib: true\nTag: py3-none-any\n"),
        (f"{dist_info}/top_level.txt", f"{_PACKAGE}\n".encode()),
        (f"{dist_info}/LICENSE", _license()),
    ]
    record = "".join(_record_line(path, data) for path, data in entries) + f"{dist_info}/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            wheel.writestr(path, data)
        wheel.writestr(f"{dist_info}/RECORD", record)
    return filename


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{project['name']}-{project['version']}"
    filename = f"{base}.tar.gz"
    files = [("pyproject.toml", os.path.join(_ROOT, "pyproject.toml")),
             ("build_backend/wheel_backend.py", os.path.abspath(__file__)), *_package_files()]
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as sdist:
        for path, source in files:
            sdist.add(source, arcname=f"{base}/{path}")
        for path, data in (("PKG-INFO", _metadata(project).encode()), ("LICENSE", _license())):
            member = tarfile.TarInfo(f"{base}/{path}")
            member.size = len(data)
            sdist.addfile(member, io.BytesIO(data))
    return filename
