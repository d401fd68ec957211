// The camera over the library and the acquisition engine: one engine stream
// per camera reads every frame, for read_picture() (started for one pair) as
// for stream(), so that settings always change between two frame reads and
// frames measured before a change never reach a picture.
#include "qir7311/camera.hpp"
#include "camera_access.h"

#include "QIR7311_API.h"
#include "QIR7311_I2C_Driver.h"
#include "qir7311_acquisition.h"
#include "stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace qir7311 {

namespace {

// The entries are matched to the struct's members by position, so their order must follow its
// declaration; two neighbours with the same signature could be swapped without an error from the
// compiler. The engine and qir7311_picture() both work through this table.
const qir7311_entry_points kLibrary = {QIR7311_I2CRead,
                                       QIR7311_I2CWrite,
                                       QIR7311_GetFrameData,
                                       QIR7311_GetRefreshRate,
                                       QIR7311_SetRefreshRate,
                                       QIR7311_GetCurResolution,
                                       QIR7311_SetResolution,
                                       QIR7311_GetCurMode,
                                       QIR7311_SetChessMode,
                                       QIR7311_SetInterleavedMode,
                                       QIR7311_GetTa,
                                       QIR7311_CalculateTo,
                                       QIR7311_BadPixelsCorrection};

// Ends the calibration's pixel lists as they are read in open(), and closes the joined repair list
// in the same way.
constexpr uint16_t kEndOfList = 0xFFFF;
constexpr float kAbsoluteZero = -273.15f;
constexpr float kReflectedTemperatureMax = 1000.0f;

// The library reads the adapter's path at its first transfer and keeps the
// descriptor for the process: one bus per process, the path kept alive here.
std::mutex deviceLock;
// i2c_device points into this string's buffer, so it may change only together with that pointer,
// under deviceLock.
std::string devicePath;

// Settles the process's adapter before the first transfer. Naming the current path again is
// accepted at any time, which lets several cameras share one bus; another path is accepted only
// while no descriptor exists.
void select_device(const std::string &path) {
    std::lock_guard<std::mutex> lock(deviceLock);
    // Compares the text, not the pointers, because one side is a std::string.
    if (path == i2c_device) {
        return;
    }
    // Zero stands for "not opened yet". Any other value, a negative one included, rules out a
    // change of path.
    if (i2c_fd != 0) {
        throw std::invalid_argument(std::string("this process already uses ") + i2c_device +
                                    "; the I2C descriptor is opened once per process, so talk to " + path +
                                    " from another process");
    }
    // The caller's string may be a temporary, so the copy is made first and the pointer is then
    // taken from the copy.
    devicePath = path;
    i2c_device = devicePath.c_str();
}

// Opens and closes the node as the library's first transfer will: the
// library reports a failed open only as a failed transfer, this keeps the reason.
void check_node(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    // Saved at once, since building the message below may itself change errno.
    const int reason = errno;
    std::string why;
    if (reason == ENOENT) {
        why =
            "no such node; enable I2C (dtparam=i2c_arm=on in the boot config.txt, or raspi-config) and load "
            "the i2c-dev module (modprobe i2c-dev), or name the right bus";
    } else if (reason == EACCES || reason == EPERM) {
        why = "permission denied; add the user to the i2c group (sudo usermod -aG i2c $USER), then log in "
              "again";
    } else {
        why = std::strerror(reason);
    }
    throw DeviceOpenError("cannot open the I2C adapter device " + path + ": " + why, reason);
}

// The width of four counts the 0x prefix, so 5 gives "0x05" and 51 gives "0x33". The longest text
// is four characters and its terminator, which fits the eight bytes.
std::string address_text(uint8_t address) {
    char text[8];
    std::snprintf(text, sizeof text, "%#04x", address);
    return text;
}

} // namespace

// ---- errors -----------------------------------------------------------------

Error::Error(int code, const std::string &context)
    : std::runtime_error(context.empty() ? meaning_of(code) : context + ": " + meaning_of(code)),
      code_(code) {}

