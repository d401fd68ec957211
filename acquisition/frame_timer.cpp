#include "frame_timer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qir7311::acquisition {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

FrameTimer::FrameTimer(double period, double chain, double poll)
    : nominal_(period), chain_(chain), poll_(poll), spread_(poll) {
    restart(period);
}

void FrameTimer::restart(double period) {
    if (period > 0) {
        nominal_ = period;
        shortest_ = period * (1 - kClockTolerance);
        longest_ = period * (1 + kClockTolerance);
    }
    hasBase_ = hasLast_ = false;
    windowLow_ = -kInf;
    windowHigh_ = kInf;
    atOnce_ = false;
    sinceProbe_ = 0;
    misses_ = 0;
    clear_ = false;
    found_ = false;
    searching_ = false;
    resolution_ = 0;
    missed_ = 0;
    step_ = 0;
}

Plan FrameTimer::plan(double now) {
    const double low = windowLow_, high = windowHigh_;
    const double margin = poll_ + 2 * jitter_;
    const double safe = slack() / 2; // the latest start after a completion that is planned for
    Plan plan{now, Action::Read};
    if (clear_) {
        plan = {now, Action::Clear};
    } else if (atOnce_ || high < now) {
        plan = {now, Action::Read}; // completed already: its data waits
    } else if (std::isinf(low)) {
        plan = {now, Action::Check};
    } else if (slack() < kLeastSlack) {
        // A read leaves so little of the period that the next must start at
        // once: a sleep that short would save a few polls and risk the frame.
        plan = {now, Action::Read};
    } else if (!searching_ && low < now && high - low < safe && chain_ > period() / 2) {
        // Inside its window already (the last read ended late) with little
        // time to spare: a status read first would only lose more.
        plan = {now, Action::Read};
    } else if (high - low > std::max(kSearchPolls * poll_, 2 * resolution_)) {
        if (step_ == 0) {
            step_ = std::min(std::max((high - low) / kSearchSteps, 2 * poll_), safe);
        }
        const double start = searching_ ? searched_ + step_ : low;
        plan = {std::max(now, start), Action::Check};
    } else if (sinceProbe_ >= kProbeEvery || high - low + margin > kLateShare * slack()) {
        plan = {std::max(now, low - margin), Action::Read};
    } else {
        plan = {std::max(now, high + margin), Action::Read};
    }
    targeted_ = plan.at > now;
    target_ = plan.at;
    return plan;
}

double FrameTimer::sleep_for(const Plan &plan, double now) const {
    return std::max(0.0, plan.at - now - lateness_);
}

void FrameTimer::woke(double start) {
    if (!targeted_) {
        return;
    }
    const double residual = start - target_;
    lateness_ += kLatenessWeight * residual;
    jitter_ += kLatenessWeight * (std::abs(residual) - jitter_);
    targeted_ = false;
}

void FrameTimer::checked(double start, double end, bool ready) {
    woke(start);
    poll_ = std::min(poll_, end - start);
    double low = windowLow_, high = windowHigh_;
    if (ready && std::isinf(low) && fresh_ && chain_ > period() / 2) {
        // Data of unknown age, read so slowly that the next measurement
        // would likely overtake it: discard it and watch for the next.
        clear_ = true;
        return;
    }
    if (ready) {
        // Completed after the search's last read that found nothing, and
        // before this one sampled the register.
        if (searching_) {
            low = std::max(low, searched_);
            // Two status reads bound a completion: the one that found
            // nothing and this one. Searching narrows no further.
            resolution_ = missed_ + end - start;
        }
        windowLow_ = low;
        windowHigh_ = std::min(high, end);
        searching_ = false;
        step_ = 0;
        found_ = true;
        return;
    }
    if (high < end) {
        // Not complete by the end of its window: the window was wrong, or the
        // sensor's time does not follow the host's (as an emulator's virtual
        // time does not). The library's own wait finds it.
        restart(nominal_);
        atOnce_ = true;
        return;
    }
    searching_ = true;
    searched_ = start;
    missed_ = end - start;
    if (std::isinf(high)) {
        // Measurements complete every period: the next within one from here.
        high = end + longest_;
    }
    windowLow_ = std::max(low, start);
    windowHigh_ = high;
}

void FrameTimer::overtaken() {
    restart();
    clear_ = chain_ > period() / 2;
}

void FrameTimer::cleared(double start, double end) {
    woke(start);
    clear_ = false;
    windowLow_ = start;
    windowHigh_ = end + longest_;
    searching_ = false;
    step_ = 0;
}

