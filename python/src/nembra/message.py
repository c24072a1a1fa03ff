"""A J1939 message as received or sent."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

__all__ = ["Message", "GLOBAL_ADDRESS", "NULL_ADDRESS", "MAX_LENGTH"]

GLOBAL_ADDRESS = 0xFF  #: destination of a broadcast
NULL_ADDRESS = 0xFE  #: source of a node that could not claim an address
MAX_LENGTH = 1785  #: most bytes in one message (the transport protocol's limit)


@dataclass(frozen=True)
class Message:
    """A J1939 message.

    ``pgn`` is the parameter group number (18 bits). For PDU1 groups (PDU format, bits 8 to 15 of the
    PGN, below 240) ``destination`` is the address the message went to, 255 for all; for PDU2 groups it is
    255. ``timestamp`` is the CAN driver's receive (or, for a sent message, transmit) time in seconds on
    the driver's own clock (microseconds widened from 32 bits, so it wraps after about 71.6 minutes), or
    None when the driver gave none. A message reassembled from a multi-frame transfer has priority 0 and
    the time of its last packet. ``is_error`` marks a receive error handed to ``on_message`` (an error
    frame on the bus or a failed multi-frame reception): it has the identifier and the time, no data.
    """

    pgn: int
    priority: int = 6
    source: int = NULL_ADDRESS
    destination: int = GLOBAL_ADDRESS
    data: bytes = b""
    timestamp: Optional[float] = None
    is_error: bool = False

    @property
    def pdu_format(self) -> int:
        """Bits 8 to 15 of the PGN."""
        return (self.pgn >> 8) & 0xFF

    def __len__(self) -> int:
        return len(self.data)

    def __str__(self) -> str:
        head = f"PGN 0x{self.pgn:05X} P{self.priority} 0x{self.source:02X} -> 0x{self.destination:02X}"
        if self.is_error:
            return head + " receive error"
        shown = " ".join(f"{byte:02X}" for byte in self.data[:16])
        return f"{head} [{len(self.data)}] {shown}{' ...' if len(self.data) > 16 else ''}"
