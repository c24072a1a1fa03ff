"""Small helpers shared by the tests and their child processes."""

from __future__ import annotations

from typing import Optional

import nembra

WAIT = 20.0


def name(identity: int, **fields: int) -> nembra.Name:
    """A NAME that differs from others by its identity number (lower identity, lower NAME)."""
    return nembra.Name(identity_number=identity, manufacturer_code=0x123, **fields)


def next_message(
    channel: nembra.Channel,
    pgn: Optional[int] = None,
    source: Optional[int] = None,
    timeout: float = WAIT,
) -> nembra.Message:
    """The next message of ``pgn`` from ``source`` (None: any), skipping others, within ``timeout``."""
    import time

    deadline = time.monotonic() + timeout
    while True:
        message = channel.receive(timeout=max(deadline - time.monotonic(), 0))
        if (pgn is None or message.pgn == pgn) and (source is None or message.source == source):
            return message
