"""A request the server refuses: raised wherever the answer is decided, answered with its status and one line."""

from __future__ import annotations


class BadRequest(ValueError):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
