"""The outcome of something the library finishes later: an address claim or a transmission."""

from __future__ import annotations

import asyncio
import concurrent.futures
from typing import Any, Generator, Generic, Optional, TypeVar, cast

from .errors import Timeout

__all__ = ["Outcome"]

T = TypeVar("T")


class Outcome(concurrent.futures.Future, Generic[T]):  # type: ignore[type-arg]
    """A future for a claim or a transmission: wait for it with ``result(timeout)`` from any thread, or
    ``await`` it in a coroutine. ``result`` raises :class:`nembra.Timeout` when the outcome has not arrived
    within ``timeout`` seconds, and the failure's exception (:class:`nembra.AddressLost`,
    :class:`nembra.TransmitFailed`, ...) when it failed."""

    def result(self, timeout: Optional[float] = None) -> T:
        try:
            return cast(T, super().result(timeout))
        except concurrent.futures.TimeoutError:
            if self.done():
                raise
            raise Timeout(f"no outcome within {timeout} s") from None

    def __await__(self) -> Generator[Any, None, T]:
        return asyncio.wrap_future(self).__await__()