// Returns string literals, so the pointer stays valid for the whole run and nothing is allocated.
// The library's negative codes and the engine's positive ones share the switch without clashing.
const char *Error::meaning_of(int code) noexcept {
    switch (code) {
    case QIR7311_ERR_I2C:
        return "I2C transfer failed, or the I2C adapter device failed to open";
    case QIR7311_ERR_BROKEN_PIXELS:
        return "more than four broken pixels";
    case QIR7311_ERR_OUTLIER_PIXELS:
        return "more than four outlier pixels";
    case QIR7311_ERR_DEVIATING_PIXELS:
        return "more than four deviating (broken or outlier) pixels in all";
    case QIR7311_ERR_ADJACENT_PIXELS:
        return "two deviating pixels are adjacent";
    case QIR7311_ERR_EEPROM_INVALID:
        return "EEPROM marked invalid";
    case QIR7311_ERR_FRAME_OVERTAKEN:
        return "no consistent frame within the allowed tries (each read was overtaken by a newer "
               "measurement)";
    case QIR7311_ERR_NO_NEW_DATA:
        return "the sensor answered but produced no measurement within 5 s";
    // The engine's own, positive.
    case QIR7311_FRAME_NO_SUBPAGE:
        return "a frame whose subpage word (833) is neither 0 nor 1";
    case QIR7311_STREAM_ONE_SUBPAGE:
        return "the sensor delivered only one subpage in 8 frames";
    case QIR7311_FRAME_DAMAGED:
        return "a frame whose words cannot come from the sensor (a read cut short)";
    default:
        return "unknown status";
    }
}

// The empty tag only selects this overload; without it the two-argument constructor would append
// the meaning of the code to the message.
Error::Error(int code, const std::string &message, Worded) : std::runtime_error(message), code_(code) {}

I2CError::I2CError(const std::string &message) : Error(QIR7311_ERR_I2C, message, Worded()) {}

DeviceOpenError::DeviceOpenError(const std::string &message, int reason)
    : I2CError(message), reason_(reason) {}

// Each case names the concrete class, because a catch clause matches the type thrown. Statuses
// without a class, such as QIR7311_STREAM_ONE_SUBPAGE, arrive as a plain Error. There is no
// success case: even 0 would throw, so callers test the status first.
void throw_error(int status, const std::string &context) {
    switch (status) {
    case QIR7311_ERR_I2C:
        throw I2CError(status, context);
    case QIR7311_ERR_BROKEN_PIXELS:
        throw BrokenPixelsError(status, context);
    case QIR7311_ERR_OUTLIER_PIXELS:
        throw OutlierPixelsError(status, context);
    case QIR7311_ERR_DEVIATING_PIXELS:
        throw DeviatingPixelsError(status, context);
    case QIR7311_ERR_ADJACENT_PIXELS:
        throw AdjacentPixelsError(status, context);
    case QIR7311_ERR_EEPROM_INVALID:
        throw EEPROMInvalidError(status, context);
    case QIR7311_ERR_FRAME_OVERTAKEN:
        throw FrameOvertakenError(status, context);
    case QIR7311_ERR_NO_NEW_DATA:
        throw NoNewDataError(status, context);
    case QIR7311_FRAME_DAMAGED:
        throw FrameDamagedError(status, context);
    default:
        throw Error(status, context);
    }
}

// ---- the camera's state -----------------------------------------------------

struct Camera::Impl {
    Impl(const std::string &path, uint8_t at, const Options &opened, acquisition::Clock *clock)
        : device(path), address(at), options(opened),
          engine(kLibrary, at, opened.queue_size,
                 QIR7311_STREAM_FRUGAL | (opened.realtime ? QIR7311_STREAM_REALTIME : 0), clock) {}

    std::string describe() const { return "address " + address_text(address) + " on " + device; }

    // The exception of a failed bus operation, worded as the Python package's.
    [[noreturn]] void fail(int status, const std::string &action) const {
        // Tested before the general I2C case, since both carry the same status and only the
        // negative descriptor tells them apart. The errno of the library's own open is not at hand
        // here, hence reason 0.
        if (status == QIR7311_ERR_I2C && i2c_fd < 0) {
            throw DeviceOpenError("cannot open the I2C adapter device " + device, 0);
        }
        if (status == QIR7311_ERR_I2C) {
            // Whether the EEPROM was ever read decides the hint: a sensor that has answered once
            // is at the right address, so the wiring is the likelier cause.
            const char *hint = calibrated ? "the sensor answered before: check its wiring and supply"
                                          : "no sensor at this address?";
            throw I2CError(action + ": I2C transfer to " + describe() + " failed (" + hint + ")");
        }
        throw_error(status, action + " (" + describe() + ")");
    }

