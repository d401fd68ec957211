"""Frugal waits: when to ask the sensor for its next frame.

The library's frame read polls the status register back to back until a
measurement completes, one bus transfer (and one system call) after another.
Called right after the previous frame, it would poll through the whole
measurement period. But the sensor completes measurements at a fixed period,
so the host can sleep until shortly before the next one is due and only then
call the library, which then finds the new data within a poll or two.

The period runs on the sensor's own clock, a few percent off the host's, and
the phase is unknown at first. So the timer keeps a window of host times in
which the next measurement completes and narrows it from what it observes:

- a frame read that had to poll (it took longer than a read whose first poll
  finds new data) saw the measurement complete: its time is known to about a
  poll;
- a read whose first poll found new data only bounds it from above;
- while the window is wide (at the start, after a setting change), the host
  looks for the completion itself with single status reads spread over the
  window, each narrowing it, instead of polling through it.

Completions that are known exactly, measurements apart, give the period on the
host's clock. Most reads aim just after the window, so the first poll finds
the data; one in ``PROBE_EVERY`` aims just before it, to see the completion and
keep the phase. Sleeps end late by a little that the timer learns and allows for.

The timer only plans: it is given the times of what was done and is asked when
to act next, so it runs the same on a simulated sensor as on the bus.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Protocol

# The sensor's clock may differ from the host's by this share before its
# period has been measured.
CLOCK_TOLERANCE = 0.05
# Least uncertainty kept on the period, a share of it on either side: the
# sensor's clock wanders a little with its temperature.
PERIOD_FLOOR = 2e-6
# A window wider than this many polls is searched with status reads.
SEARCH_POLLS = 12
# Status reads spread over a window searched in one period.
SEARCH_STEPS = 8
# One read in this many aims before the window, to see the completion.
PROBE_EVERY = 8
# A read aimed after the window starts at most this share of the slack after
# the completion (the rest is for a sleep that ends later than usual).
LATE_SHARE = 0.75
# A read that leaves less of the period than this (1 MHz at code 7 leaves
# 0.4 ms) is followed by the next at once.
LEAST_SLACK = 1e-3
# Observations in a row at odds with what is known before the timer starts over.
MISSES_TO_RESTART = 3
# Pause between the status reads of a bounded wait that no timer plans.
UNPLANNED_PAUSE = 0.001
# Share of the spread of read durations kept from one read known to find its
# data at once to the next: a spread once seen fades slowly.
SPREAD_DECAY = 0.98
# Weight of a new observation in the running estimates of the sleep's lateness.
LATENESS_WEIGHT = 0.1


READ, CHECK, CLEAR = "read", "check", "clear"


@dataclass(frozen=True)
class Plan:
    """At host time ``at``: READ the frame (the library waits for new data), CHECK the
    status register for new data, or CLEAR its new-data bit (discarding what waits)."""

    at: float
    action: str


class FrameTimer:
    """Plans frame reads for a sensor whose nominal period is ``period`` seconds and
    whose frame read lasts ``chain`` seconds when the data is there.

    Everything known is kept as bounds: the period lies in [``shortest``,
    ``longest``]; measurement number ``n`` completed in an interval (low, high]
    of host time. Bounds only narrow; when two contradict each other (a
    miscount, a sensor restarted), the timer starts again from the nominal period.
    """

    def __init__(self, period: float, chain: float, poll: float):
        self.nominal = period
        # How long a frame read lasts when its first poll finds new data, and
        # one status read: timed apart (a RAM read and word transfers) rather
        # than taken from a first read, which may have been overtaken and run twice.
        self.chain = chain
        self.poll = poll
        # How much longer than the chain a read that found its data at once
        # may still take (the host's scheduling, the adapter's overhead).
        self.spread = poll
        self._calibrated = False  # the chain taken from a read known to find its data at once
        self.lateness = 0.0  # how late a sleep ends, on average
        self.jitter = 0.0  # how far from that it varies, on average
        self._target: float | None = None  # when the last plan meant to act, after a sleep
        self._fresh = True  # no frame read yet: new data that waits may be of any age
        self.restart(period)

    def restart(self, period: float | None = None) -> None:
        """Forget the phase; with ``period``, a new nominal period, forget the period too."""
        if period is not None:
            self.nominal = period
            self.shortest = period * (1 - CLOCK_TOLERANCE)
            self.longest = period * (1 + CLOCK_TOLERANCE)
        self._base: tuple[float, float, int] | None = None  # the first observation: (low, high, number)
        self._last: tuple[float, float, int] | None = None  # the latest
        self._window = (-math.inf, math.inf)  # of the next measurement, number _last + 1
        self._at_once = False  # read without waiting: the window proved wrong
        self._since_probe = 0
        self._misses = 0  # observations in a row at odds with what is known
        self._clear = False  # new data of unknown age waits: discard it
        self._found = False  # a status read has just found new data
        self._searched: float | None = None  # start of the search's last status read that found nothing
        # How narrow a search can make a window: one worth searching is wider.
        self._resolution = 0.0
        self._missed = 0.0  # how long the search's last status read that found nothing took
        self._step = 0.0

    @property
    def period(self) -> float:
        """The best estimate of the period on the host's clock."""
        return (self.shortest + self.longest) / 2

    # -- planning ------------------------------------------------------------

    @property
    def clearing(self) -> bool:
        """Whether the new data that waits is to be discarded first."""
        return self._clear

    @property
    def slack(self) -> float:
        """How late after a completion a frame read may start and still end before the next."""
        return self.period - self.chain

    def plan(self, now: float) -> Plan:
        """What to do next, seen at host time ``now``."""
        low, high = self._window
        poll = self.poll
        margin = poll + 2 * self.jitter
        safe = self.slack / 2  # the latest start after a completion that is planned for
        if self._clear:
            plan = Plan(now, CLEAR)
        elif self._at_once or high < now:
            plan = Plan(now, READ)  # completed already: its data waits
        elif math.isinf(low):
            plan = Plan(now, CHECK)
        elif self.slack < LEAST_SLACK:
            # A read leaves so little of the period that the next must start at
            # once: a sleep that short would save a few polls and risk the frame.
            plan = Plan(now, READ)
        elif self._searched is None and low < now and high - low < safe and self.chain > self.period / 2:
            # Inside its window already (the last read ended late) with little
            # time to spare: a status read first would only lose more.
            plan = Plan(now, READ)
        elif high - low > max(SEARCH_POLLS * poll, 2 * self._resolution):
            if not self._step:
                self._step = min(max((high - low) / SEARCH_STEPS, 2 * poll), safe)
            start = low if self._searched is None else self._searched + self._step
            plan = Plan(max(now, start), CHECK)
        elif self._since_probe >= PROBE_EVERY or high - low + margin > LATE_SHARE * self.slack:
            plan = Plan(max(now, low - margin), READ)
        else:
            plan = Plan(max(now, high + margin), READ)
        self._target = plan.at if plan.at > now else None
        return plan

    def sleep_for(self, plan: Plan, now: float) -> float:
        """How long to sleep for ``plan``: less the usual lateness of a sleep."""
        return max(0.0, plan.at - now - self.lateness)

    # -- observations ------------------------------------------------------

    def _woke(self, start: float) -> None:
        if self._target is None:
            return
        residual = start - self._target
        self.lateness += LATENESS_WEIGHT * residual
        self.jitter += LATENESS_WEIGHT * (abs(residual) - self.jitter)
        self._target = None

    def checked(self, start: float, end: float, ready: bool) -> None:
        """A status read from ``start`` to ``end`` found new data (``ready``) or none."""
        self._woke(start)
        self.poll = min(self.poll, end - start)
        low, high = self._window
        if ready and math.isinf(low) and self._fresh and self.chain > self.period / 2:
            # Data of unknown age, read so slowly that the next measurement
            # would likely overtake it: discard it and watch for the next.
            self._clear = True
            return
        if ready:
            # Completed after the search's last read that found nothing, and
            # before this one sampled the register.
            if self._searched is not None:
                low = max(low, self._searched)
                # Two status reads bound a completion: the one that found
                # nothing and this one. Searching narrows no further.
                self._resolution = self._missed + end - start
            self._window = (low, min(high, end))
            self._searched, self._step = None, 0.0
            self._found = True
            return
        if high < end:
            # Not complete by the end of its window: the window was wrong, or
            # the sensor's time does not follow the host's (as an emulator's
            # virtual time does not). The library's own wait finds it.
            self.restart(self.nominal)
            self._at_once = True
            return
        self._searched, self._missed = start, end - start
        if math.isinf(high):
            # Measurements complete every period: the next within one from here.
            high = end + self.longest
        self._window = (max(low, start), high)

    def overtaken(self) -> None:
        """A read was overtaken again and again (-8). Read so slowly that each retry
        would be overtaken as well, it waits for the next measurement instead:
        the new data there now is discarded."""
        self.restart()
        self._clear = self.chain > self.period / 2

    def cleared(self, start: float, end: float) -> None:
        """The new-data bit was cleared from ``start`` to ``end``."""
        self._woke(start)
        self._clear = False
        self._window = (start, end + self.longest)
        self._searched, self._step = None, 0.0

    def read(self, start: float, end: float) -> None:
        """A frame read ran from ``start`` to ``end``."""
        self._woke(start)
        self._searched, self._step = None, 0.0
        self._at_once = self._fresh = False
        duration = end - start
        poll = self.poll
        if self._found:
            # Its data was there: this is how long a read takes.
            if self._calibrated:
                self.spread = max(SPREAD_DECAY * self.spread, duration - self.chain, poll)
                self.chain = min(self.chain, duration)
            else:
                self.chain, self._calibrated = duration, True
            self._found = False
        elif duration < self.chain:
            self.spread += self.chain - duration
            self.chain = duration
        number = self._last[2] + 1 if self._last is not None else 0
        low, high = self._window
        # A read that began after its window found the data waiting, however
        # long it took (the host may have been busy elsewhere meanwhile).
        after = math.isfinite(high) and start >= high
        if not after and duration > self.chain + max(0.5 * poll, self.spread):
            # It polled: the poll that found the data began a chain before the
            # end, and after the read began, since the first found nothing.
            found = end - self.chain
            observed = (max(start, found - poll - self.spread), found + poll)
            if math.isfinite(low) and math.isfinite(high) and found > high:
                number += max(0, round((found - (low + high) / 2) / self.period))
            self._since_probe = 0
        else:
            # The first poll found the data: it completed before that poll
            # ended, the latest of the measurements due by then.
            bound = start + poll + self.spread
            if math.isfinite(low) and bound > low + self.shortest:
                later = math.floor((bound - low) / self.shortest)
                number += later
                low, high = low + later * self.shortest, high + later * self.longest
            observed = (low if math.isfinite(low) else bound - self.longest, min(high, bound))
            self._since_probe += 1
        self._observe(observed, number)

    def _observe(self, observed: tuple[float, float], number: int) -> None:
        """Measurement ``number`` completed within ``observed``: narrow what is known."""
        low, high = observed
        known = [k for k in (self._base, self._last) if k is not None and k[2] < number]
        for when_low, when_high, count in ((k[0], k[1], number - k[2]) for k in known):
            low = max(low, when_low + count * self.shortest)
            high = min(high, when_high + count * self.longest)
        if low > high:
            # At odds with all that is known: a host held up in the middle of a
            # read, or a sensor restarted. Once is ignored; again, start over.
            self._misses += 1
            if self._misses < MISSES_TO_RESTART and self._last is not None:
                count = number - self._last[2]
                low = self._last[0] + count * self.shortest
                high = self._last[1] + count * self.longest
                self._remember(low, high, number)
                return
            self.restart(self.nominal)
            low, high = observed
            number = 0
        else:
            self._misses = 0
            for when_low, when_high, count in ((k[0], k[1], number - k[2]) for k in known):
                self.shortest = max(self.shortest, (low - when_high) / count)
                self.longest = min(self.longest, (high - when_low) / count)
            floor = PERIOD_FLOOR * self.nominal
            if self.longest - self.shortest < 2 * floor:
                middle = self.period
                self.shortest, self.longest = middle - floor, middle + floor
        self._remember(low, high, number)

    def _remember(self, low: float, high: float, number: int) -> None:
        self._last = (low, high, number)
        if self._base is None or high - low < (self._base[1] - self._base[0]) / 4:
            self._base = self._last
        self._window = (low + self.shortest, high + self.longest)
        if self._window[1] - self._window[0] > self.nominal / 2:
            self._window = (max(self._window[0], high), self._window[1])



