"""Identifiers of the channel options, and what each means."""

from __future__ import annotations

import enum
from typing import Dict

__all__ = ["Option", "OPTION_HELP"]


class Option(enum.IntEnum):
    """Channel options, read and written with ``Channel.get_option``/``set_option`` or the properties of
    the same names in lower case (``channel.tp_t1_ms``); ``OPTION_HELP`` says what each means."""

    TX_ECHO = 0
    TP_PASSTHROUGH = 1
    TP_INTERPACKET_MS = 2
    TP_MAX_PACKETS_RTS = 3
    TP_MAX_PACKETS_CTS = 4
    TP_T1_MS = 5
    TP_T2_MS = 6
    TP_T3_MS = 7
    TP_T4_MS = 8
    MAX_MESSAGE_SIZE = 11
    ACCEPT_COMMANDED_ADDRESS = 12
    SELF_CONFIGURING_ADDRESS = 13


OPTION_HELP: Dict[Option, str] = {
    Option.TX_ECHO: "True (default): deliver also the frames that other users of the same CAN channel sent, this "
    "channel's own included. The library cannot read it back: reading gives the value last set here.",
    Option.TP_PASSTHROUGH: "False (default): reassemble transport-protocol transfers; True: deliver their TP.CM "
    "and TP.DT frames as they are, and refuse to send more than 8 bytes. Set only when the channel is made.",
    Option.TP_INTERPACKET_MS: "Milliseconds between the packets of a broadcast transfer, 0 to 200, default 50.",
    Option.TP_MAX_PACKETS_RTS: "Most packets per clear-to-send offered when sending, 1 to 255, default 255.",
    Option.TP_MAX_PACKETS_CTS: "Most packets asked for in one clear-to-send when receiving, 1 to 255, default 255.",
    Option.TP_T1_MS: "Transport-protocol timeout T1 in milliseconds, 0 to 20000, default 750.",
    Option.TP_T2_MS: "Transport-protocol timeout T2 in milliseconds, 0 to 20000, default 1250.",
    Option.TP_T3_MS: "Transport-protocol timeout T3 in milliseconds, 0 to 20000, default 1250.",
    Option.TP_T4_MS: "Transport-protocol timeout T4 in milliseconds, 0 to 20000, default 1050.",
    Option.MAX_MESSAGE_SIZE: "Largest message sent and received, 1785 (default) to 117440505 bytes. Longer than "
    "1785 bytes, a message goes to one destination by the extended transport protocol; a larger announcement "
    "is refused with an Abort.",
    Option.ACCEPT_COMMANDED_ADDRESS: "False (default): ignore Commanded Address messages; True: a command naming "
    "one of this channel's NAMEs moves its claim to the commanded address.",
    Option.SELF_CONFIGURING_ADDRESS: "False (default): a NAME that loses its address stays without one; True: a "
    "NAME with its arbitrary-address-capable bit set claims a free address in 128 to 247 instead.",
}