    // Brings the camera to a usable state in a fixed order: probe the node, read the EEPROM,
    // derive the parameters, build the repair list, read the current rate. Any failure throws, and
    // CameraAccess::open() then gives no camera out.
    void open() {
        // With a descriptor already open the probe would tell nothing new, so a second camera
        // skips it.
        if (i2c_fd == 0) {
            check_node(device);
        }
        std::vector<uint16_t> eeprom(QIR7311_EEPROM_WORDS);
        const int dumped = QIR7311_DumpEE(address, eeprom.data());
        if (dumped < 0) {
            fail(dumped, "reading the EEPROM");
        }
        // Set before the parameters are extracted: it records that the sensor answered, not that
        // its calibration is usable.
        calibrated = true;
        calibrationStatus = QIR7311_ExtractParameters(eeprom.data(), &params);
        // Without `strict` a defect status is kept in calibrationStatus and opening goes on; an
        // EEPROM marked invalid is refused either way.
        if (calibrationStatus < 0 && (options.strict || calibrationStatus == QIR7311_ERR_EEPROM_INVALID)) {
            throw_error(calibrationStatus, "calibration");
        }
        // Broken, then outlier pixels in one list: the same order of repairs as two calls.
        for (const auto *list : {params.brokenPixels, params.outlierPixels}) {
            // A list is read up to its end mark or to five entries, so one that is filled without
            // a mark still ends. Outliers {100, 0xFFFF} after an empty broken list leave
            // repairList as {100, 0xFFFF}.
            for (size_t i = 0; i < 5 && list[i] != kEndOfList; ++i) {
                repairList.push_back(list[i]);
            }
        }
        // The mark is added only to a list with pixels in it, so that compute() can take empty()
        // to mean nothing to repair.
        if (!repairList.empty()) {
            repairList.push_back(kEndOfList);
        }
        const int rate = QIR7311_GetRefreshRate(address);
        if (rate < 0) {
            fail(rate, "reading the refresh rate");
        }
        refreshRate = rate;
    }

    // The picture of `pair` with the settings of this moment.
    void compute(const qir7311_frame_pair &pair, Picture &picture) const {
        // A null list is passed both when repair is switched off and when the calibration names no
        // pixels.
        const uint16_t *repairs = repair && !repairList.empty() ? repairList.data() : nullptr;
        // The atomics are loaded here, on the thread that takes the picture, so a setting changed
        // while a pair waits in the queue still applies to that pair. A NaN reflected temperature
        // is passed on as it is.
        const int status = qir7311_picture(&kLibrary, &pair, &params, emissivity, reflected, repairs,
                                           picture.temperatures.data(), &picture.ambient);
        if (status != 0) {
            throw Error(status, "computing a picture (" + describe() + ")");
        }
        // The timestamp is a double in seconds, which a system_clock time_point does not accept
        // implicitly; the cast turns it into whole clock ticks and drops the remainder. Index 1 is
        // the pair's second frame, as for the number below.
        picture.time = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(pair.timestamps[1])));
        picture.monotonic = pair.monotonic;
        picture.frame = pair.numbers[1];
    }

    // Reserves the engine for one reader: read_picture() or a stream.
    void reserve(const char *what) {
        // The exchange tests and claims in one step, so of two threads arriving together exactly
        // one sees false and goes on.
        if (busy.exchange(true)) {
            throw std::logic_error(std::string(what) + " while the camera streams");
        }
    }

    void start() {
        const int started = engine.start();
        if (started != 0) {
            // The reservation is given back before throwing, because in stream() no Stream exists
            // yet whose stop() would do it.
            busy = false;
            throw std::system_error(started, std::generic_category(), "starting the acquisition thread");
        }
    }

    const std::string device;
    const uint8_t address;
    const Options options;
    paramsQIR7311 params{};
    // Zero, or the negative defect status that a non-strict opening let through.
    int calibrationStatus = 0;
    bool calibrated = false;
    std::vector<uint16_t> repairList; // ended by kEndOfList; empty when there is nothing to repair
    std::atomic<int> refreshRate{0};  // as last read or written
    // Read by a stream's taker while another thread may set them.
    std::atomic<float> emissivity{kDefaultEmissivity};
    std::atomic<float> reflected{NAN}; // NaN: each picture's ambient - 8 C
    std::atomic<bool> repair{true};
    std::atomic<bool> busy{false};
    // Declared last and therefore destroyed first, while the other members still exist.
    acquisition::Stream engine;
};