class StatusBus(Protocol):
    """The status register as the wait reads and clears it."""

    def new_data(self) -> bool: ...

    def clear_new_data(self) -> None: ...


def wait_for_measurement(
    timer: FrameTimer | None, clock: Callable[[], float], sleep: Callable[[float], bool], bus: StatusBus,
    deadline: float | None = None,
) -> bool:
    """Wait as ``timer`` plans until a frame read may start; False when ``sleep`` was interrupted.

    ``clock()`` gives the host time, ``sleep(seconds)`` sleeps and returns True
    when interrupted; ``bus.new_data()`` reads the status register and returns
    whether it shows new data, ``bus.clear_new_data()`` clears that bit. With
    a ``deadline`` (a ``clock()`` time) the wait ends only once new data is
    there, so that the library's own wait cannot outlast it: TimeoutError when
    it has not come by then. Without a timer, and without a deadline, the
    library does all the waiting.
    """
    if timer is None and deadline is None:
        return True
    while True:
        now = clock()
        if timer is not None:
            plan = timer.plan(now)
            at, action, pause = plan.at, plan.action, timer.sleep_for(plan, now)
            if action == READ and deadline is not None:
                action = CHECK
        else:
            at, action, pause = now, CHECK, 0.0
        if deadline is not None and at > deadline:
            at, action, pause = deadline, CHECK, deadline - now
        if pause > 0 and sleep(pause):
            return False
        if action == READ:
            return True
        start = clock()
        if action == CLEAR:
            bus.clear_new_data()
            assert timer is not None  # only a timer plans a clear
            timer.cleared(start, clock())
            continue
        ready = bus.new_data()
        end = clock()
        if timer is not None:
            timer.checked(start, end, ready)
        if ready and not (timer is not None and timer.clearing):
            return True
        if deadline is not None and end >= deadline:
            raise TimeoutError("no new frame from the sensor in time")
        if timer is None and deadline is not None and sleep(min(UNPLANNED_PAUSE, deadline - end)):
            return False
