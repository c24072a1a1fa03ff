"""A channel in one process: claims and their contention, callbacks, options, closing, and the errors."""

from __future__ import annotations

import array
import os
import queue
import subprocess
import sys
import threading
from pathlib import Path
from typing import Callable, Iterator, Tuple

import pytest
from conftest import wait_until
from helpers import WAIT, name, next_message

import nembra
from nembra import Channel
from nembra.can_interface import NembraVirtualBus

ADDRESS_CLAIMED = 0xEE00
PROPRIETARY_A = 0xEF00
COMMANDED_ADDRESS = 0xFED8


@pytest.fixture
def pair() -> Iterator[Tuple[Channel, Channel]]:
    """Channels on CAN channels 0 and 1 of one virtual bus, neither with an address yet."""
    with Channel(0) as first, Channel(1) as second:
        yield first, second


@pytest.mark.parametrize("later_loses", [True, False], ids=["contender-loses", "holder-loses"])
def test_a_contention_goes_to_the_lower_name(later_loses: bool) -> None:
    """Whichever claims first, the lower NAME keeps the address and the other learns it lost it."""
    with Channel(0) as low, Channel(1) as high:
        if later_loses:
            assert low.claim(0x80, name(1)).result(WAIT) == 0x80
            with pytest.raises(nembra.AddressLost) as raised:
                high.claim(0x80, name(2)).result(WAIT)
        else:
            assert high.claim(0x80, name(2)).result(WAIT) == 0x80
            assert low.claim(0x80, name(1)).result(WAIT) == 0x80
            # Lost after it was claimed: nothing waits for the claim, so receive reports it.
            with pytest.raises(nembra.AddressLost) as raised:
                while True:
                    high.receive(timeout=WAIT)
        assert (raised.value.address, raised.value.code) == (0x80, -7)
        assert low.addresses == {0x80} and high.addresses == set()
        if not later_loses:
            # The holder that lost said so on the bus: Cannot Claim, from the null address, with its NAME.
            cannot_claim = next_message(low, ADDRESS_CLAIMED, source=nembra.NULL_ADDRESS)
            assert nembra.Name.from_bytes(cannot_claim.data) == name(2)


def test_callbacks_run_in_order_on_the_channels_python_thread() -> None:
    events: "queue.Queue[tuple]" = queue.Queue()
    raised_once = []

    def on_message(message: nembra.Message) -> None:
        events.put(("message", message, threading.current_thread().name))
        if not raised_once:
            raised_once.append(True)
            raise RuntimeError("a failing callback must not stop the next ones")

    def on_transmit(message: nembra.Message, sent: bool) -> None:
        events.put(("transmit", (message, sent), threading.current_thread().name))

    def on_address(address: int, claimed: bool) -> None:
        events.put(("address", (address, claimed), threading.current_thread().name))

    def next_event(kind: str) -> object:
        while True:
            got, value, thread = events.get(timeout=WAIT)
            assert thread == f"nembra-channel-{channel.handle}-events"
            if got == kind:
                return value

    with Channel(0, on_message=on_message, on_transmit=on_transmit, on_address=on_address) as channel, Channel(
        1
    ) as peer:
        assert peer.claim(0x81, name(1)).result(WAIT) == 0x81
        channel.claim(0x80, name(3))
        assert next_event("address") == (0x80, True)
        channel.claim(0x81, name(2))  # the peer's lower NAME holds it
        assert next_event("address") == (0x81, False)

        data = bytes(range(20))
        channel.send(0xFF12, data, source=0x80)
        sent, ok = next_event("transmit")
        assert ok and (sent.pgn, sent.source, sent.data) == (0xFF12, 0x80, data) and sent.timestamp

        peer.send(PROPRIETARY_A, b"\x01\x02", destination=0x80)
        peer.send(PROPRIETARY_A, b"\x03\x04", destination=0x80)
        received = []
        while len(received) < 2:  # after the claims and the echoes of its own messages
            message = next_event("message")
            if message.pgn == PROPRIETARY_A and message.source == 0x81:
                received.append((message.destination, message.data))
        assert received == [(0x80, b"\x01\x02"), (0x80, b"\x03\x04")]
        with pytest.raises(nembra.ChannelNotOpen):
            channel.receive(timeout=0)  # its messages go to on_message


@pytest.mark.parametrize(
    "data",
    [bytearray(b"\x01\x02"), memoryview(b"\x00\x01\x02")[1:], array.array("B", [1, 2]), [1, 2]],
    ids=["bytearray", "memoryview", "array", "list"],
)
def test_send_takes_bytes_like_data(pair: Tuple[Channel, Channel], data: object) -> None:
    sender, peer = pair
    assert sender.send(0xFF12, data, source=0x80, wait=True, timeout=WAIT).data == b"\x01\x02"
    assert next_message(peer, 0xFF12).data == b"\x01\x02"