void FrameTimer::read(double start, double end) {
    woke(start);
    searching_ = false;
    step_ = 0;
    atOnce_ = fresh_ = false;
    const double duration = end - start;
    const double poll = poll_;
    if (found_) {
        // Its data was there: this is how long a read takes.
        if (calibrated_) {
            spread_ = std::max({kSpreadDecay * spread_, duration - chain_, poll});
            chain_ = std::min(chain_, duration);
        } else {
            chain_ = duration;
            calibrated_ = true;
        }
        found_ = false;
    } else if (duration < chain_) {
        spread_ += chain_ - duration;
        chain_ = duration;
    }
    long number = hasLast_ ? last_.number + 1 : 0;
    double low = windowLow_, high = windowHigh_;
    // A read that began after its window found the data waiting, however long
    // it took (the host may have been busy elsewhere meanwhile).
    const bool after = std::isfinite(high) && start >= high;
    double observedLow, observedHigh;
    if (!after && duration > chain_ + std::max(0.5 * poll, spread_)) {
        // It polled: the poll that found the data began a chain before the
        // end, and after the read began, since the first found nothing.
        const double found = end - chain_;
        observedLow = std::max(start, found - poll - spread_);
        observedHigh = found + poll;
        if (std::isfinite(low) && std::isfinite(high) && found > high) {
            number += std::max(0L, static_cast<long>(std::nearbyint((found - (low + high) / 2) / period())));
        }
        sinceProbe_ = 0;
    } else {
        // The first poll found the data: it completed before that poll ended,
        // the latest of the measurements due by then.
        const double bound = start + poll + spread_;
        if (std::isfinite(low) && bound > low + shortest_) {
            const double later = std::floor((bound - low) / shortest_);
            number += static_cast<long>(later);
            low += later * shortest_;
            high += later * longest_;
        }
        observedLow = std::isfinite(low) ? low : bound - longest_;
        observedHigh = std::min(high, bound);
        sinceProbe_ += 1;
    }
    observe(observedLow, observedHigh, number);
}

void FrameTimer::observe(double observedLow, double observedHigh, long number) {
    double low = observedLow, high = observedHigh;
    Known known[2];
    int count = 0;
    if (hasBase_ && base_.number < number) {
        known[count++] = base_;
    }
    if (hasLast_ && last_.number < number) {
        known[count++] = last_;
    }
    for (int i = 0; i < count; ++i) {
        const double apart = static_cast<double>(number - known[i].number);
        low = std::max(low, known[i].low + apart * shortest_);
        high = std::min(high, known[i].high + apart * longest_);
    }
    if (low > high) {
        // At odds with all that is known: a host held up in the middle of a
        // read, or a sensor restarted. Once is ignored; again, start over.
        misses_ += 1;
        if (misses_ < kMissesToRestart && hasLast_) {
            const double apart = static_cast<double>(number - last_.number);
            remember(last_.low + apart * shortest_, last_.high + apart * longest_, number);
            return;
        }
        restart(nominal_);
        low = observedLow;
        high = observedHigh;
        number = 0;
    } else {
        misses_ = 0;
        for (int i = 0; i < count; ++i) {
            const double apart = static_cast<double>(number - known[i].number);
            shortest_ = std::max(shortest_, (low - known[i].high) / apart);
            longest_ = std::min(longest_, (high - known[i].low) / apart);
        }
        const double floor = kPeriodFloor * nominal_;
        if (longest_ - shortest_ < 2 * floor) {
            const double middle = period();
            shortest_ = middle - floor;
            longest_ = middle + floor;
        }
    }
    remember(low, high, number);
}

void FrameTimer::remember(double low, double high, long number) {
    last_ = {low, high, number};
    hasLast_ = true;
    if (!hasBase_ || high - low < (base_.high - base_.low) / 4) {
        base_ = last_;
        hasBase_ = true;
    }
    windowLow_ = low + shortest_;
    windowHigh_ = high + longest_;
    if (windowHigh_ - windowLow_ > nominal_ / 2) {
        windowLow_ = std::max(windowLow_, high);
    }
}

int wait_for_measurement(FrameTimer *timer, PacedBus &bus) {
    if (timer == nullptr) {
        return 1;
    }
    while (true) {
        const double now = bus.now();
        const Plan plan = timer->plan(now);
        const double pause = timer->sleep_for(plan, now);
        if (pause > 0 && bus.sleep(pause)) {
            return 0;
        }
        if (plan.action == Action::Read) {
            return 1;
        }
        const double start = bus.now();
        if (plan.action == Action::Clear) {
            const int status = bus.clear_new_data();
            if (status < 0) {
                return status;
            }
            timer->cleared(start, bus.now());
            continue;
        }
        const int ready = bus.new_data();
        if (ready < 0) {
            return ready;
        }
        timer->checked(start, bus.now(), ready != 0);
        if (ready && !timer->clearing()) {
            return 1;
        }
    }
}

} // namespace qir7311::acquisition
