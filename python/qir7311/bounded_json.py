"""JSON from outside (a web request, a broker's message) parsed within bounds.

Python's parser recurses once per level of nesting and turns any run of
digits into an integer: a few kilobytes nested deep enough exhaust the stack,
and a number of thousands of digits makes any later use of it fail. Both are
refused here, before anything is built, with a one-line ValueError.
"""

from __future__ import annotations

import json

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from typing import Any, NoReturn


def depth(text: str) -> int:
    """The deepest nesting of arrays and objects in JSON ``text``, strings skipped."""
    deepest = level = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            level += 1
            deepest = max(deepest, level)
        elif c in "]}":
            level -= 1
    return deepest


def loads(data: bytes | str, *, max_depth: int, max_digits: int = 20) -> Any:
    """The value of JSON ``data``; ValueError when it is not JSON, nests deeper than
    ``max_depth``, holds an integer of more than ``max_digits`` digits, NaN or Infinity."""
    try:
        text = data.decode("utf-8") if isinstance(data, bytes) else data
    except UnicodeDecodeError:
        raise ValueError("not JSON: not UTF-8 text") from None
    if depth(text) > max_depth:
        raise ValueError(f"nested more than {max_depth} deep")

    def whole(digits: str) -> int:
        if len(digits.lstrip("-")) > max_digits:
            raise ValueError(f"a number of more than {max_digits} digits")
        return int(digits)

    def constant(name: str) -> NoReturn:
        raise ValueError(f"{name} is not a number JSON holds")

    try:
        return json.loads(text, parse_int=whole, parse_constant=constant)
    except json.JSONDecodeError:
        raise ValueError("not JSON") from None
