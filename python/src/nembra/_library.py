"""Finding and loading the nembra C library, and the prototypes of its thirteen functions.

The library is looked for, in this order:

1. the path in the environment variable ``NEMBRA_LIBRARY``; when it is set, nothing else is tried, so
   that a wrong path is reported rather than silently replaced by another copy of the library;
2. the package's own folder (put ``libnembra.so`` or ``nembra.dll`` beside ``__init__.py``);
3. the system's library search path (``ctypes.util.find_library``, then the loader's own search).

The CAN driver library that nembra loads in turn is looked for by nembra itself, beside the nembra library
first.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Callable, List, Mapping, Optional, Tuple

from . import _records as r
from .errors import LibraryNotFound

__all__ = ["LIBRARY_VARIABLE", "library_file_name", "candidates", "load_first", "library"]

LIBRARY_VARIABLE = "NEMBRA_LIBRARY"
PACKAGE_DIR = Path(__file__).resolve().parent


def library_file_name(stem: str = "nembra", platform: str = sys.platform) -> str:
    """The file name of a shared library on ``platform``: ``libnembra.so``, ``nembra.dll``, ..."""
    if platform.startswith("win") or platform == "cygwin":
        return f"{stem}.dll"
    if platform == "darwin":
        return f"lib{stem}.dylib"
    return f"lib{stem}.so"


def system_library(stem: str) -> str:
    """What the system's loader knows the library ``stem`` by: find_library's answer, else the file name."""
    return ctypes.util.find_library(stem) or library_file_name(stem)


def candidates(
    variable: str,
    file_name: str,
    system_name: str,
    environ: Mapping[str, str],
    package_dir: Path,
) -> List[Tuple[str, str]]:
    """The places to try, as (path or name, where it came from)."""
    chosen = environ.get(variable)
    if chosen:
        return [(chosen, f"from {variable}")]
    return [
        (str(package_dir / file_name), "beside the package"),
        (system_name, "the system's library search path"),
    ]


def load_first(places: List[Tuple[str, str]], loader: Callable[[str], ctypes.CDLL] = ctypes.CDLL) -> ctypes.CDLL:
    """Loads the first of ``places`` that loads; raises LibraryNotFound naming every place and its error."""
    tried: List[Tuple[str, str]] = []
    for where, origin in places:
        looks_like_path = os.sep in where or (os.altsep is not None and os.altsep in where)
        if looks_like_path and not os.path.exists(where):
            tried.append((f"{where} ({origin})", "no such file"))
            continue
        try:
            return loader(where)
        except OSError as error:
            tried.append((f"{where} ({origin})", str(error) or error.__class__.__name__))
    raise LibraryNotFound(tried)


def _declare(lib: ctypes.CDLL) -> None:
    """Gives the thirteen functions their C prototypes (a missing one raises AttributeError)."""
    u32, i32, u8, u64 = ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint8, ctypes.c_uint64
    prototypes = {
        "j1939_create_channel": (r.J1939CreateResult, [i32, u8, i32]),
        "j1939_destroy_channel": (i32, [u32]),
        "j1939_open_channel": (i32, [u32]),
        "j1939_close_channel": (i32, [u32]),
        "j1939_register_callbacks": (
            i32,
            [u32, ctypes.c_void_p, r.RxCallback, r.TxCallback, r.AddressCallback],
        ),
        "j1939_read": (r.J1939ReadResult, [u32, ctypes.c_void_p, u32, i32]),
        "j1939_write": (i32, [u32, r.J1939Message]),
        "j1939_claim_address": (i32, [u32, u8, u64]),
        "j1939_remove_address_claim": (i32, [u32, u8]),
        "j1939_configure_shared_address_table": (i32, []),
        "j1939_get_channel_option": (r.J1939OptionResult, [u32, u32]),
        "j1939_set_channel_option": (i32, [u32, u32, u32]),
        "j1939_start_log": (i32, []),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    # The extension, absent from libraries older than it: Channel.claimed_address says so when called.
    extension = getattr(lib, "j1939_get_claimed_address", None)
    if extension is not None:
        extension.restype = r.J1939AddressResult
        extension.argtypes = [u32, u64]


_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The nembra library, loaded and declared on first use."""
    global _loaded
    with _lock:
        if _loaded is None:
            places = candidates(
                LIBRARY_VARIABLE,
                library_file_name(),
                system_library("nembra"),
                os.environ,
                PACKAGE_DIR,
            )
            lib = load_first(places)
            try:
                _declare(lib)
            except AttributeError as missing:
                raise LibraryNotFound([(getattr(lib, "_name", "?"), f"not a nembra library: {missing}")]) from None
            _loaded = lib
        return _loaded
