"""The virtual bus as a python-can interface, next to nembra's channels on the same bus."""

from __future__ import annotations

import os
import queue
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import can
import pytest
from conftest import wait_until
from helpers import WAIT, name, next_message

from nembra import Channel
from nembra.can_interface import NembraVirtualBus

TP_CM = 0xEC00
TP_DT = 0xEB00


def j1939_id(pgn: int, source: int, destination: int = 0xFF, priority: int = 6) -> int:
    """The 29-bit identifier of a J1939 frame (PDU1 groups take the destination in bits 8-15)."""
    if (pgn >> 8) & 0xFF < 240:
        pgn = (pgn & 0x3FF00) | destination
    return (priority << 26) | (pgn << 8) | source


def recv_matching(bus: can.BusABC, arbitration_id: int) -> can.Message:
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        frame = bus.recv(timeout=max(deadline - time.monotonic(), 0))
        if frame is not None and frame.arbitration_id == arbitration_id:
            return frame
    pytest.fail(f"no frame 0x{arbitration_id:08X} within {WAIT} s")


def test_the_entry_point_opens_the_virtual_bus() -> None:
    with can.Bus(interface="nembra-virtual", channel="3") as bus:
        assert isinstance(bus, NembraVirtualBus) and bus.channel == 3
    assert {"interface": "nembra-virtual", "channel": 7} in can.detect_available_configs("nembra-virtual")


def test_python_can_receives_nembra_frames_with_times_and_extended_ids() -> None:
    with can.Bus(interface="nembra-virtual", channel=2) as bus, can.Bus(
        interface="nembra-virtual", channel=3
    ) as other, Channel(0) as channel:
        before = time.time()
        channel.claim(0x80, name(1)).result(WAIT)
        channel.send(0xFF12, b"\x01\x02\x03", priority=3, wait=True, timeout=WAIT)
        claim = recv_matching(bus, j1939_id(0xEE00, 0x80))
        frame = recv_matching(bus, j1939_id(0xFF12, 0x80, priority=3))
        after = time.time()
        assert claim.is_extended_id and claim.is_rx and bytes(claim.data) == name(1).to_bytes()
        assert frame.is_extended_id and bytes(frame.data) == b"\x01\x02\x03" and frame.dlc == 3
        # Seconds since the epoch, in the order the bus carried the frames.
        assert before - 1 <= claim.timestamp <= frame.timestamp <= after + 1

        other.send(can.Message(is_error_frame=True, is_extended_id=True))
        error = bus.recv(timeout=WAIT)
        assert error is not None and error.is_error_frame


def test_nembra_receives_python_can_frames() -> None:
    with can.Bus(interface="nembra-virtual", channel=2, receive_own_messages=True) as bus, Channel(0) as channel:
        bus.send(can.Message(arbitration_id=0x123, data=b"\x09", is_extended_id=False))  # no J1939 frame
        bus.send(can.Message(arbitration_id=j1939_id(0xEF00, 0x81, 0x80, priority=5), data=b"\xaa\xbb"))
        message = channel.receive(timeout=WAIT)
        assert (message.pgn, message.priority, message.source, message.destination, message.data) == (
            0xEF00,
            5,
            0x81,
            0x80,
            b"\xaa\xbb",
        )
        # With receive_own_messages, the bus's own frames come back marked as sent.
        own = recv_matching(bus, 0x123)
        assert not own.is_rx and not own.is_extended_id and bytes(own.data) == b"\x09"


def test_shutdown_wakes_a_thread_waiting_in_recv() -> None:
    bus = can.Bus(interface="nembra-virtual", channel=2)
    outcome: "queue.Queue[BaseException]" = queue.Queue()

    def wait_forever() -> None:
        try:
            bus.recv(timeout=None)
        except can.CanOperationError as error:
            outcome.put(error)

    waiter = threading.Thread(target=wait_forever)
    waiter.start()
    wait_until(lambda: bus._calls == 1, what="the reader to wait in the driver")
    bus.shutdown()
    waiter.join(WAIT)
    assert not waiter.is_alive() and isinstance(outcome.get_nowait(), can.CanOperationError)