def test_a_failed_transfer_fails_its_outcome(pair: Tuple[Channel, Channel]) -> None:
    sender = pair[0]
    sender.tp_t3_ms = 100  # nobody answers the request to send at 0x55
    sender.claim(0x80, name(1)).result(WAIT)
    with pytest.raises(nembra.TransmitFailed) as raised:
        sender.send(PROPRIETARY_A, bytes(100), destination=0x55, wait=True, timeout=WAIT)
    assert raised.value.code == -1
    assert (raised.value.message.destination, raised.value.message.data) == (0x55, bytes(100))


def test_options_read_back_and_apply() -> None:
    with Channel(0, tp_passthrough=True, tp_interpacket_ms=10) as raw, Channel(1) as sender:
        assert (raw.tp_passthrough, raw.tp_interpacket_ms, raw.tp_t1_ms, raw.tp_max_packets_cts) == (True, 10, 750, 255)
        sender.tp_t4_ms = 2000
        assert sender.get_option(nembra.Option.TP_T4_MS) == 2000
        assert sender.tx_echo is True
        sender.tx_echo = False
        assert sender.tx_echo is False

        sender.claim(0x80, name(1)).result(WAIT)
        sender.send(0xFF12, bytes(range(20)))
        # Passed through, the broadcast arrives as its announcement and three data packets.
        announce = next_message(raw, 0xEC00, source=0x80)
        assert announce.data[0] == 32 and int.from_bytes(announce.data[1:3], "little") == 20
        packets = [next_message(raw, 0xEB00, source=0x80).data for _ in range(3)]
        assert b"".join(packet[1:] for packet in packets)[:20] == bytes(range(20))
        assert [packet[0] for packet in packets] == [1, 2, 3]


def test_a_message_beyond_1785_bytes_goes_by_the_extended_transport() -> None:
    data = bytes(i * 7 % 251 for i in range(5000))
    with Channel(0, max_message_size=10_000) as sender, Channel(1, max_message_size=10_000) as receiver:
        sender.claim(0x80, name(1)).result(WAIT)
        receiver.claim(0x81, name(2)).result(WAIT)
        sent = sender.send(PROPRIETARY_A, data, destination=0x81, wait=True, timeout=WAIT)
        assert (sent.destination, len(sent.data)) == (0x81, 5000)
        received = next_message(receiver, PROPRIETARY_A, source=0x80)
        assert received.data == data
        # A channel with the default limit refuses to send it.
        with Channel(2) as small:
            small.claim(0x82, name(3)).result(WAIT)
            with pytest.raises(nembra.InvalidArgument):
                small.send(PROPRIETARY_A, data, destination=0x81)


def test_a_commanded_address_moves_the_claim_and_the_default_source() -> None:
    with Channel(0, accept_commanded_address=True) as commanded, Channel(1) as tool:
        assert commanded.claim(0x80, name(1)).result(WAIT) == 0x80
        assert commanded.claimed_address(name(1)) == (0x80, True)
        tool.claim(0x81, name(2)).result(WAIT)
        tool.send(COMMANDED_ADDRESS, int(name(1)).to_bytes(8, "little") + bytes([0x90]), wait=True, timeout=WAIT)
        assert wait_until(lambda: commanded.claimed_address(name(1)) == (0x90, True), what="the claim at 0x90")
        assert commanded.addresses == {0x90}
        commanded.send(PROPRIETARY_A, b"\x01", destination=0x81)
        assert next_message(tool, PROPRIETARY_A).source == 0x90
        with pytest.raises(nembra.AddressLost):
            commanded.claimed_address(name(9))


def test_messages_not_taken_in_time_drop_the_oldest(pair: Tuple[Channel, Channel]) -> None:
    with Channel(2, receive_queue_size=3) as slow:
        sender = pair[0]
        for number in range(10):
            sender.send(0xFF12, bytes([number]), source=0x80)
        wait_until(lambda: slow.dropped == 7, what="seven messages dropped")
        assert [slow.receive(timeout=0).data for _ in range(3)] == [b"\x07", b"\x08", b"\x09"]


def test_close_from_a_callback_returns_and_ends_the_callbacks() -> None:
    closed = threading.Event()
    calls = []

    def on_message(message: nembra.Message) -> None:
        calls.append(message)
        channel.close()
        closed.set()

    with Channel(1) as peer:
        channel = Channel(0, on_message=on_message)
        events_thread = channel._events
        peer.send(0xFF12, b"\x01", source=0x81)
        peer.send(0xFF12, b"\x02", source=0x81)
        assert closed.wait(WAIT)
        events_thread.join(WAIT)
        assert not events_thread.is_alive() and channel.closed
        assert [m.data for m in calls] == [b"\x01"]


