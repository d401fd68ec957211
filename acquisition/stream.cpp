#include "stream.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace qir7311::acquisition {

namespace {

constexpr int kTransferFailed = -1;
constexpr int kOvertaken = -8;
constexpr uint16_t kStatusRegister = 0x8000;
constexpr uint16_t kControlRegister = 0x800D;
constexpr uint16_t kRamAddress = 0x0400;
constexpr uint16_t kNewData = 0x0008; // status bit: a measurement completed since the bit was cleared
constexpr uint16_t kClearNewData = 0x0030; // written to the status register: new data cleared, bits 4 and 5 set
// A subpage word that the library has not stored: it stores 0 or 1.
constexpr uint16_t kUnwritten = 0xFFFF;
// The RAM read's bits on the wire, and the fastest I2C mode: a bus that moves
// them faster is not paced in real time (an emulator in virtual time), so
// there is nothing to wait for.
constexpr double kRamReadBits = 1 + 9 * (1 + 2) + 1 + 9 * (1 + 2 * kRamWords) + 1;
constexpr double kFastestClock = 3'400'000;

double seconds_of(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double monotonic() { return seconds_of(CLOCK_MONOTONIC); }

// A transfer that fails alone is a glitch on the bus (noise on a long line, a
// controller that lost arbitration). A setting's reads and writes are
// idempotent, so each is tried again at once, this many times, before the
// failure reaches the caller.
constexpr int kTransferRetries = 3;

template <typename Call> int retried(Call call) {
    int status = call();
    for (int i = 0; i < kTransferRetries && status == kTransferFailed; ++i) {
        status = call();
    }
    return status;
}

// A measurement of one subpage completes every 2 s / 2**code.
double period_of(int code) { return 2.0 / static_cast<double>(1 << code); }

} // namespace

// The timer's waits on the real bus: the status register through the library,
// sleeps that a stop ends.
class Stream::Bus final : public PacedBus {
  public:
    explicit Bus(Stream &stream) : stream_(stream) {}
    double now() override { return stream_.now(); }
    bool sleep(double seconds) override { return stream_.pause(seconds); }
    int new_data() override {
        std::lock_guard<std::mutex> lock(stream_.bus_);
        uint16_t status = 0;
        const int result = stream_.library_.I2CRead(stream_.address_, kStatusRegister, 1, &status);
        return result < 0 ? result : (status & kNewData) != 0;
    }
    int clear_new_data() override {
        std::lock_guard<std::mutex> lock(stream_.bus_);
        const int result = stream_.library_.I2CWrite(stream_.address_, kStatusRegister, kClearNewData);
        return result < 0 ? result : 0;
    }

  private:
    Stream &stream_;
};

Stream::Stream(const qir7311_entry_points &library, uint8_t address, size_t ring_size, int flags, Clock *clock)
    : library_(library), address_(address), flags_(flags), clock_(clock), slots_(std::max<size_t>(ring_size, 1)) {}

double Stream::now() const { return clock_ != nullptr ? clock_->now() : monotonic(); }

Stream::~Stream() { stop(); }

int Stream::start() {
    std::unique_lock<std::mutex> lock(ring_);
    if (thread_.joinable() && !ended_) {
        return 0;
    }
    lock.unlock();
    if (thread_.joinable()) {
        thread_.join();
    }
    lock.lock();
    head_ = queued_ = 0;
    stop_ = ended_ = false;
    error_ = 0;
    counts_ = {};
    counts_.running = 1;
    lastFrame_ = now();
    try {
        thread_ = std::thread(&Stream::run, this);
    } catch (const std::system_error &error) {
        counts_.running = 0;
        ended_ = true;
        return error.code().value();
    }
    return 0;
}

void Stream::stop() {
    {
        std::lock_guard<std::mutex> lock(ring_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(ring_);
        ended_ = true;
        counts_.running = 0;
    }
    ready_.notify_all();
}

bool Stream::stopping() const {
    std::lock_guard<std::mutex> lock(ring_);
    return stop_;
}

bool Stream::pause(double seconds) {
    if (clock_ != nullptr) {
        clock_->idle(seconds);
        return stopping();
    }
    std::unique_lock<std::mutex> lock(ring_);
    return wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_; });
}

