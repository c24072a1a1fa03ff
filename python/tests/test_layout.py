"""The ctypes records have the size and field offsets the C compiler gives the header's records."""

from __future__ import annotations

import ctypes
import shutil
import subprocess
from pathlib import Path

import pytest

from nembra import _records as r

HEADER_DIR = Path(__file__).resolve().parents[2] / "include"

# C record, its ctypes Structure, and the fields whose offsets are compared.
RECORDS = [
    ("j1939_id", r.J1939Id, ["pgn", "priority", "source", "destination", "reserved"]),
    ("j1939_message", r.J1939Message, ["id", "data", "length", "tx_tag"]),
    ("j1939_read_result", r.J1939ReadResult, ["status", "id", "timestamp", "length"]),
    ("j1939_create_result", r.J1939CreateResult, ["status", "handle"]),
    ("j1939_option_result", r.J1939OptionResult, ["status", "value"]),
    ("j1939_address_result", r.J1939AddressResult, ["status", "address", "claimed", "reserved"]),
]


def compiled_layout(tmp_path: Path) -> dict:
    """{"record": size, "record.field": offset, ...} from a C program compiled against the header."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to read the header's layout with")
    if not (HEADER_DIR / "nembra.h").is_file():
        pytest.skip(f"the C header is not at {HEADER_DIR} (tests run outside the source tree)")
    lines = ["#include <stddef.h>", "#include <stdio.h>", '#include "nembra.h"', "int main(void) {"]
    for record, _, fields in RECORDS:
        lines.append(f'printf("{record} %zu\\n", sizeof({record}));')
        for field in fields:
            lines.append(f'printf("{record}.{field} %zu\\n", offsetof({record}, {field}));')
    lines += ["return 0;", "}"]
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines))
    program = tmp_path / "layout"
    subprocess.run([compiler, f"-I{HEADER_DIR}", str(source), "-o", str(program)], check=True)
    output = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    return {key: int(value) for key, value in (line.split() for line in output.splitlines())}


def test_records_match_the_c_layout(tmp_path: Path) -> None:
    expected = compiled_layout(tmp_path)
    actual = {}
    for record, structure, fields in RECORDS:
        actual[record] = ctypes.sizeof(structure)
        for field in fields:
            actual[f"{record}.{field}"] = getattr(structure, field).offset
    assert actual == expected
    # The header's own statement of the one record whose size depends on the platform.
    assert expected["j1939_read_result"] == (24 if ctypes.alignment(ctypes.c_uint64) == 4 else 32)


def test_driver_constants_match_the_driver_header(tmp_path: Path) -> None:
    """The binding's copies of the driver's flags, status codes and bit-rate codes are the C header's."""
    from nembra import _driver as d

    compiler = shutil.which("cc") or shutil.which("gcc")
    abi_dir = HEADER_DIR.parent / "src" / "driver_abi"
    if compiler is None:
        pytest.skip("no C compiler to read the driver header with")
    if not (abi_dir / "driver_api.h").is_file():
        pytest.skip(f"the driver header is not at {abi_dir} (tests run outside the source tree)")
    names = [name for name in d.__all__ if name.isupper() and name not in ("DRIVER_VARIABLE", "BITRATE_CODES")]
    lines = ["#include <stdio.h>", '#include "driver_api.h"', "int main(void) {"]
    lines += [f'printf("{name} %lld\\n", (long long)(TRELIX_{name}));' for name in names]
    lines.append('#define PRINT_RATE(code, rate) printf("rate%d %d\\n", rate, code);')
    lines += ["TRELIX_BIT_RATES(PRINT_RATE)", "return 0;", "}"]
    source = tmp_path / "constants.c"
    source.write_text("\n".join(lines))
    program = tmp_path / "constants"
    subprocess.run([compiler, f"-I{abi_dir}", str(source), "-o", str(program)], check=True)
    output = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    expected = {key: int(value) for key, value in (line.split() for line in output.splitlines())}
    actual = {name: getattr(d, name) for name in names}
    actual.update({f"rate{rate}": code for rate, code in d.BITRATE_CODES.items()})
    assert actual == expected
