"""The virtual CAN bus as a python-can interface: ``can.Bus(interface="nembra-virtual", channel=0)``.

It opens a channel of the CAN driver library that nembra uses (the virtual bus of this project, or a
driver with the same functions put in its place), so that python-can's tools (``python3 -m can.logger -i
nembra-virtual -c 0``, ``can.player``, ``can.viewer``) and the programs built on python-can meet nembra's
applications on the same bus. The virtual bus's namespace is the one named by the environment variable
``TRELIX_VIRTUAL_NAMESPACE`` (default: one per machine and user).
"""

from __future__ import annotations

import ctypes
import math
import threading
import time
from typing import Any, List, Optional, Tuple

import can
from can.exceptions import CanInitializationError, CanInterfaceNotImplementedError, CanOperationError

from . import _driver as d
from .errors import LibraryNotFound

__all__ = ["NembraVirtualBus"]

_WRAP = 1 << 32
_MAX_DATA = 64
_SHUTDOWN_WAIT = 5.0  # seconds


class _DriverClock:
    """Turns the driver's 32-bit microsecond frame times into seconds since the epoch.

    An anchor pairs one reading of the driver's timer with the wall clock; a frame's time is unwrapped to
    the 2^32 window nearest to where the driver's timer stands now by the monotonic clock, so it stays
    right however long the bus is idle.
    """

    def __init__(self, ticks_now: int) -> None:
        self._anchor_ticks = ticks_now
        self._anchor_monotonic = time.monotonic()
        self._anchor_wall = time.time()

    def seconds(self, ticks: int) -> float:
        expected = self._anchor_ticks + (time.monotonic() - self._anchor_monotonic) * 1e6
        unwrapped = ticks + _WRAP * round((expected - ticks) / _WRAP)
        return self._anchor_wall + (unwrapped - self._anchor_ticks) / 1e6


