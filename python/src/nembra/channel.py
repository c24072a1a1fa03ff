"""A J1939 channel on one CAN channel: claims, sending, receiving and callbacks."""

from __future__ import annotations

import atexit
import ctypes
import itertools
import logging
import queue
import threading
import time
from typing import Any, Callable, Dict, List, Literal, Optional, Set, Tuple, Union, cast, overload

from . import _library
from . import _records as r
from ._receive_queue import QueueClosed, ReceiveQueue
from .errors import AddressLost, ChannelNotOpen, InvalidArgument, OperationFailed, ReceiveError, TransmitFailed, check
from .message import GLOBAL_ADDRESS, Message
from .name import Name
from .options import OPTION_HELP, Option
from .outcome import Outcome

__all__ = ["Channel"]

log = logging.getLogger("nembra")

MessageCallback = Callable[[Message], Any]
TransmitCallback = Callable[[Message, bool], Any]
AddressCallbackType = Callable[[int, bool], Any]

# Events from the library's notifier thread to the channel's event thread.
_RX, _TX, _ADDRESS, _STOP = range(4)

# Channels not yet closed; closed at interpreter exit so that the library never calls into a Python that
# is shutting down.
_open_channels: Set["Channel"] = set()
_open_lock = threading.Lock()


@atexit.register
def _close_all() -> None:
    with _open_lock:
        channels = list(_open_channels)
    for channel in channels:
        channel.close()


def _message(ident: r.J1939Id, timestamp: int, data: bytes = b"", is_error: bool = False) -> Message:
    return Message(
        pgn=ident.pgn,
        priority=ident.priority,
        source=ident.source,
        destination=ident.destination,
        data=data,
        timestamp=timestamp / 1e6 if timestamp else None,
        is_error=is_error,
    )


def _in_range(value: int, what: str, bits: int) -> int:
    value = int(value)
    if not 0 <= value < (1 << bits):
        raise InvalidArgument(f"{what} must be 0 to {(1 << bits) - 1}, not {value}")
    return value


def _as_bytes(data: Any) -> bytes:
    if isinstance(data, bytes):
        return data
    try:
        return memoryview(data).tobytes()
    except TypeError:  # not a buffer: a sequence of byte values
        try:
            return bytes(data)
        except (TypeError, ValueError) as error:
            raise InvalidArgument(f"data must be bytes-like or byte values: {error}") from None


