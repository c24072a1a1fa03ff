"""The CAN driver library (the virtual CAN bus, or a driver with the same functions) through ctypes.

Looked for, in this order: the path in ``NEMBRA_DRIVER_LIBRARY`` (when set, nothing else is tried); beside
the nembra library named by ``NEMBRA_LIBRARY``; beside this package; the system's library search path.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import List, Optional, Tuple

from . import _library

__all__ = [
    "DRIVER_VARIABLE",
    "driver_file_name",
    "driver",
    "error_text",
    "OPEN_ACCEPT_VIRTUAL",
    "OPEN_REQUIRE_INIT_ACCESS",
    "OPEN_NO_INIT_ACCESS",
    "IOCTL_SET_TIMER_SCALE",
    "IOCTL_SET_LOCAL_TXECHO",
    "IOCTL_SET_TXACK",
    "MSG_STD",
    "MSG_EXT",
    "MSG_ERROR_FRAME",
    "MSG_TXACK",
    "MSG_LOCAL_TXECHO",
    "OK",
    "ERR_NOMSG",
    "ERR_TXBUFOFL",
    "INFINITE_TIMEOUT",
    "BITRATE_CODES",
]

DRIVER_VARIABLE = "NEMBRA_DRIVER_LIBRARY"

OPEN_ACCEPT_VIRTUAL = 0x20
OPEN_REQUIRE_INIT_ACCESS = 0x80
OPEN_NO_INIT_ACCESS = 0x140
IOCTL_SET_TIMER_SCALE = 6  # microseconds per timer tick
IOCTL_SET_LOCAL_TXECHO = 32  # frames sent on other handles of the channel come to this one too
IOCTL_SET_TXACK = 46  # this handle's own frames come back to it once sent
MSG_STD = 0x2
MSG_EXT = 0x4
MSG_ERROR_FRAME = 0x20
MSG_TXACK = 0x40
MSG_LOCAL_TXECHO = 0x10000000
OK = 0
ERR_NOMSG = -2
ERR_TXBUFOFL = -13
INFINITE_TIMEOUT = 0xFFFFFFFF

# Bit rates and the driver's predefined codes for them.
BITRATE_CODES = {
    1_000_000: -1,
    500_000: -2,
    250_000: -3,
    125_000: -4,
    100_000: -5,
    62_500: -6,
    50_000: -7,
    83_333: -8,
    10_000: -9,
}


def driver_file_name(platform: str = sys.platform) -> str:
    """``libtrelix.so`` on Linux, ``trelix32.dll`` on Windows (the name is the same for 64-bit builds)."""
    if platform.startswith("win") or platform == "cygwin":
        return "trelix32.dll"
    return _library.library_file_name("trelix", platform)


def _places() -> List[Tuple[str, str]]:
    chosen = os.environ.get(DRIVER_VARIABLE)
    if chosen:
        return [(chosen, f"from {DRIVER_VARIABLE}")]
    name = driver_file_name()
    places = []
    nembra = os.environ.get(_library.LIBRARY_VARIABLE)
    if nembra:
        places.append((str(Path(nembra).resolve().parent / name), f"beside {_library.LIBRARY_VARIABLE}"))
    places.append((str(_library.PACKAGE_DIR / name), "beside the package"))
    places.append(
        (_library.system_library("trelix") if name.startswith("lib") else name, "the system's library search path")
    )
    return places


def _declare(lib: ctypes.CDLL) -> None:
    i32, u32, p_i32, p_u32 = (
        ctypes.c_int32,
        ctypes.c_uint32,
        ctypes.POINTER(ctypes.c_int32),
        ctypes.POINTER(ctypes.c_uint32),
    )
    prototypes = {
        "canInitializeLibrary": (None, []),
        "canGetErrorText": (i32, [i32, ctypes.c_char_p, u32]),
        "canGetNumberOfChannels": (i32, [p_i32]),
        "canOpenChannel": (i32, [i32, i32]),
        "canClose": (i32, [i32]),
        "canIoCtl": (i32, [i32, u32, ctypes.c_void_p, u32]),
        "canSetBusParams": (i32, [i32, i32, u32, u32, u32, u32, u32]),
        "canBusOn": (i32, [i32]),
        "canBusOff": (i32, [i32]),
        "canWrite": (i32, [i32, i32, ctypes.c_void_p, u32, u32]),
        "canWriteSync": (i32, [i32, u32]),
        "canReadWait": (i32, [i32, p_i32, ctypes.c_void_p, p_u32, p_u32, p_u32, u32]),
        "vxReadTimer": (i32, [i32, p_u32]),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None


def driver() -> ctypes.CDLL:
    """The CAN driver library, loaded, declared and initialised on first use."""
    global _loaded
    with _lock:
        if _loaded is None:
            lib = _library.load_first(_places())
            _declare(lib)
            lib.canInitializeLibrary()
            _loaded = lib
        return _loaded


def error_text(lib: ctypes.CDLL, status: int) -> str:
    """The driver's text for a status, with the status."""
    buffer = ctypes.create_string_buffer(128)
    if lib.canGetErrorText(status, buffer, len(buffer)) == OK and buffer.value:
        return f"{buffer.value.decode(errors='replace')} ({status})"
    return f"driver status {status}"
