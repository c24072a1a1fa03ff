"""The 64-bit J1939 NAME of a node and its fields."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any, Dict, Tuple

__all__ = ["Name"]

# Field: (lowest bit, width in bits), from bit 0 (least significant) of the 64-bit NAME.
_LAYOUT: Dict[str, Tuple[int, int]] = {
    "identity_number": (0, 21),
    "manufacturer_code": (21, 11),
    "ecu_instance": (32, 3),
    "function_instance": (35, 5),
    "function": (40, 8),
    "reserved": (48, 1),
    "vehicle_system": (49, 7),
    "vehicle_system_instance": (56, 4),
    "industry_group": (60, 3),
    "arbitrary_address_capable": (63, 1),
}


@dataclass(frozen=True)
class Name:
    """The J1939 NAME of a node: ten fields packed into 64 bits.

    ``Name(...).value`` (or ``int(name)``) gives the 64-bit number that ``Channel.claim`` takes,
    ``Name.from_value(number)`` the fields of a number, and ``to_bytes``/``from_bytes`` the 8 bytes of an
    Address Claimed message (least significant byte first). Of two nodes claiming one address, the one with
    the lower NAME keeps it. Every field must fit its width, or ValueError is raised.
    """

    arbitrary_address_capable: bool = False  #: bit 63: the node can take another address when it loses one
    industry_group: int = 0  #: bits 60-62
    vehicle_system_instance: int = 0  #: bits 56-59
    vehicle_system: int = 0  #: bits 49-55
    reserved: int = 0  #: bit 48, 0 in NAMEs of today's devices
    function: int = 0  #: bits 40-47
    function_instance: int = 0  #: bits 35-39
    ecu_instance: int = 0  #: bits 32-34
    manufacturer_code: int = 0  #: bits 21-31
    identity_number: int = 0  #: bits 0-20

    def __post_init__(self) -> None:
        for field, (_, width) in _LAYOUT.items():
            value = int(getattr(self, field))
            if not 0 <= value < (1 << width):
                raise ValueError(f"NAME field {field} must be 0 to {(1 << width) - 1}, not {value}")

    @property
    def value(self) -> int:
        """The NAME as a 64-bit unsigned number."""
        return sum(int(getattr(self, field)) << shift for field, (shift, _) in _LAYOUT.items())

    def __int__(self) -> int:
        return self.value

    def __str__(self) -> str:
        return f"{self.value:016X}"

    @classmethod
    def from_value(cls, value: int) -> "Name":
        """The fields of a 64-bit NAME."""
        if not 0 <= value < (1 << 64):
            raise ValueError(f"a NAME is a 64-bit unsigned number, not {value}")
        fields: Dict[str, Any] = {
            field: (value >> shift) & ((1 << width) - 1) for field, (shift, width) in _LAYOUT.items()
        }
        fields["arbitrary_address_capable"] = bool(fields["arbitrary_address_capable"])
        return cls(**fields)

    def to_bytes(self) -> bytes:
        """The 8 data bytes of an Address Claimed message: least significant byte first."""
        return self.value.to_bytes(8, "little")

    @classmethod
    def from_bytes(cls, data: bytes) -> "Name":
        """The NAME in the 8 data bytes of an Address Claimed message."""
        if len(data) != 8:
            raise ValueError(f"a NAME takes 8 bytes, not {len(data)}")
        return cls.from_value(int.from_bytes(data, "little"))

    def replace(self, **changes: int) -> "Name":
        """A copy with some fields changed."""
        return dataclasses.replace(self, **changes)
