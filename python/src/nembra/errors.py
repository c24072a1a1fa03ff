"""Exceptions for the nembra library's result codes.

Every failure the C library reports becomes an exception of the class for its result code, all derived
from :class:`NembraError`, whose ``code`` attribute holds the code. :class:`LibraryNotFound` is raised
when the C library itself cannot be loaded.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Dict, List, Optional, Tuple, Type

if TYPE_CHECKING:
    from .message import Message

__all__ = [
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
    "check",
]


class NembraError(Exception):
    """A failure reported by the nembra library; ``code`` is its result code (a negative number)."""

    code: int = -1

    def __init__(self, text: str = "", *, code: Optional[int] = None) -> None:
        super().__init__(text or self.__class__.__doc__ or "")
        if code is not None:
            self.code = code


class OperationFailed(NembraError):
    """The operation failed in the channel engine, the CAN driver or the logger (code -1; details are in
    the library's log, see :func:`nembra.start_log`)."""

    code = -1


class TransmitFailed(OperationFailed):
    """A message was not sent: its transfer was aborted by either side, timed out, or a frame of it could
    not be written (code -1). ``message`` is the message that failed."""

    def __init__(self, text: str = "", *, message: Optional["Message"] = None) -> None:
        super().__init__(text)
        self.message = message


class ChannelNotOpen(NembraError):
    """No such channel, or the channel is in the wrong state for the call (code -2): it was closed, a
    multi-frame message was sent before an address was claimed, an option that is written only before
    opening was written, or received messages go to the ``on_message`` callback."""

    code = -2


class InvalidArgument(NembraError, ValueError):
    """An argument was refused (code -3): an unsupported bit rate, a priority above 7, more than 1785
    bytes, an unknown option or a value out of its range, or a message the channel refuses."""

    code = -3


class Timeout(NembraError, TimeoutError):
    """Nothing arrived within the timeout (code -5)."""

    code = -5


class Busy(NembraError):
    """Another client is sending a multi-frame message of the same kind from the same source address
    (code -6)."""

    code = -6


class AddressLost(NembraError):
    """An address could not be claimed, or was lost to a node with a lower NAME (code -7). ``address`` is
    the address."""

    code = -7

    def __init__(self, text: str = "", *, address: Optional[int] = None) -> None:
        if not text and address is not None:
            text = f"address 0x{address:02X} could not be claimed"
        super().__init__(text)
        self.address = address


class BufferTooSmall(NembraError):
    """A received message was longer than the buffer given for it (code -8). This package always receives
    whole messages, so it only arises from the C interface itself."""

    code = -8


class ReceiveError(NembraError):
    """A receive error was reported (code -9): an error frame on the bus, or a failed multi-frame
    reception. ``message`` holds the identifier and the time, without data."""

    code = -9

    def __init__(self, text: str = "", *, message: Optional["Message"] = None) -> None:
        if not text and message is not None:
            text = f"receive error (PGN 0x{message.pgn:05X} from 0x{message.source:02X})"
        super().__init__(text)
        self.message = message


class LibraryNotFound(OSError):
    """The nembra C library could not be loaded. ``tried`` lists each place tried, as (path or name, why
    it did not work)."""

    def __init__(self, tried: List[Tuple[str, str]]) -> None:
        lines = "".join(f"\n  {where}: {why}" for where, why in tried)
        super().__init__(
            "cannot load the nembra library; set NEMBRA_LIBRARY to its path, put it beside the nembra "
            f"package, or install it on the system's library path. Tried:{lines}"
        )
        self.tried = list(tried)


_CLASSES: Tuple[Type[NembraError], ...] = (
    OperationFailed,
    ChannelNotOpen,
    InvalidArgument,
    Timeout,
    Busy,
    AddressLost,
    BufferTooSmall,
    ReceiveError,
)
_BY_CODE: Dict[int, Type[NembraError]] = {cls.code: cls for cls in _CLASSES}

_MEANING: Dict[int, str] = {
    -1: "failed (the library's log tells why)",
    -2: "no such channel, or the channel is in the wrong state",
    -3: "invalid argument",
    -5: "nothing arrived in time",
    -6: "another client sends from the same source address",
    -7: "the address could not be claimed",
    -8: "the message is longer than the buffer",
    -9: "receive error",
}


def error_for_code(code: int, text: str = "") -> NembraError:
    """The exception for a result code of the library (an unknown code gives a plain NembraError)."""
    cls = _BY_CODE.get(code)
    if cls is None:
        return NembraError(text or f"nembra result code {code}", code=code)
    return cls(text)


def check(status: int, what: str) -> None:
    """Raises the exception for ``status``, its text naming ``what`` was done, unless ``status`` is 0."""
    if status != 0:
        raise error_for_code(status, f"{what}: {_MEANING.get(status, 'unknown result')} (code {status})")