int Stream::take(qir7311_frame_pair &pair, double timeout) {
    std::unique_lock<std::mutex> lock(ring_);
    const auto done = [this] { return queued_ > 0 || ended_; };
    if (timeout < 0) {
        ready_.wait(lock, done);
    } else if (!ready_.wait_for(lock, std::chrono::duration<double>(timeout), done)) {
        return QIR7311_STREAM_TIMEOUT;
    }
    if (queued_ == 0) {
        return error_ != 0 ? error_ : QIR7311_STREAM_ENDED;
    }
    std::memcpy(&pair, &slots_[head_], sizeof pair);
    head_ = (head_ + 1) % slots_.size();
    --queued_;
    return 0;
}

qir7311_stream_counts Stream::counts() const {
    std::lock_guard<std::mutex> lock(ring_);
    return counts_;
}

int Stream::set(int setting, int value) {
    std::lock_guard<std::mutex> lock(bus_);
    const uint8_t a = address_;
    int current = 0, written = 0;
    switch (setting) {
    case QIR7311_SETTING_REFRESH_RATE:
        current = retried([&] { return library_.GetRefreshRate(a); });
        if (current >= 0 && current != value) {
            written = retried([&] { return library_.SetRefreshRate(a, static_cast<uint8_t>(value)); });
        }
        break;
    case QIR7311_SETTING_RESOLUTION:
        current = retried([&] { return library_.GetCurResolution(a); });
        if (current >= 0 && current != value) {
            written = retried([&] { return library_.SetResolution(a, static_cast<uint8_t>(value)); });
        }
        break;
    case QIR7311_SETTING_MODE:
        current = retried([&] { return library_.GetCurMode(a); });
        if (current >= 0 && current != value) {
            written = retried([&] { return value ? library_.SetChessMode(a) : library_.SetInterleavedMode(a); });
        }
        break;
    default:
        return -EINVAL;
    }
    if (current < 0 || written < 0) {
        return current < 0 ? current : written;
    }
    if (current == value) {
        return 0;
    }
    // A measurement takes its settings from control register 1 when it
    // starts, so the one under way at the write still has the old ones. The
    // new-data bit, read after the write, tells what else may be stale:
    // clear, that one measurement is all; set, one completed before the write
    // may be waiting as well, so two.
    uint16_t status = 0;
    const int read = retried([&] { return library_.I2CRead(a, kStatusRegister, 1, &status); });
    if (read < 0) {
        return read;
    }
    stale_ = (status & kNewData) ? 2 : 1;
    control_ = -1;
    ++generation_;
    if (timer_) {
        timer_->restart();
    }
    return 1;
}

void Stream::prepare_timer() {
    // Under bus_. How long a frame read lasts when new data is there (a RAM
    // read and four word transfers: the status poll, the clear, the status
    // read, control register 1) and one word transfer, timed now; the word is
    // control register 1's, since a status read may wait for the sensor where
    // an emulated bus models its poll.
    timed_ = true;
    const int code = library_.GetRefreshRate(address_);
    if (code < 0) {
        return; // read at once; the frame reads report what fails
    }
    uint16_t scratch[kRamWords];
    uint16_t word = 0;
    const double start = now();
    int status = library_.I2CRead(address_, kControlRegister, 1, &word);
    const double between = now();
    if (status >= 0) {
        status = library_.I2CRead(address_, kRamAddress, kRamWords, scratch);
    }
    const double end = now();
    const double poll = between - start;
    const double chain = (end - between) + 4 * poll;
    if (status < 0) {
        return;
    }
    if (chain < kRamReadBits / kFastestClock) {
        // No real bus: the reads keep no time, and a real-time thread reading
        // back to back would only take a core from everything else.
        sched_param param{};
        if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) == 0) {
            std::lock_guard<std::mutex> lock(ring_);
            counts_.realtime = 0;
        }
        return;
    }
    code_ = code;
    timer_.emplace(period_of(code), chain, poll);
}