class NembraVirtualBus(can.BusABC):
    """A CAN channel of the virtual bus (or of the CAN driver library in its place) for python-can.

    :param channel: the CAN channel number, 0 to 7 on the virtual bus (a string of digits is taken too).
    :param bitrate: sets the bus parameters (1000000, 500000, 250000, 125000, 100000, 83333, 62500, 50000
        or 10000), which needs the channel's init access; None leaves them to whoever set them and opens
        without init access, so nembra's applications may hold it.
    :param receive_own_messages: frames this bus sent come back to it once the bus took them.
    :param local_echo: frames that other users of the same CAN channel send (nembra's channels on it, for
        instance) are received too, as on a real interface shared by several programs.

    Received frames carry the driver's receive time in seconds since the epoch, extended ids as the
    driver reports them, and error frames (``is_error_frame``). Remote frames and CAN FD are not offered.
    """

    def __init__(
        self,
        channel: Any = 0,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        bitrate: Optional[int] = None,
        receive_own_messages: bool = False,
        local_echo: bool = True,
        **kwargs: Any,
    ) -> None:
        try:
            self._lib = d.driver()
        except LibraryNotFound as error:
            raise CanInterfaceNotImplementedError(str(error)) from None
        try:
            number = int(channel)
        except (TypeError, ValueError):
            raise ValueError(f"channel must be a CAN channel number, not {channel!r}") from None
        code = None
        if bitrate:
            code = d.BITRATE_CODES.get(int(bitrate))
            if code is None:
                raise ValueError(f"bitrate {bitrate} is not one of {sorted(d.BITRATE_CODES)}")
        access = d.OPEN_REQUIRE_INIT_ACCESS if code is not None else d.OPEN_NO_INIT_ACCESS
        handle = self._lib.canOpenChannel(number, d.OPEN_ACCEPT_VIRTUAL | access)
        if handle < 0:
            raise CanInitializationError(f"cannot open CAN channel {number}: {d.error_text(self._lib, handle)}", handle)
        self._handle = handle
        self._calls = 0  # driver calls in progress on the handle, so that shutdown closes it only after them
        self._state = threading.Condition()
        self._shut = False
        try:
            self._io_control(d.IOCTL_SET_TIMER_SCALE, 1)
            self._io_control(d.IOCTL_SET_LOCAL_TXECHO, int(local_echo))
            self._io_control(d.IOCTL_SET_TXACK, int(receive_own_messages))
            if code is not None:
                self._check(self._lib.canSetBusParams(handle, code, 0, 0, 0, 0, 0), "setting the bit rate")
            self._check(self._lib.canBusOn(handle), "going on bus")
            now = ctypes.c_uint32()
            self._check(self._lib.vxReadTimer(handle, ctypes.byref(now)), "reading the timer")
        except BaseException:
            self._lib.canClose(handle)
            raise
        self._clock = _DriverClock(now.value)
        self._receive_own = receive_own_messages
        self.channel = number
        self.channel_info = f"nembra virtual CAN channel {number}"
        self._id = ctypes.c_int32()
        self._data = (ctypes.c_uint8 * _MAX_DATA)()
        self._length = ctypes.c_uint32()
        self._flags = ctypes.c_uint32()
        self._time = ctypes.c_uint32()
        self._read_lock = threading.Lock()  # the read buffers above belong to one reader at a time
        super().__init__(channel=number, can_filters=can_filters, **kwargs)

    def _check(self, status: int, what: str) -> None:
        if status < 0:
            raise CanInitializationError(f"{what} on CAN channel: {d.error_text(self._lib, status)}", status)

    def _io_control(self, code: int, value: int) -> None:
        buffer = ctypes.c_uint32(value)
        self._check(self._lib.canIoCtl(self._handle, code, ctypes.byref(buffer), 4), f"I/O control {code}")

    def _enter(self) -> None:
        with self._state:
            if self._shut:
                raise CanOperationError("the bus was shut down")
            self._calls += 1

    def _leave(self) -> None:
        with self._state:
            self._calls -= 1
            self._state.notify_all()

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        if timeout is None:
            wait_ms = d.INFINITE_TIMEOUT
        else:
            wait_ms = min(max(math.ceil(timeout * 1000), 0), d.INFINITE_TIMEOUT - 1)
        self._enter()
        try:
            with self._read_lock:
                status = self._lib.canReadWait(
                    self._handle,
                    ctypes.byref(self._id),
                    self._data,
                    ctypes.byref(self._length),
                    ctypes.byref(self._flags),
                    ctypes.byref(self._time),
                    wait_ms,
                )
                if status == d.ERR_NOMSG:
                    return None, False
                if status < 0:
                    if self._shut:
                        raise CanOperationError("the bus was shut down")
                    raise CanOperationError(f"reading: {d.error_text(self._lib, status)}", status)
                flags = self._flags.value
                length = self._length.value
                message = can.Message(
                    timestamp=self._clock.seconds(self._time.value),
                    arbitration_id=self._id.value,
                    is_extended_id=bool(flags & d.MSG_EXT),
                    is_error_frame=bool(flags & d.MSG_ERROR_FRAME),
                    is_rx=not flags & d.MSG_TXACK,
                    dlc=length,
                    data=bytes(self._data[:length]),
                    channel=self.channel,
                    check=False,
                )
        finally:
            self._leave()
        return message, False

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Writes a frame. With a ``timeout`` a full transmit queue is waited on for that long; without one
        it raises CanOperationError at once."""
        if msg.is_remote_frame or msg.is_fd:
            raise CanOperationError("remote frames and CAN FD frames are not supported")
        if msg.is_error_frame:
            flags = d.MSG_ERROR_FRAME | (d.MSG_EXT if msg.is_extended_id else 0)
        else:
            flags = d.MSG_EXT if msg.is_extended_id else d.MSG_STD
        data = bytes(msg.data)
        buffer = ctypes.create_string_buffer(data, max(len(data), 1))
        self._enter()
        try:
            status = self._lib.canWrite(self._handle, msg.arbitration_id, buffer, len(data), flags)
            if status == d.ERR_TXBUFOFL and timeout:
                self._lib.canWriteSync(self._handle, max(math.ceil(timeout * 1000), 1))
                status = self._lib.canWrite(self._handle, msg.arbitration_id, buffer, len(data), flags)
        finally:
            self._leave()
        if status < 0:
            raise CanOperationError(f"writing 0x{msg.arbitration_id:X}: {d.error_text(self._lib, status)}", status)

    def shutdown(self) -> None:
        """Leaves the bus and closes the channel; a thread waiting in ``recv`` wakes with CanOperationError."""
        with self._state:
            if self._shut:
                return
            self._shut = True
        super().shutdown()
        self._lib.canBusOff(self._handle)  # wakes readers waiting on the handle
        with self._state:
            # Calls end at once off bus; the bound only matters if a count was left behind by an exception
            # (a KeyboardInterrupt) between a call and its bookkeeping.
            self._state.wait_for(lambda: self._calls == 0, timeout=_SHUTDOWN_WAIT)
        self._lib.canClose(self._handle)

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        try:
            lib = d.driver()
        except LibraryNotFound:
            return []
        count = ctypes.c_int32()
        if lib.canGetNumberOfChannels(ctypes.byref(count)) != d.OK:
            return []
        return [{"interface": "nembra-virtual", "channel": number} for number in range(count.value)]