class Channel:
    """A J1939 channel on one CAN channel of the CAN driver.

    ``Channel(can_channel, bitrate)`` opens CAN channel ``can_channel`` (a virtual one when
    ``accept_virtual``) at ``bitrate`` bit/s (one of 1000000, 500000, 250000, 125000, 100000, 83333, 62500,
    50000, 10000; 0 leaves the bus parameters as another user of the CAN channel set them) and goes on the
    bus. Use it as a context manager, or call :meth:`close`::

        with nembra.Channel(can_channel=0, bitrate=250_000) as channel:
            channel.claim(0x80, nembra.Name(identity_number=1)).result(timeout=2)
            channel.send(0xFECA, b"\\x01\\x02", wait=True)
            for message in channel:
                print(message)

    Received messages arrive in order through :meth:`receive`, iteration (``for message in channel``,
    ``async for message in channel``), or the ``on_message`` callback when one is given. Callbacks run on a
    Python thread of the channel, one at a time, in the order of the events: ``on_message(message)`` for
    every received message and receive error (``message.is_error``), ``on_transmit(message, sent)`` for
    every outcome of :meth:`send`, ``on_address(address, claimed)`` for every claim result. An exception in
    a callback is logged (logger ``nembra``) and does not stop the others. With tx echo on (the default) the
    messages this channel sends come back as received messages too.

    Keyword arguments named after the options (``tp_passthrough``, ``tp_t1_ms``, ...) set them before the
    channel opens; some, like ``tp_passthrough``, can be set only then. ``receive_queue_size`` bounds the
    messages waiting for :meth:`receive`: when they are not taken as fast as they come, the oldest are
    dropped (and logged).

    Raises :class:`InvalidArgument` for an unsupported bit rate and :class:`OperationFailed` when the CAN
    channel cannot be opened.
    """

    def __init__(
        self,
        can_channel: int = 0,
        bitrate: int = 250_000,
        *,
        accept_virtual: bool = True,
        on_message: Optional[MessageCallback] = None,
        on_transmit: Optional[TransmitCallback] = None,
        on_address: Optional[AddressCallbackType] = None,
        receive_queue_size: int = 100_000,
        tx_echo: Optional[bool] = None,
        tp_passthrough: Optional[bool] = None,
        tp_interpacket_ms: Optional[int] = None,
        tp_max_packets_rts: Optional[int] = None,
        tp_max_packets_cts: Optional[int] = None,
        tp_t1_ms: Optional[int] = None,
        tp_t2_ms: Optional[int] = None,
        tp_t3_ms: Optional[int] = None,
        tp_t4_ms: Optional[int] = None,
        max_message_size: Optional[int] = None,
        accept_commanded_address: Optional[bool] = None,
        self_configuring_address: Optional[bool] = None,
    ) -> None:
        self._lib = _library.library()
        self.can_channel = can_channel
        self.bitrate = bitrate
        self._on_message = on_message
        self._on_transmit = on_transmit
        self._on_address = on_address
        self._received = ReceiveQueue(receive_queue_size)
        self._inbox: "queue.SimpleQueue[Tuple[Any, ...]]" = queue.SimpleQueue()
        self._lock = threading.Lock()  # guards the pending outcomes, the tags and the state below
        self._closed = False
        self._drop_callbacks = False
        self._pending_sends: Dict[int, Tuple[Outcome[Message], bytes]] = {}
        self._pending_claims: Dict[int, List[Outcome[int]]] = {}
        self._claimed: Set[int] = set()
        self._default_source: Optional[int] = None
        self._tags = itertools.count(1)
        self._tx_echo = True
        self._last_drop_report = 0.0

        created = self._lib.j1939_create_channel(
            _in_range(can_channel, "can_channel", 31), 1 if accept_virtual else 0, _in_range(bitrate, "bitrate", 31)
        )
        check(created.status, f"creating a channel on CAN channel {can_channel} at {bitrate} bit/s")
        self.handle: int = created.handle
        try:
            options = {
                Option.TX_ECHO: tx_echo,
                Option.TP_PASSTHROUGH: tp_passthrough,
                Option.TP_INTERPACKET_MS: tp_interpacket_ms,
                Option.TP_MAX_PACKETS_RTS: tp_max_packets_rts,
                Option.TP_MAX_PACKETS_CTS: tp_max_packets_cts,
                Option.TP_T1_MS: tp_t1_ms,
                Option.TP_T2_MS: tp_t2_ms,
                Option.TP_T3_MS: tp_t3_ms,
                Option.TP_T4_MS: tp_t4_ms,
                Option.MAX_MESSAGE_SIZE: max_message_size,
                Option.ACCEPT_COMMANDED_ADDRESS: accept_commanded_address,
                Option.SELF_CONFIGURING_ADDRESS: self_configuring_address,
            }
            for option, value in options.items():
                if value is not None:
                    self.set_option(option, int(value))
            # The library calls these on its notifier thread: they only hand the event on, so that no user
            # code runs there and no exception reaches C.
            self._callbacks = self._make_callbacks(self._inbox)
            check(self._lib.j1939_register_callbacks(self.handle, None, *self._callbacks), "registering callbacks")
            self._events = threading.Thread(
                target=self._event_loop, name=f"nembra-channel-{self.handle}-events", daemon=True
            )
            self._events.start()
            check(self._lib.j1939_open_channel(self.handle), f"opening channel {self.handle}")
        except BaseException:
            self._lib.j1939_destroy_channel(self.handle)
            self._inbox.put((_STOP,))
            if hasattr(self, "_events"):
                self._events.join()
            raise
        with _open_lock:
            _open_channels.add(self)

    @staticmethod
    def _make_callbacks(inbox: "queue.SimpleQueue[Tuple[Any, ...]]") -> Tuple[Any, Any, Any]:
        put = inbox.put

        def on_rx(
            handle: int, context: Any, ident: r.J1939Id, timestamp: int, data: Any, length: int, error: int
        ) -> None:
            try:
                payload = ctypes.string_at(data, length) if length else b""
                put((_RX, r.J1939Id.from_buffer_copy(ident), timestamp, payload, error))
            except BaseException:  # noqa: B036 - nothing may unwind into the library's thread
                pass

        def on_tx(handle: int, context: Any, tag: int, ident: r.J1939Id, timestamp: int, error: int) -> None:
            try:
                put((_TX, tag, r.J1939Id.from_buffer_copy(ident), timestamp, error))
            except BaseException:  # noqa: B036
                pass

        def on_address(handle: int, context: Any, address: int, claimed: int) -> None:
            try:
                put((_ADDRESS, address, claimed))
            except BaseException:  # noqa: B036
                pass

        return (r.RxCallback(on_rx), r.TxCallback(on_tx), r.AddressCallback(on_address))

    # Life

    def __enter__(self) -> "Channel":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<nembra.Channel handle={self.handle} can_channel={self.can_channel} {state}>"

    @property
    def dropped(self) -> int:
        """How many received messages were dropped because they were not taken (receive_queue_size)."""
        return self._received.dropped

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._closed

    def close(self) -> None:
        """Withdraws the channel's claims, leaves the bus and releases the channel; calling it again does
        nothing.

        Called from another thread, it returns once the callbacks of the events that arrived before it have
        run. Called from one of this channel's callbacks, it returns at once and no further callback runs.
        Threads and coroutines waiting in :meth:`receive` get :class:`ChannelNotOpen` (iteration ends) once
        the messages received before the close are taken. Pending outcomes of :meth:`claim` and :meth:`send`
        fail with :class:`ChannelNotOpen`.
        """
        with self._lock:
            if self._closed:
                return
            self._closed = True
            on_event_thread = threading.current_thread() is self._events
            self._drop_callbacks = on_event_thread
        # The library waits here for its notifier thread, whose callbacks only queue the events.
        status = self._lib.j1939_destroy_channel(self.handle)
        self._inbox.put((_STOP,))
        if not on_event_thread:
            self._events.join()
        with _open_lock:
            _open_channels.discard(self)
        if status != 0:
            log.warning("closing channel %d: result code %d", self.handle, status)

    # Addresses

    def claim(self, address: int, name: Union[Name, int]) -> "Outcome[int]":
        """Starts claiming ``address`` with ``name`` (a :class:`Name` or a 64-bit number).

        Returns an :class:`Outcome`: ``outcome.result(timeout)`` (or ``await outcome``) gives the address
        once it is claimed, about 250 ms after the claim went on the bus, or raises :class:`AddressLost`
        when a node with a lower NAME holds it. Messages sent without a ``source`` go from the address of
        the latest claim. Raises :class:`OperationFailed` when the claim is refused.
        """
        address = _in_range(address, "address", 8)
        value = _in_range(int(name), "name", 64)
        outcome: Outcome[int] = Outcome()
        with self._lock:
            self._pending_claims.setdefault(address, []).append(outcome)
        status = self._lib.j1939_claim_address(self.handle, address, value)
        if status != 0:
            with self._lock:
                self._pending_claims[address].remove(outcome)
            check(status, f"claiming address 0x{address:02X}")
        self._default_source = address
        return outcome

    def remove_claim(self, address: int) -> None:
        """Withdraws this channel's claim of ``address``. Raises :class:`OperationFailed` when it has none."""
        address = _in_range(address, "address", 8)
        check(self._lib.j1939_remove_address_claim(self.handle, address), f"withdrawing address 0x{address:02X}")
        with self._lock:
            self._claimed.discard(address)

    def claimed_address(self, name: Union[Name, int]) -> Tuple[int, bool]:
        """Where this channel's claim for ``name`` stands: ``(address, True)`` when it holds the address,
        ``(address, False)`` while that address is still being claimed. A Commanded Address or a
        self-configured address (see the options) moves a claim; this says where to.

        Raises :class:`AddressLost` when the NAME has no claim here that holds or may hold an address,
        :class:`ChannelNotOpen` when the channel is closed, :class:`OperationFailed` when the library is too
        old to tell."""
        extension = getattr(self._lib, "j1939_get_claimed_address", None)
        if extension is None:
            raise OperationFailed("this nembra library cannot tell where a claim stands (no j1939_get_claimed_address)")
        result = extension(self.handle, _in_range(int(name), "name", 64))
        check(result.status, f"asking where the claim of NAME 0x{int(name):016X} stands")
        return int(result.address), bool(result.claimed)

    @property
    def addresses(self) -> Set[int]:
        """The addresses this channel has claimed and holds."""
        with self._lock:
            return set(self._claimed)

    # Sending

    @overload
    def send(
        self,
        pgn: int,
        data: Any = ...,
        destination: int = ...,
        priority: int = ...,
        *,
        source: Optional[int] = ...,
        wait: Literal[False] = ...,
        timeout: Optional[float] = ...,
    ) -> "Outcome[Message]":
        ...

    @overload
    def send(
        self,
        pgn: int,
        data: Any = ...,
        destination: int = ...,
        priority: int = ...,
        *,
        source: Optional[int] = ...,
        wait: Literal[True],
        timeout: Optional[float] = ...,
    ) -> Message:
        ...

    def send(
        self,
        pgn: int,
        data: Any = b"",
        destination: int = GLOBAL_ADDRESS,
        priority: int = 6,
        *,
        source: Optional[int] = None,
        wait: bool = False,
        timeout: Optional[float] = None,
    ) -> Union["Outcome[Message]", Message]:
        """Sends ``data`` (0 to 1785 bytes, any bytes-like object) as parameter group ``pgn``.

        Up to 8 bytes go out as one CAN frame; more go by the transport protocol, broadcast (BAM) when
        ``destination`` is 255, else connection mode (RTS/CTS), which needs a claimed address. ``source``
        defaults to the address of the latest :meth:`claim`. Returns an :class:`Outcome` that gives the
        sent message (with the time the bus took it) once the bus or the receiver confirmed it, or raises
        :class:`TransmitFailed`; with ``wait=True`` waits for it (at most ``timeout`` seconds, else
        :class:`Timeout`) and returns the message.

        Raises :class:`InvalidArgument` (a priority above 7, more than 1785 bytes), :class:`ChannelNotOpen`
        (closed, or a multi-frame message before any address is claimed), :class:`Busy` (another client
        sends a multi-frame message from the same address) or :class:`OperationFailed`.
        """
        if source is None:
            source = self._default_source
            if source is None:
                raise InvalidArgument("no source address: claim one first or pass source=")
        payload = _as_bytes(data)
        ident = r.J1939Id(
            _in_range(pgn, "pgn", 32),
            _in_range(priority, "priority", 8),
            _in_range(source, "source", 8),
            _in_range(destination, "destination", 8),
            0,
        )
        length = len(payload)
        if length >= 1 << 32:
            raise InvalidArgument(f"{length} bytes is more than a message holds")
        buffer = ctypes.create_string_buffer(payload, max(length, 1))
        outcome: Outcome[Message] = Outcome()
        with self._lock:
            tag = next(self._tags) & 0xFFFFFFFF
            if tag == 0:
                tag = next(self._tags) & 0xFFFFFFFF
            self._pending_sends[tag] = (outcome, payload)
        message = r.J1939Message(ident, ctypes.cast(buffer, ctypes.c_void_p), length, tag)
        status = self._lib.j1939_write(self.handle, message)
        if status != 0:
            with self._lock:
                self._pending_sends.pop(tag, None)
            check(status, f"sending PGN 0x{pgn:05X} ({length} bytes)")
        if wait:
            return outcome.result(timeout)
        return outcome

    # Receiving

    def receive(self, timeout: Optional[float] = None) -> Message:
        """The next received message, waiting at most ``timeout`` seconds (None: without limit; 0: only
        what has arrived).

        Raises :class:`Timeout` when none arrived in time, :class:`ReceiveError` for a receive error (its
        ``message`` has the identifier and time), :class:`AddressLost` when an address of this channel was
        lost that no pending :meth:`claim` outcome reports and no ``on_address`` callback takes, and
        :class:`ChannelNotOpen` once the channel is closed and every message received before is taken, or
        when received messages go to ``on_message``.
        """
        self._check_receivable()
        try:
            item = self._received.get(timeout)
        except QueueClosed:
            raise ChannelNotOpen(f"channel {self.handle} is closed") from None
        return self._unpack(item)

    async def receive_async(self, timeout: Optional[float] = None) -> Message:
        """As :meth:`receive`, awaited in a coroutine; waiting takes no thread."""
        self._check_receivable()
        try:
            item = await self._received.get_async(timeout)
        except QueueClosed:
            raise ChannelNotOpen(f"channel {self.handle} is closed") from None
        return self._unpack(item)

    def _check_receivable(self) -> None:
        if self._on_message is not None:
            raise ChannelNotOpen("received messages of this channel go to its on_message callback")

    @staticmethod
    def _unpack(item: Any) -> Message:
        if isinstance(item, BaseException):
            raise item
        return cast(Message, item)

    def __iter__(self) -> "Channel":
        return self

    def __next__(self) -> Message:
        """The next message; iteration ends when the channel is closed."""
        try:
            return self.receive()
        except ChannelNotOpen:
            if self._closed:
                raise StopIteration from None
            raise

    def __aiter__(self) -> "Channel":
        return self

    async def __anext__(self) -> Message:
        try:
            return await self.receive_async()
        except ChannelNotOpen:
            if self._closed:
                raise StopAsyncIteration from None
            raise

    # Options

    def get_option(self, option: Union[Option, int]) -> int:
        """The value of a channel option (:class:`Option`). ``TX_ECHO`` cannot be read from the library:
        this gives the value the channel last set."""
        if option == Option.TX_ECHO:
            return int(self._tx_echo)
        result = self._lib.j1939_get_channel_option(self.handle, _in_range(option, "option", 32))
        check(result.status, f"reading option {option}")
        return int(result.value)

    def set_option(self, option: Union[Option, int], value: int) -> None:
        """Writes a channel option (:class:`Option`). Raises :class:`InvalidArgument` for an unknown option
        or a value out of its range, :class:`ChannelNotOpen` for ``TP_PASSTHROUGH`` on an open channel."""
        status = self._lib.j1939_set_channel_option(
            self.handle, _in_range(option, "option", 32), _in_range(value, "option value", 32)
        )
        check(status, f"writing option {option} = {value}")
        if option == Option.TX_ECHO:
            self._tx_echo = bool(value)

    def _option_property(option: Option, kind: type = int) -> property:  # type: ignore[misc]
        def getter(self: "Channel") -> Any:
            return kind(self.get_option(option))

        def setter(self: "Channel", value: Any) -> None:
            self.set_option(option, int(value))

        getter.__doc__ = OPTION_HELP[option]
        return property(getter, setter)

    tx_echo = _option_property(Option.TX_ECHO, bool)
    tp_passthrough = _option_property(Option.TP_PASSTHROUGH, bool)
    tp_interpacket_ms = _option_property(Option.TP_INTERPACKET_MS)
    tp_max_packets_rts = _option_property(Option.TP_MAX_PACKETS_RTS)
    tp_max_packets_cts = _option_property(Option.TP_MAX_PACKETS_CTS)
    tp_t1_ms = _option_property(Option.TP_T1_MS)
    tp_t2_ms = _option_property(Option.TP_T2_MS)
    tp_t3_ms = _option_property(Option.TP_T3_MS)
    tp_t4_ms = _option_property(Option.TP_T4_MS)
    max_message_size = _option_property(Option.MAX_MESSAGE_SIZE)
    accept_commanded_address = _option_property(Option.ACCEPT_COMMANDED_ADDRESS, bool)
    self_configuring_address = _option_property(Option.SELF_CONFIGURING_ADDRESS, bool)
    del _option_property

    # The event thread

    def _event_loop(self) -> None:
        while True:
            event = self._inbox.get()
            if event[0] == _STOP:
                break
            try:
                if event[0] == _RX:
                    self._on_rx(*event[1:])
                elif event[0] == _TX:
                    self._on_tx(*event[1:])
                else:
                    self._on_address_event(*event[1:])
            except Exception:  # a fault here must not end the thread that serves the channel
                log.exception("channel %d: handling an event failed", self.handle)
        self._finish()

    def _call(self, callback: Optional[Callable[..., Any]], *args: Any) -> bool:
        """Runs a user callback unless there is none or the channel was closed from a callback."""
        if callback is None:
            return False
        if not self._drop_callbacks:
            try:
                callback(*args)
            except Exception:
                log.exception("channel %d: callback %r raised", self.handle, callback)
        return True

    def _on_rx(self, ident: r.J1939Id, timestamp: int, payload: bytes, error: int) -> None:
        message = _message(ident, timestamp, payload, bool(error))
        if self._call(self._on_message, message):
            return
        self._queue(ReceiveError(message=message) if error else message)

    def _on_tx(self, tag: int, ident: r.J1939Id, timestamp: int, error: int) -> None:
        with self._lock:
            pending = self._pending_sends.pop(tag, None)
        if pending is None:  # a message whose write failed: its exception was raised already
            return
        outcome, payload = pending
        message = _message(ident, timestamp, payload)
        if error:
            outcome.set_exception(
                TransmitFailed(f"PGN 0x{message.pgn:05X} to 0x{message.destination:02X} was not sent", message=message)
            )
        else:
            outcome.set_result(message)
        self._call(self._on_transmit, message, not error)

    def _on_address_event(self, address: int, claimed: int) -> None:
        with self._lock:
            waiting = self._pending_claims.pop(address, [])
            if claimed:
                self._claimed.add(address)
                # A claim moved by the bus (a Commanded Address, a self-configured address) takes the
                # default source with it when that address is gone.
                if not waiting and self._default_source not in self._claimed:
                    self._default_source = address
            else:
                self._claimed.discard(address)
        for outcome in waiting:
            if claimed:
                outcome.set_result(address)
            else:
                outcome.set_exception(AddressLost(address=address))
        taken = self._call(self._on_address, address, bool(claimed))
        if not claimed and not waiting and not taken:
            self._queue(AddressLost(address=address))

    def _queue(self, item: Any) -> None:
        if self._received.put(item):
            now = time.monotonic()
            if now - self._last_drop_report >= 1.0:
                self._last_drop_report = now
                log.warning(
                    "channel %d: %d received messages dropped so far, receive() does not keep up",
                    self.handle,
                    self._received.dropped,
                )

    def _finish(self) -> None:
        """After the last event: fails what can no longer complete and wakes the receivers."""
        with self._lock:
            sends = [outcome for outcome, _ in self._pending_sends.values()]
            claims = [outcome for outcomes in self._pending_claims.values() for outcome in outcomes]
            self._pending_sends.clear()
            self._pending_claims.clear()
            self._claimed.clear()
        for outcome in sends + claims:
            if not outcome.done():
                outcome.set_exception(ChannelNotOpen(f"channel {self.handle} was closed"))
        self._received.close()
