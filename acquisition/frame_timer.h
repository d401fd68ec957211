// Frugal waits: when to ask the sensor for its next frame.
//
// The library's frame read polls the status register back to back until a
// measurement completes. The sensor completes measurements at a fixed period
// of its own clock (a few percent off the host's, at an unknown phase), so the
// host can sleep until shortly before the next one is due. The timer keeps a
// window of host times in which the next measurement completes and narrows it
// from what it observes: a read that had to poll saw the completion (known to
// about a poll), a read whose first poll found data only bounds it from above,
// and while the window is wide, single status reads spread over it look for
// the completion. Completions known exactly, measurements apart, give the
// period on the host's clock. Most reads aim just after the window; one in
// kProbeEvery aims just before it, to keep the phase. Sleeps end late by a
// little that the timer learns and allows for.
//
// The timer only plans: it is given the times of what was done and asked when
// to act next, so it runs the same on a simulated sensor as on the bus.
#ifndef QIR7311_ACQUISITION_FRAME_TIMER_H
#define QIR7311_ACQUISITION_FRAME_TIMER_H

namespace qir7311::acquisition {

// The sensor's clock may differ from the host's by this share before its
// period has been measured.
constexpr double kClockTolerance = 0.05;
// Least uncertainty kept on the period, a share of it on either side: the
// sensor's clock wanders a little with its temperature.
constexpr double kPeriodFloor = 2e-6;
// A window wider than this many polls is searched with status reads.
constexpr double kSearchPolls = 12;
// Status reads spread over a window searched in one period.
constexpr double kSearchSteps = 8;
// One read in this many aims before the window, to see the completion.
constexpr int kProbeEvery = 8;
// A read aimed after the window starts at most this share of the slack after
// the completion (the rest is for a sleep that ends later than usual).
constexpr double kLateShare = 0.75;
// A read that leaves less of the period than this (1 MHz at code 7 leaves
// 0.4 ms) is followed by the next at once.
constexpr double kLeastSlack = 1e-3;
// Observations in a row at odds with what is known before the timer starts over.
constexpr int kMissesToRestart = 3;
// Share of the spread of read durations kept from one read known to find its
// data at once to the next: a spread once seen fades slowly.
constexpr double kSpreadDecay = 0.98;
// Weight of a new observation in the running estimates of the sleep's lateness.
constexpr double kLatenessWeight = 0.1;

enum class Action { Read, Check, Clear };

// At host time `at`: Read the frame (the library waits for new data), Check
// the status register for new data, or Clear its new-data bit.
struct Plan {
    double at;
    Action action;
};

class FrameTimer {
  public:
    // For a sensor whose nominal period is `period` seconds, a frame read that
    // lasts `chain` seconds when the data is there, and one word read `poll`.
    FrameTimer(double period, double chain, double poll);

    // Forget the phase; with a period (> 0), a new nominal period: forget the period too.
    void restart(double period = 0);

    double period() const { return (shortest_ + longest_) / 2; }
    double shortest() const { return shortest_; }
    double longest() const { return longest_; }
    double chain() const { return chain_; }
    double poll() const { return poll_; }
    // Whether the new data that waits is to be discarded first.
    bool clearing() const { return clear_; }
    // How late after a completion a frame read may start and still end before the next.
    double slack() const { return period() - chain_; }

    Plan plan(double now);
    // How long to sleep for `plan`: less the usual lateness of a sleep.
    double sleep_for(const Plan &plan, double now) const;

    // A status read from `start` to `end` found new data (`ready`) or none.
    void checked(double start, double end, bool ready);
    // A read was overtaken again and again (-8): read so slowly that each retry
    // would be overtaken too, it waits for the next measurement instead.
    void overtaken();
    void cleared(double start, double end);
    void read(double start, double end);

  private:
    struct Known {
        double low, high;
        long number;
    };

    void woke(double start);
    void observe(double low, double high, long number);
    void remember(double low, double high, long number);

    double nominal_;
    double shortest_ = 0, longest_ = 0;
    // How long a frame read lasts when its first poll finds new data, and one
    // status read: timed apart rather than taken from a first read, which may
    // have been overtaken and run twice.
    double chain_, poll_;
    // How much longer than the chain a read that found its data at once may
    // still take (the host's scheduling, the adapter's overhead).
    double spread_;
    bool calibrated_ = false;
    double lateness_ = 0, jitter_ = 0;
    bool targeted_ = false; // the last plan meant to act at target_, after a sleep
    double target_ = 0;
    bool fresh_ = true; // no frame read yet: new data that waits may be of any age

    bool hasBase_ = false, hasLast_ = false;
    Known base_{}, last_{};
    double windowLow_ = 0, windowHigh_ = 0; // of the next measurement, number last_ + 1
    bool atOnce_ = false;                  // read without waiting: the window proved wrong
    int sinceProbe_ = 0;
    int misses_ = 0;
    bool clear_ = false; // new data of unknown age waits: discard it
    bool found_ = false; // a status read has just found new data
    bool searching_ = false; // searched_ holds the start of the search's last read that found nothing
    double searched_ = 0;
    double resolution_ = 0; // how narrow a search can make a window
    double missed_ = 0;     // how long the search's last status read that found nothing took
    double step_ = 0;
};

// What the waits act on: the host's clock and sleep, the status register.
class PacedBus {
  public:
    virtual ~PacedBus() = default;
    virtual double now() = 0;
    // Sleeps; true when interrupted (the stream stops).
    virtual bool sleep(double seconds) = 0;
    // Whether the status register shows new data (1) or not (0), or the library's error code.
    virtual int new_data() = 0;
    // Clears the new-data bit, as a frame read does before it reads the RAM: 0, or the error code.
    virtual int clear_new_data() = 0;
};

// Waits as `timer` plans until a frame read may start: 1 then, 0 when the sleep
// was interrupted, or the error code of a status transfer. Without a timer the
// library does all the waiting.
int wait_for_measurement(FrameTimer *timer, PacedBus &bus);

} // namespace qir7311::acquisition

#endif