struct Stream::State {
    explicit State(Camera::Impl &of) : camera(of) {}
    // Refers to the Impl on the heap and not to the Camera, so moving the camera into another
    // object leaves a running stream valid. Destroying the camera, or assigning another to it,
    // does not.
    Camera::Impl &camera;
    std::mutex stopping;
    bool released = false; // the camera's engine is free for others (under `stopping`)
    // Atomic because next() reads it without the lock, while it may be waiting in the engine and
    // another thread calls stop().
    std::atomic<bool> stopped{false};
    StreamCounts last; // the counts at the stop
    // Reused from one next() to the next, and touched only by the thread that takes pictures.
    qir7311_frame_pair pair;
};

namespace {
StreamCounts counts_of(const acquisition::Stream &engine) {
    const auto c = engine.counts();
    StreamCounts out;
    out.frames = c.frames;
    out.pictures = c.pairs;
    out.dropped = c.dropped;
    out.overtaken = c.overtaken;
    out.failed = c.failed;
    out.damaged = c.damaged;
    out.realtime = c.realtime != 0;
    out.running = c.running != 0;
    return out;
}
} // namespace

Camera::Camera(int bus, uint8_t address, const Options &options)
    : Camera("/dev/i2c-" + std::to_string(bus), address, options) {}

Camera::Camera(const std::string &device, uint8_t address, const Options &options)
    : Camera(CameraAccess::open(device, address, options, nullptr)) {}

Camera::Camera(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Camera CameraAccess::open(const std::string &device, uint8_t address, const Camera::Options &options,
                          acquisition::Clock *clock) {
    // Both arguments are checked before select_device(), so a refused call leaves the process's
    // choice of adapter untouched.
    if (address > 0x7F) {
        throw std::invalid_argument("not a 7-bit I2C address: " + address_text(address));
    }
    if (options.queue_size == 0) {
        throw std::invalid_argument("a stream's queue holds at least one picture");
    }
    // Must precede open(), whose first transfer makes the library read the path.
    select_device(device);
    auto impl = std::make_unique<Camera::Impl>(device, address, options, clock);
    impl->open();
    return Camera(std::move(impl));
}

// Defaulted here and not in the header, because deleting through unique_ptr needs the complete
// Impl.
Camera::~Camera() = default;
Camera::Camera(Camera &&other) noexcept = default;
Camera &Camera::operator=(Camera &&other) noexcept = default;

int Camera::refresh_rate() const {
    return impl_->refreshRate;
}

void Camera::set_refresh_rate(int code) {
    if (code < 0 || code > 7) {
        throw std::invalid_argument("refresh-rate code must be 0 to 7, not " + std::to_string(code));
    }
    // The change goes through the engine and not straight to the library, so that it falls between
    // two frame reads of a running stream.
    const int status = impl_->engine.set(QIR7311_SETTING_REFRESH_RATE, code);
    if (status < 0) {
        impl_->fail(status, "setting the refresh rate");
    }
    // Updated only after the sensor took the code, so a failed write leaves the last known rate in
    // place.
    impl_->refreshRate = code;
}

double Camera::refresh_rate_hz() const {
    // Code 0 gives 1 / 2 = 0.5 Hz, code 3 gives 8 / 2 = 4 Hz and code 7 gives 128 / 2 = 64 Hz.
    return std::ldexp(1.0, refresh_rate()) / 2;
}

void Camera::set_refresh_rate_hz(double hz) {
    for (int code = 0; code <= 7; ++code) {
        // Exact comparison works because these rates are powers of two, which a double holds
        // exactly. 4.0 matches code 3, while 3.9 or NaN matches nothing and reaches the throw.
        if (std::ldexp(1.0, code) / 2 == hz) {
            set_refresh_rate(code);
            return;
        }
    }
    throw std::invalid_argument("refresh rate must be one of 0.5, 1, 2, 4, 8, 16, 32, 64 Hz, not " +
                                std::to_string(hz));
}

float Camera::emissivity() const {
    return impl_->emissivity;
}

void Camera::set_emissivity(float emissivity) {
    // Written as a negated condition so that NaN, for which every comparison is false, is refused
    // too.
    if (!(emissivity > 0.0f && emissivity <= 1.0f)) {
        throw std::invalid_argument("emissivity must lie in (0, 1], not " + std::to_string(emissivity));
    }
    impl_->emissivity = emissivity;
}

std::optional<float> Camera::reflected_temperature() const {
    // Loaded once, so that the test and the returned value agree even if another thread sets it in
    // between.
    const float tr = impl_->reflected;
    return std::isnan(tr) ? std::nullopt : std::optional<float>(tr);
}

void Camera::set_reflected_temperature(std::optional<float> celsius) {
    // Both bounds are exclusive, and the negation refuses NaN as well. This matters because NaN is
    // the stored mark for "none" and must not come in as a value.
    if (celsius && !(*celsius > kAbsoluteZero && *celsius < kReflectedTemperatureMax)) {
        throw std::invalid_argument(
            "reflected temperature must be a finite number of degrees Celsius above -273.15 "
            "and below 1000, not " +
            std::to_string(*celsius));
    }
    impl_->reflected = celsius ? *celsius : NAN;
}

bool Camera::repair() const {
    return impl_->repair;
}

void Camera::set_repair(bool on) {
    impl_->repair = on;
}

int Camera::calibration_status() const {
    return impl_->calibrationStatus;
}

uint8_t Camera::address() const {
    return impl_->address;
}

const std::string &Camera::device() const {
    return impl_->device;
}

Picture Camera::read_picture() {
    Picture picture;
    read_picture(picture);
    return picture;
}

void Camera::read_picture(Picture &picture) {
    Impl &camera = *impl_;
    camera.reserve("read_picture()");
    // Created only after reserve() succeeded, so a refused call cannot stop the stream that holds
    // the engine. It also runs when take() or compute() throws, and stops the engine before
    // clearing `busy`, so the next reader never finds it still running.
    struct Release {
        Impl &camera;
        ~Release() {
            camera.engine.stop();
            camera.busy = false;
        }
    } release{camera};
    camera.start();
    // The engine ends the stream on its own after its retries or a time
    // without frames: waiting without a limit here is safe.
    qir7311_frame_pair pair;
    const int status = camera.engine.take(pair, -1);
    // Any status but 0 is an error here, the end of the stream included, since nobody else is
    // meant to stop this one-picture run.
    if (status != 0) {
        camera.fail(status, "reading a frame");
    }
    camera.compute(pair, picture);
}

Stream Camera::stream() {
    Impl &camera = *impl_;
    camera.reserve("stream()");
    camera.start();
    return Stream(std::make_unique<Stream::State>(camera));
}

// ---- the stream -------------------------------------------------------------

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}