void Stream::observe(double start, double end, const uint16_t *frame) {
    const int previous = subpage_;
    subpage_ = frame[kSubpageWord];
    if (!timer_) {
        return;
    }
    const int code = (frame[kControlWord] >> 7) & 7;
    if (code != code_) {
        timer_->restart(period_of(code));
        code_ = code;
    } else if (subpage_ == previous) {
        // The subpages alternate: a measurement went by unread, so the timer
        // has lost the sensor's phase.
        timer_->restart();
    } else {
        timer_->read(start, end);
    }
}

int Stream::read_once(uint16_t *frame, uint32_t &generation, bool &stale) {
    std::lock_guard<std::mutex> lock(bus_);
    if (control_ < 0) {
        uint16_t control = 0;
        const int read = library_.I2CRead(address_, kControlRegister, 1, &control);
        if (read < 0) {
            return read;
        }
        control_ = control;
    }
    stale = stale_ > 0;
    generation = generation_;
    // The library stores the subpage word last, just before it reads control
    // register 1: a failure that leaves it written was that read's.
    frame[kSubpageWord] = kUnwritten;
    const double start = now();
    int status = library_.GetFrameData(address_, frame);
    bool readAgain = false;
    if (status == kTransferFailed) {
        const bool onlyControl = frame[kSubpageWord] != kUnwritten;
        status = onlyControl ? read_control(frame) : read_again(frame);
        readAgain = status >= 0 && !onlyControl;
        if (status >= 0) {
            std::lock_guard<std::mutex> count(ring_);
            ++counts_.failed;
        }
    }
    const double end = now();
    if (status >= 0) {
        if (stale) {
            --stale_;
        }
        if (frame_is_sound(frame, static_cast<uint16_t>(control_))) {
            if (readAgain) {
                // Read late in its period: the timer learns nothing of the phase from it.
                subpage_ = frame[kSubpageWord];
                if (timer_) {
                    timer_->restart();
                }
            } else {
                observe(start, end, frame);
            }
            return 0;
        }
        // Either the frame or the register as read before is damaged: the
        // register is read again before the next frame.
        control_ = -1;
        status = QIR7311_FRAME_DAMAGED;
    }
    if (timer_) {
        if (status == kOvertaken) {
            timer_->overtaken();
        } else {
            timer_->restart();
        }
    }
    return status;
}

// A transfer that fails once the library has cleared the new-data flag (the
// RAM read, the status read after it, control register 1) leaves the
// measurement it was reading in the RAM until the next one completes, a
// period later; reading it takes a quarter of the period at code 6 on 1 MHz.
// So it is read again from there, as the library reads it, rather than lost
// with its picture: the RAM, then the status register (no newer measurement
// may have completed meanwhile), then control register 1. The status
// register's subpage tells what the RAM holds: the subpage read last means
// the failure came before the flag was cleared (the library's next read takes
// that measurement) or while waiting for one, and the RAM holds the frame
// delivered already. Under bus_; 0 or 1 (the subpage), or the failure.
int Stream::read_again(uint16_t *frame) {
    uint16_t status = 0;
    if (subpage_ < 0 || library_.I2CRead(address_, kStatusRegister, 1, &status) != 0 || (status & kNewData) ||
        (status & 1) == subpage_) {
        return kTransferFailed;
    }
    uint16_t after = 0;
    uint16_t control = 0;
    if (library_.I2CRead(address_, kRamAddress, kRamWords, frame) != 0 ||
        library_.I2CRead(address_, kStatusRegister, 1, &after) != 0 || (after & kNewData) ||
        library_.I2CRead(address_, kControlRegister, 1, &control) != 0) {
        return kTransferFailed;
    }
    frame[kControlWord] = control;
    frame[kSubpageWord] = after & 1;
    return after & 1;
}

// A frame read whose last transfer, control register 1, failed: the RAM and
// the status after it were read, and the register holds the settings this
// stream wrote. Under bus_; the subpage, or the failure.
int Stream::read_control(uint16_t *frame) {
    uint16_t control = 0;
    const int read = retried([&] { return library_.I2CRead(address_, kControlRegister, 1, &control); });
    if (read < 0) {
        return read;
    }
    frame[kControlWord] = control;
    return frame[kSubpageWord];
}

