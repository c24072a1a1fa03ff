"""Programs for child processes of the multi-process tests; they talk to the test over a pipe."""

from __future__ import annotations

from multiprocessing.connection import Connection

import nembra
from helpers import WAIT, name

REPLY_PGN = 0xEF00


def echo_peer(pipe: Connection, can_channel: int, address: int, identity: int, count: int) -> None:
    """Claims ``address``, then answers each of ``count`` messages from others with a message of the same
    data to its sender, reporting to the test what it received and sent."""
    with nembra.Channel(can_channel) as channel:
        channel.claim(address, name(identity)).result(WAIT)
        pipe.send(("claimed", address))
        answered = 0
        while answered < count:
            message = channel.receive(timeout=WAIT)
            if message.source == address or message.pgn == 0xEE00:
                continue  # its own messages coming back, and address claims
            pipe.send(("received", message.pgn, message.source, message.destination, message.data))
            sent = channel.send(REPLY_PGN, message.data, destination=message.source, wait=True, timeout=WAIT)
            pipe.send(("answered", len(sent.data)))
            answered += 1


def shared_table_sender(pipe: Connection, table: str, identity: int) -> None:
    """On CAN channel 0 with the shared address table: claims 0x90, then on each "send" from the test sends
    a connection-mode message from it to an absent node and reports the outcome; "close" closes the
    channels and ends."""
    nembra.use_shared_address_table(table)
    # Without bit rate: the other process holds the right to set the bus parameters.
    with nembra.Channel(0, 0, tp_t3_ms=20_000) as channel, nembra.Channel(1, 0):
        channel.claim(0x90, name(identity)).result(WAIT)
        pipe.send("claimed")
        while pipe.recv() == "send":
            try:
                channel.send(REPLY_PGN, bytes(100), destination=0x55)
                pipe.send("accepted")
            except nembra.NembraError as error:
                pipe.send(type(error).__name__)
    pipe.send("closed")
