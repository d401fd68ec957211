// The acquisition thread: frames read through the library's entry points,
// paced by the frame timer, paired by subpage, handed to a bounded ring.
//
// The thread takes no lock of its caller's (Python's least of all): it needs
// the core only at a frame's completion, which at 1 MHz and code 7 leaves
// 0.47 ms of the 15.6 ms period for the next read to start, so it asks for
// SCHED_FIFO at a modest priority, above every normal task and below the
// kernel's own real-time threads.
#ifndef QIR7311_ACQUISITION_STREAM_H
#define QIR7311_ACQUISITION_STREAM_H

#include "frame.h"
#include "frame_timer.h"
#include "qir7311_acquisition.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qir7311::acquisition {

// The sensor delivers the two subpages in turn; a pair waits this many frames
// at most for the other one.
constexpr int kMaxFramesPerPicture = 8;
// The thread's real-time priority: modest, of the 1 to 99 of SCHED_FIFO.
constexpr int kRealtimePriority = 10;
// A failed transfer (-1), an overtaken read (-8) or a damaged frame
// (QIR7311_FRAME_DAMAGED) is retried at once, then,
// from the kRetriesAtOnce-th in a row, after a back-off from kFirstBackoff
// doubling up to kLongestBackoff: a glitch on the bus costs one frame, a
// sensor that browns out is not hammered. The stream fails after
// kFailuresInARow in a row (at 2 % of transfers failing, about one frame read
// in ten fails, so ten in a row is a dead bus, not bad luck) or when no frame
// has come for kLongestWithoutFrame or three periods, whichever is longer.
constexpr int kRetriesAtOnce = 2;
constexpr std::chrono::milliseconds kFirstBackoff{2};
constexpr std::chrono::milliseconds kLongestBackoff{64};
constexpr int kFailuresInARow = 10;
constexpr double kLongestWithoutFrame = 2.0;

// The time the stream reads by: the host's monotonic clock and sleeps that a
// stop ends, unless another is given (an emulated sensor's virtual time).
class Clock {
  public:
    virtual ~Clock() = default;
    virtual double now() = 0;
    // Lets `seconds` pass.
    virtual void idle(double seconds) = 0;
};

class Stream {
  public:
    // `clock` (not owned; nullptr: the host's) times the reads and the sleeps.
    Stream(const qir7311_entry_points &library, uint8_t address, size_t ring_size, int flags,
           Clock *clock = nullptr);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    int start();
    void stop();
    int take(qir7311_frame_pair &pair, double timeout);
    int set(int setting, int value);
    qir7311_stream_counts counts() const;

  private:
    class Bus;
    friend class Bus;

    void run();
    // One frame measured entirely with the current settings into `frame`: 0,
    // 1 when stopping, or the error code that ends the stream.
    int next_frame(uint16_t *frame, uint32_t &generation);
    int read_once(uint16_t *frame, uint32_t &generation, bool &stale);
    int read_again(uint16_t *frame);
    int read_control(uint16_t *frame);
    void prepare_timer();
    void observe(double start, double end, const uint16_t *frame);
    // A frame as read: its words, its number in the stream, when it was read
    // (wall clock) and the settings it was measured with.
    struct Read {
        uint16_t *words;
        uint64_t number;
        double wall;
        uint32_t generation;
    };
    void put(const Read &first, const Read &second);
    void end(int status);
    // Sleeps up to `seconds` unless stopping; true when stopping.
    bool pause(double seconds);
    bool stopping() const;
    double now() const;

    const qir7311_entry_points library_;
    const uint8_t address_;
    const int flags_;
    Clock *const clock_;

    // The bus: one sequence of library calls at a time, the thread's frame
    // reads or a setting change from the caller's thread.
    std::mutex bus_;
    std::optional<FrameTimer> timer_;
    int code_ = -1;     // the refresh-rate code the timer plans for
    int subpage_ = -1;  // of the frame read last
    int stale_ = 0;     // frames to discard: they may have been measured before a setting change
    int control_ = -1;  // control register 1 as last read; -1: read it before the next frame
    uint32_t generation_ = 0;
    bool timed_ = false; // the frame read has been timed: the timer made, or no pacing
    double lastFrame_ = 0; // when the latest frame (or the start) came, on the monotonic clock

    mutable std::mutex ring_;
    std::condition_variable ready_; // a pair queued, or the stream ended
    std::condition_variable wake_;  // the thread's sleeps end: stopping
    std::vector<qir7311_frame_pair> slots_;
    size_t head_ = 0, queued_ = 0;
    bool stop_ = false, ended_ = false;
    int error_ = 0;
    qir7311_stream_counts counts_{};
    std::thread thread_;
};

} // namespace qir7311::acquisition

#endif
