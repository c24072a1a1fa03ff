"""NAME fields in and out of their 64-bit form, against values worked out by hand."""

from __future__ import annotations

import pytest

from nembra import Name

# (NAME, fields), each worked out bit by bit from the field positions.
CASES = [
    (0, {}),
    # industry group 1, manufacturer 291 (0x123 << 21 = 0x24600000), identity 1280 (0x500)
    (0x1000000024600500, {"industry_group": 1, "manufacturer_code": 291, "identity_number": 1280}),
    # as above with function 129 (bits 40-47 = 0x81), manufacturer 165 (0xA5 << 21 = 0x14A00000), identity 66
    (
        0x1000810014A00042,
        {"industry_group": 1, "function": 129, "manufacturer_code": 165, "identity_number": 66},
    ),
    # every field set: top byte 1|010|0011 = 0xA3; (0x45 << 1) = 0x8A; function 0x81;
    # (0x11 << 3) | 5 = 0x8D; (0x7AB << 21) | 0x1ABCDE = 0xF57ABCDE
    (
        0xA38A818DF57ABCDE,
        {
            "arbitrary_address_capable": True,
            "industry_group": 2,
            "vehicle_system_instance": 3,
            "vehicle_system": 0x45,
            "function": 0x81,
            "function_instance": 0x11,
            "ecu_instance": 5,
            "manufacturer_code": 0x7AB,
            "identity_number": 0x1ABCDE,
        },
    ),
    # every bit of every field, the reserved bit included
    (
        0xFFFFFFFFFFFFFFFF,
        {
            "arbitrary_address_capable": True,
            "industry_group": 7,
            "vehicle_system_instance": 15,
            "vehicle_system": 127,
            "reserved": 1,
            "function": 255,
            "function_instance": 31,
            "ecu_instance": 7,
            "manufacturer_code": 2047,
            "identity_number": 0x1FFFFF,
        },
    ),
]


@pytest.mark.parametrize("value, fields", CASES)
def test_name_fields_and_value(value: int, fields: dict) -> None:
    name = Name(**fields)
    assert name.value == value == int(name)
    assert Name.from_value(value) == name
    assert name.to_bytes() == value.to_bytes(8, "little")
    assert Name.from_bytes(name.to_bytes()) == name


@pytest.mark.parametrize(
    "fields",
    [
        {"identity_number": 1 << 21},
        {"manufacturer_code": 2048},
        {"industry_group": 8},
        {"function": -1},
        {"reserved": 2},
    ],
)
def test_a_field_that_does_not_fit_is_refused(fields: dict) -> None:
    with pytest.raises(ValueError):
        Name(**fields)


@pytest.mark.parametrize("value", [-1, 1 << 64])
def test_a_value_beyond_64_bits_is_refused(value: int) -> None:
    with pytest.raises(ValueError):
        Name.from_value(value)
