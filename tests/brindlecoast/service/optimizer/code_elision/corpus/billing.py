"""Invoices with discounts, written for the elision tests: decorators,
nested functions, classes, async code, docstrings, comments after bodies."""

from __future__ import annotations

import functools
from dataclasses import dataclass, field


def logged(prefix):
    def wrap(fn):
        @functools.wraps(fn)
        def inner(*args, **kwargs):
            result = fn(*args, **kwargs)
            record(prefix, fn.__name__, result)
            return result
        return inner
    return wrap


def record(prefix, name, result):
    """Keep one line per call."""
    line = f"{prefix}:{name}={result!r}"
    _LOG.append(line)
    if len(_LOG) > 1000:
        del _LOG[:500]
    return line
    # the log is trimmed by half once it passes a thousand lines


_LOG: list[str] = []


@dataclass
class Line:
    name: str
    cents: int
    quantity: int = 1
    tags: set[str] = field(default_factory=set)

    def total(self):
        """The line's total in cents.

        Quantities below one count as one.
        """
        quantity = max(self.quantity, 1)
        subtotal = self.cents * quantity
        if "free" in self.tags:
            subtotal = 0
        return subtotal


class Invoice:
    def __init__(self, customer, lines=None):
        self.customer = customer
        self.lines = list(lines or [])
        self.discounts = []
        self.closed = False

    @logged("invoice")
    def total(self):
        gross = sum(line.total() for line in self.lines)
        for discount in self.discounts:
            gross = discount.apply(gross)
        rounded = round_cents(gross)
        return max(rounded, 0)

    def add(self, line):
        if self.closed:
            raise ValueError("invoice is closed")
        self.lines.append(line)
        self.lines.sort(key=lambda l: l.name)
        return self

    def close(self):
        """Close the invoice; nothing can be added afterwards."""

    async def send(self, mailer):
        body = self.render()
        try:
            await mailer.deliver(self.customer, body)
        except ConnectionError:
            await mailer.retry(self.customer, body)
        finally:
            self.closed = True

    def render(self):
        rows = [f"{line.name:<20}{line.total():>10}" for line in self.lines]
        rows.append("-" * 30)
        rows.append(f"{'total':<20}{self.total():>10}")
        return "\n".join(rows)


def round_cents(value):
    if value < 0:
        return -round_cents(-value)
    whole, rest = divmod(value, 1)
    return int(whole + (1 if rest >= 0.5 else 0))


class Percent:
    def __init__(self, percent):
        self.percent = percent

    def apply(self, gross):
        factor = (100 - self.percent) / 100
        reduced = gross * factor
        if reduced < 0:
            reduced = 0
        return reduced


def summarize(invoices):
    totals = {}
    for invoice in invoices:
        totals.setdefault(invoice.customer, 0)
        totals[invoice.customer] += invoice.total()
    return dict(sorted(totals.items()))