Stream::Stream(Stream &&other) noexcept = default;

Stream::~Stream() {
    stop();
}

void Stream::stop() noexcept {
    // A stream that was moved from has no state, and its destructor still comes through here.
    if (!state_) {
        return;
    }
    std::lock_guard<std::mutex> lock(state_->stopping);
    // A second caller waits for the lock until the first has finished, then finds the work done.
    if (state_->released) {
        return;
    }
    // Set before the engine stops, so that a next() woken by the stop sees it and returns false
    // instead of reporting an error.
    state_->stopped = true;
    state_->camera.engine.stop();
    // Read after the engine has stopped, when the numbers are final, and before `busy` is cleared,
    // after which another reader may start the engine again.
    state_->last = counts_of(state_->camera.engine);
    state_->camera.busy = false;
    state_->released = true;
}

bool Stream::next(Picture &picture) {
    if (!state_ || state_->stopped) {
        return false;
    }
    Camera::Impl &camera = state_->camera;
    const int status = camera.engine.take(state_->pair, -1);
    // Tested again after the wait, since stop() may have come meanwhile; a pair taken at that
    // moment is discarded even with status 0.
    if (state_->stopped || status == QIR7311_STREAM_ENDED) {
        return false;
    }
    if (status != 0) {
        // Frees the camera before throwing, so a caller that catches the error can start a new
        // stream at once; this one returns false from then on.
        stop();
        camera.fail(status, "reading a frame");
    }
    camera.compute(state_->pair, picture);
    return true;
}

Stream::iterator Stream::begin() {
    iterator it(this);
    // The increment fetches the first picture. If the stream has already stopped it clears the
    // pointer, which makes the iterator equal to end() and the loop body never runs.
    return ++it;
}

StreamCounts Stream::counts() const {
    if (!state_) {
        return StreamCounts();
    }
    // Held while the counts are read, so stop() cannot release the engine to another reader
    // halfway through.
    std::lock_guard<std::mutex> lock(state_->stopping);
    // Once stopped, the camera may already be reading for someone else.
    return state_->released ? state_->last : counts_of(state_->camera.engine);
}

} // namespace qir7311
