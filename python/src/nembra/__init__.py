"""nembra for Python: SAE J1939 over CAN through the nembra library.

A :class:`Channel` is a J1939 channel on one CAN channel: claim addresses with :class:`Name`\\ s, send
messages of 0 to 1785 bytes, receive :class:`Message`\\ s by :meth:`Channel.receive`, iteration,
``async for`` or callbacks. Failures raise :class:`NembraError` subclasses carrying the library's result
code. The package loads the C library (``libnembra.so``, ``nembra.dll``) on first use: from the path in
``NEMBRA_LIBRARY``, else beside this package, else from the system's library path.

``nembra.can_interface`` offers the virtual CAN bus to python-can as ``interface="nembra-virtual"``.
"""

from __future__ import annotations

import os
import re
from typing import Optional

from . import _library
from .channel import Channel
from .errors import (
    AddressLost,
    BufferTooSmall,
    Busy,
    ChannelNotOpen,
    InvalidArgument,
    LibraryNotFound,
    NembraError,
    OperationFailed,
    ReceiveError,
    Timeout,
    TransmitFailed,
    check,
    error_for_code,
)
from .message import GLOBAL_ADDRESS, MAX_LENGTH, NULL_ADDRESS, Message
from .name import Name
from .options import Option
from .outcome import Outcome

__version__ = "0.1.0"

__all__ = [
    "Channel",
    "Message",
    "Name",
    "Option",
    "Outcome",
    "GLOBAL_ADDRESS",
    "NULL_ADDRESS",
    "MAX_LENGTH",
    "NembraError",
    "OperationFailed",
    "TransmitFailed",
    "ChannelNotOpen",
    "InvalidArgument",
    "Timeout",
    "Busy",
    "AddressLost",
    "BufferTooSmall",
    "ReceiveError",
    "LibraryNotFound",
    "error_for_code",
    "use_shared_address_table",
    "start_log",
    "library_path",
]

SHARED_TABLE_VARIABLE = "NEMBRA_SHARED_TABLE"
_TABLE_NAME = re.compile(r"[A-Za-z0-9_.-]{1,200}")


def use_shared_address_table(name: Optional[str] = None) -> None:
    """Keeps this process's address claims in the table shared by the processes of this machine.

    Processes whose channels share a CAN channel then act on the bus as one set of nodes (the lowest NAME
    among the holders of an address claims and answers for it; another process's multi-frame transfer of
    the same kind from an address raises :class:`Busy`). ``name`` chooses the table (letters, digits, ``_``,
    ``-``, ``.``; at most 200 characters; it is put in the environment as ``NEMBRA_SHARED_TABLE``, so child
    processes use it too); None keeps the environment's choice or the default table.

    Allowed once, before the first :class:`Channel` of the process: :class:`OperationFailed` otherwise, or
    when the table cannot be attached.
    """
    if name is not None:
        if not _TABLE_NAME.fullmatch(name):
            raise InvalidArgument(f"table name {name!r}: 1 to 200 of letters, digits, '_', '-', '.'")
        os.environ[SHARED_TABLE_VARIABLE] = name
    check(_library.library().j1939_configure_shared_address_table(), "switching to the shared address table")


def start_log() -> None:
    """Starts the library's log: lines of level info and above go to standard output and are appended to
    "nembra.log" in the current directory. :class:`OperationFailed` when the file cannot be opened or the
    log was started before."""
    check(_library.library().j1939_start_log(), "starting the log")


def library_path() -> str:
    """The path or name of the nembra library in use (it is loaded when it was not yet)."""
    return str(_library.library()._name)