def test_python_cans_logger_records_nembras_traffic(tmp_path: Path) -> None:
    log = tmp_path / "bus.log"
    # python3 -m can.logger, with Ctrl-C (SIGINT) restored: a test run started in the background of a shell
    # passes SIGINT on as ignored, and the logger ends only on it.
    run_logger = (
        "import runpy, signal; signal.signal(signal.SIGINT, signal.default_int_handler); "
        "runpy.run_module('can.logger', run_name='__main__', alter_sys=True)"
    )
    logger = subprocess.Popen(
        [sys.executable, "-c", run_logger, "-i", "nembra-virtual", "-c", "0", "-f", str(log)],
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    killer = threading.Timer(WAIT * 3, logger.kill)  # a hung logger must not hang the test run
    killer.start()
    try:
        assert "Connected to NembraVirtualBus" in logger.stdout.readline()
        # The logger shares CAN channel 0 with the sender, as a second program on one interface would.
        data = bytes(range(20))
        with Channel(0) as sender, Channel(1) as receiver:
            sender.claim(0x80, name(1)).result(WAIT)
            receiver.claim(0x81, name(2)).result(WAIT)
            sender.send(0xFF12, data, wait=True, timeout=WAIT)
            sender.send(0xEF00, bytes(100), destination=0x81, wait=True, timeout=WAIT)
        logger.send_signal(signal.SIGINT)
        assert logger.wait(WAIT) == 0
    finally:
        killer.cancel()
        if logger.poll() is None:
            logger.kill()
        logger.stdout.close()

    frames = list(can.LogReader(str(log)))
    ids = [frame.arbitration_id for frame in frames]
    assert all(frame.is_extended_id for frame in frames)
    assert [frame.timestamp for frame in frames] == sorted(frame.timestamp for frame in frames)
    assert j1939_id(0xEE00, 0x80) in ids and j1939_id(0xEE00, 0x81) in ids
    # The broadcast: its announcement (20 bytes in 3 packets of PGN 0xFF12) and the packets.
    announce = next(f for f in frames if f.arbitration_id == j1939_id(TP_CM, 0x80, priority=7))
    assert bytes(announce.data) == bytes([32, 20, 0, 3, 0xFF, 0x12, 0xFF, 0x00])
    packets = [bytes(f.data) for f in frames if f.arbitration_id == j1939_id(TP_DT, 0x80, priority=7)]
    assert b"".join(packet[1:] for packet in packets[:3])[:20] == data
    # The connection-mode transfer: request to send from the sender, clear to send and the end-of-message
    # acknowledgement from the receiver, whose frames reach the logger from the other CAN channel.
    control = [(f.arbitration_id, f.data[0]) for f in frames if (f.arbitration_id >> 16) & 0xFF == 0xEC]
    assert (j1939_id(TP_CM, 0x80, 0x81, priority=7), 16) in control
    assert (j1939_id(TP_CM, 0x81, 0x80, priority=7), 17) in control
    assert (j1939_id(TP_CM, 0x81, 0x80, priority=7), 19) in control


def test_python_can_j1939_exchanges_a_transfer_with_nembra() -> None:
    j1939 = pytest.importorskip(
        "j1939", reason="python-can-j1939 is not installed (no Debian package; the project cannot install it)"
    )
    received: "queue.Queue[tuple]" = queue.Queue()
    ecu = j1939.ElectronicControlUnit()
    ecu.connect(interface="nembra-virtual", channel=1)
    their_name = j1939.Name(
        arbitrary_address_capable=0,
        industry_group=0,
        vehicle_system_instance=0,
        vehicle_system=0,
        function=0,
        function_instance=0,
        ecu_instance=0,
        manufacturer_code=0x123,
        identity_number=7,
    )
    ca = j1939.ControllerApplication(their_name, 0x90)
    ecu.add_ca(controller_application=ca)
    ca.subscribe(lambda priority, pgn, source, timestamp, data: received.put((pgn, source, bytes(data))))
    ca.start()
    try:
        with Channel(0) as channel:
            channel.claim(0x80, name(1)).result(WAIT)
            wait_until(lambda: ca.state == j1939.ControllerApplication.State.NORMAL, what="the j1939 claim")
            to_them = os.urandom(300)
            channel.send(0xEF00, to_them, destination=0x90, wait=True, timeout=WAIT)
            while True:
                pgn, source, data = received.get(timeout=WAIT)
                if pgn & 0x3FF00 == 0xEF00 and source == 0x80:
                    break
            assert data == to_them

            to_us = os.urandom(300)
            ca.send_pgn(0, 0xEF, 0x80, 6, list(to_us))
            message = next_message(channel, 0xEF00, source=0x90)
            assert (message.destination, message.data) == (0x80, to_us)
    finally:
        ca.stop()
        ecu.disconnect()
