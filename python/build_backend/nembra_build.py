"""A build backend for the nembra package that needs only the standard library.

It implements the hooks pip calls (PEP 517, and PEP 660 for ``pip install -e``) for one pure-Python
package: the ``[project]`` table of ``pyproject.toml`` becomes the wheel's metadata and entry points, and
``src/`` its contents. Nothing is compiled and nothing is downloaded.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import tarfile
import time
import zipfile
from pathlib import Path
from typing import Any, Dict, Iterator, List, Mapping, Optional, Tuple

try:
    import tomllib
except ModuleNotFoundError:  # Python before 3.11: pyproject.toml asks for tomli there
    import tomli as tomllib  # type: ignore[no-redef]

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "src"
WHEEL_TAG = "py3-none-any"
# Files in the archives get this time unless SOURCE_DATE_EPOCH says otherwise, so builds repeat exactly.
DEFAULT_EPOCH = 315532800  # 1980-01-01, the earliest time a zip file can hold


def _project() -> Dict[str, Any]:
    with open(ROOT / "pyproject.toml", "rb") as file:
        return tomllib.load(file)["project"]


def _dist_name(project: Mapping[str, Any]) -> str:
    return project["name"].replace("-", "_")


def _epoch() -> int:
    return int(os.environ.get("SOURCE_DATE_EPOCH", DEFAULT_EPOCH))


def _metadata(project: Mapping[str, Any]) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    if project.get("keywords"):
        lines.append("Keywords: " + ",".join(project["keywords"]))
    for classifier in project.get("classifiers", []):
        lines.append(f"Classifier: {classifier}")
    for requirement in project.get("dependencies", []):
        lines.append(f"Requires-Dist: {requirement}")
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        for requirement in requirements:
            lines.append(f'Requires-Dist: {requirement}; extra == "{extra}"')
    description = ""
    readme = project.get("readme")
    if isinstance(readme, str):
        lines.append("Description-Content-Type: text/markdown")
        description = (ROOT / readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + description


def _entry_points(project: Mapping[str, Any]) -> str:
    groups: Dict[str, Mapping[str, str]] = dict(project.get("entry-points", {}))
    if project.get("scripts"):
        groups["console_scripts"] = project["scripts"]
    text = ""
    for group, entries in groups.items():
        text += f"[{group}]\n" + "".join(f"{name} = {target}\n" for name, target in entries.items()) + "\n"
    return text


# What a pure-Python wheel carries: modules and the marker that they have type hints. A shared library
# left beside the sources (to try it there) stays out, as do caches.
PACKAGE_SUFFIXES = (".py", ".typed")


def _package_files() -> Iterator[Tuple[str, Path]]:
    """The packages' files under src/ as (path in the archive, path on disk)."""
    for path in sorted(SOURCE.rglob("*")):
        relative = path.relative_to(SOURCE)
        hidden = any(part.startswith(".") or part == "__pycache__" for part in relative.parts)
        in_package = (SOURCE / relative.parts[0] / "__init__.py").is_file()
        if path.is_file() and in_package and not hidden and path.suffix in PACKAGE_SUFFIXES:
            yield relative.as_posix(), path


def _dist_info_files(project: Mapping[str, Any]) -> List[Tuple[str, bytes]]:
    files = [
        ("METADATA", _metadata(project).encode()),
        (
            "WHEEL",
            f"Wheel-Version: 1.0\nGenerator: nembra_build\nRoot-Is-Purelib: true\nTag: {WHEEL_TAG}\n".encode(),
        ),
    ]
    entry_points = _entry_points(project)
    if entry_points:
        files.append(("entry_points.txt", entry_points.encode()))
    return files


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _write_wheel(directory: str, contents: List[Tuple[str, bytes]]) -> str:
    project = _project()
    dist_info = f"{_dist_name(project)}-{project['version']}.dist-info"
    contents = contents + [(f"{dist_info}/{name}", data) for name, data in _dist_info_files(project)]
    record = "".join(_record_line(path, data) + "\n" for path, data in contents) + f"{dist_info}/RECORD,,\n"
    contents.append((f"{dist_info}/RECORD", record.encode()))

    filename = f"{_dist_name(project)}-{project['version']}-{WHEEL_TAG}.whl"
    stamp = time.gmtime(max(_epoch(), DEFAULT_EPOCH))[:6]
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in contents:
            info = zipfile.ZipInfo(path, date_time=stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return filename


# PEP 517 hooks.


def get_requires_for_build_wheel(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(
    metadata_directory: str, config_settings: Optional[Mapping[str, Any]] = None
) -> str:
    project = _project()
    dist_info = f"{_dist_name(project)}-{project['version']}.dist-info"
    target = Path(metadata_directory) / dist_info
    target.mkdir(parents=True, exist_ok=True)
    for name, data in _dist_info_files(project):
        (target / name).write_bytes(data)
    return dist_info


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[Mapping[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    return _write_wheel(wheel_directory, [(path, disk.read_bytes()) for path, disk in _package_files()])


def build_editable(
    wheel_directory: str,
    config_settings: Optional[Mapping[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    # A path file puts the source folder on sys.path, so edits take effect without reinstalling.
    project = _project()
    return _write_wheel(wheel_directory, [(f"__editable__.{_dist_name(project)}.pth", f"{SOURCE}\n".encode())])


def build_sdist(sdist_directory: str, config_settings: Optional[Mapping[str, Any]] = None) -> str:
    project = _project()
    base = f"{_dist_name(project)}-{project['version']}"
    members: List[Tuple[str, bytes]] = [("PKG-INFO", _metadata(project).encode())]
    for top in ("pyproject.toml", "README.md"):
        if (ROOT / top).is_file():
            members.append((top, (ROOT / top).read_bytes()))
    for folder in ("build_backend", "src", "tests"):
        for path in sorted((ROOT / folder).rglob("*")):
            relative = path.relative_to(ROOT)
            hidden = any(part.startswith(".") or part == "__pycache__" for part in relative.parts)
            if path.is_file() and not hidden and path.suffix in PACKAGE_SUFFIXES:
                members.append((relative.as_posix(), path.read_bytes()))
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path, data in members:
            info = tarfile.TarInfo(f"{base}/{path}")
            info.size = len(data)
            info.mtime = _epoch()
            info.mode = 0o644
            sdist.addfile(info, io.BytesIO(data))
    return filename
