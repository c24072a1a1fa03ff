"""Shared fixtures: a private virtual bus for every test, and waiting on conditions."""

from __future__ import annotations

import itertools
import os
import time
from typing import Callable, Iterator, TypeVar

import pytest

T = TypeVar("T")

from helpers import WAIT

_RUN = f"py{os.getpid()}_{time.monotonic_ns()}"
_tests = itertools.count()


@pytest.fixture(autouse=True)
def private_bus(monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """Every test gets a virtual bus namespace of its own, so parallel runs and earlier tests never meet
    it; child processes inherit it through the environment."""
    namespace = f"{_RUN}_{next(_tests)}"
    monkeypatch.setenv("TRELIX_VIRTUAL_NAMESPACE", namespace)
    yield namespace


def wait_until(condition: Callable[[], T], timeout: float = WAIT, what: str = "condition") -> T:
    """Polls ``condition`` until it gives a true value, which is returned; fails the test after
    ``timeout`` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)
