"""asyncio: awaiting claims and transmissions, ``async for`` over received messages, and no thread left."""

from __future__ import annotations

import asyncio
import os
import threading

import pytest
from conftest import wait_until
from helpers import WAIT, name

import nembra
from nembra import Channel


def os_threads() -> int:
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
def test_async_for_delivers_and_closing_leaves_no_thread() -> None:
    python_threads = set(threading.enumerate())
    threads = os_threads()
    data = bytes(range(200))

    async def exchange() -> list:
        with Channel(0) as sender, Channel(1) as receiver:
            for timeout in (0, 0.05):  # nothing was sent yet
                with pytest.raises(nembra.Timeout):
                    await receiver.receive_async(timeout=timeout)
            assert await sender.claim(0x80, name(1)) == 0x80
            assert await receiver.claim(0x81, name(2)) == 0x81

            received = []
            both = asyncio.Event()

            async def read() -> None:
                async for message in receiver:  # ends when the channel closes
                    if message.pgn == 0xEF00:
                        received.append(message.data)
                        if len(received) == 2:
                            both.set()

            reader = asyncio.create_task(read())
            for part in (data, data[::-1]):
                sent = await sender.send(0xEF00, part, destination=0x81)
                assert sent.data == part
            await asyncio.wait_for(both.wait(), WAIT)
            receiver.close()
            await asyncio.wait_for(reader, WAIT)
            return received

    assert asyncio.run(exchange()) == [data, data[::-1]]
    assert set(threading.enumerate()) == python_threads
    # The library's threads of both channels end too.
    wait_until(lambda: os_threads() == threads, what="the threads to end")  # they end just after their join
