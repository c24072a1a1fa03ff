"""Identifiers of the channel options."""

from __future__ import annotations

import enum

__all__ = ["Option"]


class Option(enum.IntEnum):
    """Channel options, read and written with ``Channel.get_option``/``set_option`` or the properties of
    the same names in lower case."""

    #: 0 or 1, default 1: deliver also frames that other handles on the same CAN channel sent, this
    #: channel's own included. Write only.
    TX_ECHO = 0
    #: 0 or 1, default 0: deliver transport-protocol frames as they are instead of reassembling them;
    #: messages of more than 8 bytes cannot be sent then. Written only before the channel opens.
    TP_PASSTHROUGH = 1
    #: Milliseconds between the packets of a broadcast transfer, 0 to 200, default 50.
    TP_INTERPACKET_MS = 2
    #: Most packets per clear-to-send offered when sending, 1 to 255, default 255.
    TP_MAX_PACKETS_RTS = 3
    #: Most packets asked for in one clear-to-send when receiving, 1 to 255, default 255.
    TP_MAX_PACKETS_CTS = 4
    #: Transport-protocol timeouts T1 to T4 in milliseconds, 0 to 20000; defaults 750, 1250, 1250, 1050.
    TP_T1_MS = 5
    TP_T2_MS = 6
    TP_T3_MS = 7
    TP_T4_MS = 8
