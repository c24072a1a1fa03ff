"""The bounded queue between a channel's event thread and the threads and coroutines that receive."""

from __future__ import annotations

import asyncio
import collections
import threading
import time
from typing import Any, Deque, List, Optional, Tuple

from .errors import Timeout

__all__ = ["ReceiveQueue", "QueueClosed"]


class QueueClosed(Exception):
    """The queue was closed and holds nothing more."""


def _wake(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


class ReceiveQueue:
    """Items for ``receive``: at most ``capacity``, the oldest dropped to make room for a new one.

    Threads wait on a condition; coroutines register a future of their loop, which ``put`` and ``close``
    complete through the loop, so that waiting in asyncio takes no thread.
    """

    def __init__(self, capacity: int) -> None:
        if capacity < 1:
            raise ValueError("the receive queue holds at least one message")
        self._items: Deque[Any] = collections.deque()
        self._capacity = capacity
        self._condition = threading.Condition()
        self._closed = False
        self._waiters: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = []
        self.dropped = 0  #: items dropped because the queue was full

    def put(self, item: Any) -> bool:
        """Adds an item; True when the oldest had to be dropped for it."""
        with self._condition:
            dropped = len(self._items) >= self._capacity
            if dropped:
                self._items.popleft()
                self.dropped += 1
            self._items.append(item)
            self._condition.notify()
            self._wake_coroutines()
        return dropped

    def close(self) -> None:
        """Wakes every waiter; once the items are taken, getting raises QueueClosed."""
        with self._condition:
            self._closed = True
            self._condition.notify_all()
            self._wake_coroutines()

    def _wake_coroutines(self) -> None:
        for loop, future in self._waiters:
            try:
                loop.call_soon_threadsafe(_wake, future)
            except RuntimeError:  # the loop was closed meanwhile; nobody waits there any more
                pass
        self._waiters.clear()

    def get(self, timeout: Optional[float]) -> Any:
        """The oldest item, waiting up to ``timeout`` seconds (None: without limit)."""
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        with self._condition:
            while not self._items:
                if self._closed:
                    raise QueueClosed()
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise Timeout(f"no message within {timeout} s")
                self._condition.wait(remaining)
            return self._items.popleft()

    async def get_async(self, timeout: Optional[float]) -> Any:
        """As ``get``, awaited in a coroutine without a thread."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + max(timeout, 0.0)
        while True:
            with self._condition:
                if self._items:
                    return self._items.popleft()
                if self._closed:
                    raise QueueClosed()
                remaining = None if deadline is None else deadline - loop.time()
                if remaining is not None and remaining <= 0:
                    raise Timeout(f"no message within {timeout} s")
                future: "asyncio.Future[None]" = loop.create_future()
                self._waiters.append((loop, future))
            try:
                await asyncio.wait_for(future, remaining)
            except asyncio.TimeoutError:
                pass  # the loop above reports it
            finally:
                with self._condition:
                    if (loop, future) in self._waiters:
                        self._waiters.remove((loop, future))
