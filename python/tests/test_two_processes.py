"""Two Python processes on one virtual bus: claims, and messages of every kind exchanged byte for byte."""

from __future__ import annotations

import multiprocessing
import os
import time
from multiprocessing.connection import Connection
from pathlib import Path
from typing import Any, Callable, Iterator, List, Tuple

import peers
import pytest
from helpers import WAIT, name, next_message

import nembra

# Fresh interpreters: forking a process whose library threads run would copy locks in unknown states.
SPAWN = multiprocessing.get_context("spawn")


@pytest.fixture
def start_child() -> Iterator[Callable[..., Connection]]:
    """Starts ``target(pipe, *args)`` in a child process and gives the test its end of the pipe; the
    children are waited for (and killed if they hang) at the end of the test."""
    children: List[Tuple[Any, Connection]] = []

    def start(target: Callable[..., None], *args: Any) -> Connection:
        mine, theirs = SPAWN.Pipe()
        process = SPAWN.Process(target=target, args=(theirs, *args), daemon=True)
        process.start()
        children.append((process, mine))
        return mine

    yield start
    for process, _ in children:
        process.join(WAIT)
        if process.is_alive():
            process.kill()
            process.join()
    assert [process.exitcode for process, _ in children] == [0] * len(children)


def receive_from(pipe: Connection) -> Any:
    assert pipe.poll(WAIT + 10), "the child process did not answer"
    return pipe.recv()


@pytest.mark.parametrize(
    "pgn, destination, length",
    [(0xEF00, 0x90, 8), (0xFF12, nembra.GLOBAL_ADDRESS, 100), (0xEF00, 0x90, 1785)],
    ids=["single-frame", "bam", "rts-cts"],
)
def test_two_processes_exchange_a_message_byte_for_byte(
    start_child: Callable[..., Connection], pgn: int, destination: int, length: int
) -> None:
    peer = start_child(peers.echo_peer, 1, 0x90, 2, 1)
    with nembra.Channel(0) as channel:
        assert channel.claim(0x80, name(1)).result(WAIT) == 0x80
        assert receive_from(peer) == ("claimed", 0x90)
        data = os.urandom(length)
        sent = channel.send(pgn, data, destination=destination, wait=True, timeout=WAIT)
        assert sent.data == data
        assert receive_from(peer) == ("received", pgn, 0x80, destination, data)
        assert receive_from(peer) == ("answered", length)
        # The peer's answer, to this process's address, by the same kind of transfer unless it was a BAM
        # (an answer of more than 8 bytes to one address goes by RTS/CTS).
        answer = next_message(channel, peers.REPLY_PGN, source=0x90)
        assert (answer.destination, answer.data) == (0x80, data)


@pytest.fixture
def shared_table() -> Iterator[str]:
    """A shared address table of this test's own; its lock files and segment go with the test."""
    table = f"py_table_{os.getpid()}_{time.monotonic_ns()}"
    yield table
    lock_files = [*Path("/tmp").glob(f"{table}_*"), *Path("/run/lock").glob(f"{table}_*")]
    for leftover in [*lock_files, Path("/dev/shm") / table]:
        leftover.unlink(missing_ok=True)


def test_a_second_process_sending_from_a_shared_address_is_busy(
    shared_table: str, start_child: Callable[..., Connection]
) -> None:
    # (shared_table first: its files go after the children have ended)
    table = shared_table
    first = start_child(peers.shared_table_sender, table, 1)
    second = start_child(peers.shared_table_sender, table, 2)
    assert receive_from(first) == "claimed" and receive_from(second) == "claimed"
    first.send("send")
    assert receive_from(first) == "accepted"  # waits for a clear-to-send that never comes
    second.send("send")
    assert receive_from(second) == "Busy"
    # Once the first process has left, its transfer no longer holds the address.
    first.send("close")
    assert receive_from(first) == "closed"
    second.send("send")
    assert receive_from(second) == "accepted"
    second.send("close")
    assert receive_from(second) == "closed"
