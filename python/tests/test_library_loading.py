"""Where the package looks for the C library, and what it says when the library is nowhere."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import nembra
from nembra import _library


def run_python(code: str, env: dict) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


def test_the_library_beside_the_package_is_found(tmp_path: Path) -> None:
    real = Path(nembra.library_path()).resolve()
    (tmp_path / _library.library_file_name()).symlink_to(real)
    places = _library.candidates("NEMBRA_LIBRARY", _library.library_file_name(), "libnembra.so", {}, tmp_path)
    loaded = _library.load_first(places)
    assert Path(loaded._name) == tmp_path / _library.library_file_name()


def test_the_variable_is_the_only_place_tried_when_set(tmp_path: Path) -> None:
    places = _library.candidates(
        "NEMBRA_LIBRARY", "libnembra.so", "libnembra.so", {"NEMBRA_LIBRARY": "/x/libnembra.so"}, tmp_path
    )
    assert places == [("/x/libnembra.so", "from NEMBRA_LIBRARY")]


@pytest.mark.parametrize("variable", [None, "/no/such/dir/libnembra.so"])
def test_not_found_names_every_place_tried(tmp_path: Path, variable: str) -> None:
    # A fresh process, so that nothing is loaded yet; the package folder holds no library in a test run.
    env = {key: value for key, value in os.environ.items() if key not in ("NEMBRA_LIBRARY", "LD_LIBRARY_PATH")}
    if variable:
        env["NEMBRA_LIBRARY"] = variable
    result = run_python(
        "import nembra\n"
        "try:\n"
        "    nembra.Channel(0)\n"
        "except nembra.LibraryNotFound as error:\n"
        "    print(error)\n"
        "    print('tried', len(error.tried))\n",
        env,
    )
    assert result.returncode == 0, result.stderr
    text = result.stdout
    if variable:
        assert f"{variable} (from NEMBRA_LIBRARY): no such file" in text
        assert "tried 1" in text
    else:
        beside = Path(nembra.__file__).resolve().parent / _library.library_file_name()
        assert f"{beside} (beside the package): no such file" in text
        assert "libnembra.so (the system's library search path):" in text
        assert "tried 2" in text


def test_a_file_that_is_no_library_is_reported_with_the_loader_error(tmp_path: Path) -> None:
    bogus = tmp_path / "libnembra.so"
    bogus.write_text("not a shared object")
    with pytest.raises(nembra.LibraryNotFound) as raised:
        _library.load_first([(str(bogus), "from NEMBRA_LIBRARY")])
    assert str(bogus) in str(raised.value)
    assert "no such file" not in str(raised.value)