def test_close_wakes_a_blocked_receiver_and_ends_iteration(pair: Tuple[Channel, Channel]) -> None:
    channel, peer = pair
    received = []
    arrived = threading.Event()

    def read() -> None:
        for message in channel:
            received.append(message.data)
            arrived.set()

    reader = threading.Thread(target=read)
    reader.start()
    peer.send(0xFF12, b"\x07", source=0x81)
    assert arrived.wait(WAIT)
    channel.close()
    reader.join(WAIT)
    assert not reader.is_alive() and received == [b"\x07"]


def error_frame_on_the_bus(channel: Channel, peer: Channel) -> None:
    import can

    with NembraVirtualBus(channel=2) as bus:
        bus.send(can.Message(is_error_frame=True, is_extended_id=True))
        while True:
            channel.receive(timeout=WAIT)


def passthrough_channel_sends_multi_frame(channel: Channel, peer: Channel) -> None:
    with Channel(2, tp_passthrough=True) as raw:
        raw.send(0xFF12, bytes(9), source=1)


def closed_channel(channel: Channel, peer: Channel, action: Callable[[Channel], object]) -> None:
    channel.close()
    action(channel)


# Each cause and the exception it raises. `channel` is open on CAN channel 0 and has claimed no address;
# `peer` is open on CAN channel 1.
CAUSES = {
    "unsupported bit rate": (lambda channel, peer: Channel(2, 20_000), nembra.InvalidArgument),
    "no such CAN channel": (lambda channel, peer: Channel(99), nembra.OperationFailed),
    "priority above 7": (lambda channel, peer: channel.send(0xFF12, b"", priority=8, source=1), nembra.InvalidArgument),
    "more than 1785 bytes": (lambda channel, peer: channel.send(0xFF12, bytes(1786), source=1), nembra.InvalidArgument),
    "unknown option": (lambda channel, peer: channel.set_option(99, 0), nembra.InvalidArgument),
    "option out of range": (lambda channel, peer: setattr(channel, "tp_t1_ms", 20_001), nembra.InvalidArgument),
    "multi-frame without a claimed address": (
        lambda channel, peer: channel.send(PROPRIETARY_A, bytes(9), destination=0x81, source=0x80),
        nembra.ChannelNotOpen,
    ),
    "multi-frame with passthrough": (
        passthrough_channel_sends_multi_frame,
        nembra.InvalidArgument,
    ),
    "passthrough written while open": (
        lambda channel, peer: setattr(channel, "tp_passthrough", True),
        nembra.ChannelNotOpen,
    ),
    "send on a closed channel": (
        lambda c, p: closed_channel(c, p, lambda c: c.send(0xFF12, b"", source=1)),
        nembra.ChannelNotOpen,
    ),
    "claim on a closed channel": (lambda c, p: closed_channel(c, p, lambda c: c.claim(0x80, 1)), nembra.ChannelNotOpen),
    "receive on a closed channel": (lambda c, p: closed_channel(c, p, lambda c: c.receive()), nembra.ChannelNotOpen),
    "nothing received in time": (lambda channel, peer: channel.receive(timeout=0), nembra.Timeout),
    "withdrawing an address not claimed": (lambda channel, peer: channel.remove_claim(0x80), nembra.OperationFailed),
    "sharing the table after a channel was made": (
        lambda channel, peer: nembra.use_shared_address_table(),
        nembra.OperationFailed,
    ),
    "error frame on the bus": (error_frame_on_the_bus, nembra.ReceiveError),
}


@pytest.mark.parametrize("cause", CAUSES)
def test_each_error_is_raised_for_its_cause(pair: Tuple[Channel, Channel], cause: str) -> None:
    action, expected = CAUSES[cause]
    with pytest.raises(expected) as raised:
        action(*pair)
    assert raised.value.code == expected.code
    assert type(raised.value) is expected


def test_starting_the_log_twice_fails(tmp_path: Path) -> None:
    # In a child process: the log stays on for the rest of the process that starts it.
    code = (
        "import nembra\n"
        "nembra.start_log()\n"
        "try:\n"
        "    nembra.start_log()\n"
        "except nembra.OperationFailed as error:\n"
        "    print('refused', error.code)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, env=dict(os.environ), capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert "refused -1" in result.stdout
    assert "Logging started" in (tmp_path / "nembra.log").read_text()
