"""The C records and callback types of the nembra library, laid out as the C compiler lays them out.

ctypes gives every field its natural alignment, as the C header requires, so these Structures have the
same size and field offsets as the C records on every platform (``j1939_read_result`` is 24 bytes on
32-bit x86 and 32 bytes where 64-bit integers are 8-aligned).
"""

from __future__ import annotations

import ctypes

__all__ = [
    "J1939AddressResult",
    "J1939Id",
    "J1939Message",
    "J1939ReadResult",
    "J1939CreateResult",
    "J1939OptionResult",
    "RxCallback",
    "TxCallback",
    "AddressCallback",
]


class J1939Id(ctypes.Structure):
    """``j1939_id``: PGN, priority, source and destination of a message (8 bytes)."""

    _fields_ = [
        ("pgn", ctypes.c_uint32),
        ("priority", ctypes.c_uint8),
        ("source", ctypes.c_uint8),
        ("destination", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8),
    ]


class J1939Message(ctypes.Structure):
    """``j1939_message``: a message handed to ``j1939_write``."""

    _fields_ = [
        ("id", J1939Id),
        ("data", ctypes.c_void_p),
        ("length", ctypes.c_uint32),
        ("tx_tag", ctypes.c_uint32),
    ]


class J1939ReadResult(ctypes.Structure):
    """``j1939_read_result``: what ``j1939_read`` returns."""

    _fields_ = [
        ("status", ctypes.c_int32),
        ("id", J1939Id),
        ("timestamp", ctypes.c_uint64),
        ("length", ctypes.c_uint32),
    ]


class J1939CreateResult(ctypes.Structure):
    """``j1939_create_result``: status and handle of a new channel."""

    _fields_ = [("status", ctypes.c_int32), ("handle", ctypes.c_uint32)]


class J1939OptionResult(ctypes.Structure):
    """``j1939_option_result``: status and value of a channel option."""

    _fields_ = [("status", ctypes.c_int32), ("value", ctypes.c_uint32)]


class J1939AddressResult(ctypes.Structure):
    """``j1939_address_result``: where the claim of a NAME stands."""

    _fields_ = [
        ("status", ctypes.c_int32),
        ("address", ctypes.c_uint8),
        ("claimed", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8 * 2),
    ]


# The library calls these with the C calling convention on its notifier thread.
RxCallback = ctypes.CFUNCTYPE(
    None,
    ctypes.c_uint32,  # handle
    ctypes.c_void_p,  # context
    J1939Id,  # id, by value
    ctypes.c_uint64,  # timestamp
    ctypes.POINTER(ctypes.c_uint8),  # data, valid during the call
    ctypes.c_uint32,  # length
    ctypes.c_uint32,  # error
)
TxCallback = ctypes.CFUNCTYPE(
    None,
    ctypes.c_uint32,  # handle
    ctypes.c_void_p,  # context
    ctypes.c_uint32,  # tx tag
    J1939Id,  # id, by value
    ctypes.c_uint64,  # timestamp
    ctypes.c_uint32,  # error
)
AddressCallback = ctypes.CFUNCTYPE(
    None,
    ctypes.c_uint32,  # handle
    ctypes.c_void_p,  # context
    ctypes.c_uint8,  # address
    ctypes.c_uint8,  # claimed
)