int Stream::next_frame(uint16_t *frame, uint32_t &generation) {
    int inARow = 0;
    auto backoff = kFirstBackoff;
    while (true) {
        if (stopping()) {
            return 1;
        }
        if ((flags_ & QIR7311_STREAM_FRUGAL) && !timed_) {
            std::lock_guard<std::mutex> lock(bus_);
            prepare_timer();
        }
        Bus bus(*this);
        const int waited = wait_for_measurement(timer_ ? &*timer_ : nullptr, bus);
        if (waited == 0) {
            return 1;
        }
        bool stale = false;
        const int status = waited < 0 ? waited : read_once(frame, generation, stale);
        if (status == 0) {
            lastFrame_ = now();
            if (stale) {
                continue;
            }
            return 0;
        }
        if (status != kTransferFailed && status != kOvertaken && status != QIR7311_FRAME_DAMAGED) {
            return status;
        }
        {
            std::lock_guard<std::mutex> lock(ring_);
            ++(status == kOvertaken ? counts_.overtaken
                                    : status == QIR7311_FRAME_DAMAGED ? counts_.damaged : counts_.failed);
        }
        ++inARow;
        const double longest = std::max(kLongestWithoutFrame, 3 * period_of(std::max(code_, 0)));
        if (inARow >= kFailuresInARow || now() - lastFrame_ > longest) {
            return status;
        }
        if (inARow >= kRetriesAtOnce) {
            if (pause(std::chrono::duration<double>(backoff).count())) {
                return 1;
            }
            backoff = std::min(2 * backoff, kLongestBackoff);
        }
    }
}

void Stream::put(const Read &first, const Read &second) {
    const double when = now();
    {
        std::lock_guard<std::mutex> lock(ring_);
        if (queued_ == slots_.size()) {
            head_ = (head_ + 1) % slots_.size();
            --queued_;
            ++counts_.dropped;
        }
        qir7311_frame_pair &slot = slots_[(head_ + queued_) % slots_.size()];
        std::memcpy(slot.words[0], first.words, sizeof slot.words[0]);
        std::memcpy(slot.words[1], second.words, sizeof slot.words[1]);
        slot.numbers[0] = first.number;
        slot.numbers[1] = second.number;
        slot.timestamps[0] = first.wall;
        slot.timestamps[1] = second.wall;
        slot.monotonic = when;
        slot.generation = second.generation;
        ++queued_;
        ++counts_.pairs;
    }
    ready_.notify_all();
}

void Stream::end(int status) {
    {
        std::lock_guard<std::mutex> lock(ring_);
        error_ = status;
        ended_ = true;
        counts_.running = 0;
    }
    ready_.notify_all();
}

void Stream::run() {
    if (flags_ & QIR7311_STREAM_REALTIME) {
        sched_param param{};
        param.sched_priority = kRealtimePriority;
        const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        std::lock_guard<std::mutex> lock(ring_);
        counts_.realtime = realtime;
    }
    uint16_t buffers[2][kFrameWords];
    Read frame{buffers[0], 0, 0, 0};
    Read pending{buffers[1], 0, 0, 0};
    bool hasPending = false;
    int waited = 0;
    while (true) {
        const int status = next_frame(frame.words, frame.generation);
        if (status != 0) {
            end(status < 0 ? status : 0);
            return;
        }
        frame.wall = seconds_of(CLOCK_REALTIME);
        {
            std::lock_guard<std::mutex> lock(ring_);
            frame.number = counts_.frames++;
        }
        const bool sameSettings = hasPending && pending.generation == frame.generation;
        if (sameSettings && pending.words[kSubpageWord] != frame.words[kSubpageWord]) {
            put(pending, frame);
            hasPending = false;
            waited = 0;
            continue;
        }
        if (sameSettings) {
            if (++waited >= kMaxFramesPerPicture - 1) {
                end(QIR7311_STREAM_ONE_SUBPAGE);
                return;
            }
        } else {
            waited = 0;
        }
        std::swap(frame, pending);
        hasPending = true;
    }
}

} // namespace qir7311::acquisition
