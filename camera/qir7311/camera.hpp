// The QIR7311 for C++ programs: a camera that owns the sensor at one address,
// its calibration and its settings, and gives pictures of 24 x 32
// temperatures, one at a time or as a stream read by the acquisition
// engine's thread. Failures are exceptions carrying the library's status.
//
//   qir7311::Camera camera(1);          // /dev/i2c-1, address 0x33
//   camera.set_refresh_rate(3);         // 4 Hz
//   for (const qir7311::Picture &picture : camera.stream()) { ... }
//
// Link with libqir7311_camera (pkg-config qir7311-camera, or the CMake target
// qir7311::qir7311_camera).
#ifndef QIR7311_CAMERA_HPP
#define QIR7311_CAMERA_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#define QIR7311_CAMERA_API __attribute__((visibility("default")))

namespace qir7311 {

constexpr int kRows = 24;
constexpr int kColumns = 32;
constexpr int kPixels = kRows * kColumns;
constexpr uint8_t kDefaultAddress = 0x33;
constexpr float kDefaultEmissivity = 0.95f;

// A negative status of the library (or a failure of the engine's own):
// what() is the context and the meaning, code() the status.
class QIR7311_CAMERA_API Error : public std::runtime_error {
  public:
    Error(int code, const std::string &context);
    int code() const noexcept { return code_; }
    // What the status says, as the Python package words it.
    const char *meaning() const noexcept { return meaning_of(code_); }
    static const char *meaning_of(int code) noexcept;

  protected:
    // `message` whole, for a failure it says more of than the meaning.
    struct Worded {};
    Error(int code, const std::string &message, Worded);

  private:
    int code_;
};

// One class per status, so that a program catches what it can handle.
class QIR7311_CAMERA_API I2CError : public Error { // -1
  public:
    using Error::Error;
    // The whole message: what failed, where, and the likely cause.
    explicit I2CError(const std::string &message);
};
// -1 before any transfer: the adapter node could not be opened; reason() is
// the errno (ENOENT, EACCES, ...), 0 when it is unknown.
class QIR7311_CAMERA_API DeviceOpenError : public I2CError {
  public:
    DeviceOpenError(const std::string &context, int reason);
    int reason() const noexcept { return reason_; }

  private:
    int reason_;
};
class QIR7311_CAMERA_API BrokenPixelsError : public Error { // -3
  public:
    using Error::Error;
};
class QIR7311_CAMERA_API OutlierPixelsError : public Error { // -4
  public:
    using Error::Error;
};
class QIR7311_CAMERA_API DeviatingPixelsError : public Error { // -5
  public:
    using Error::Error;
};
class QIR7311_CAMERA_API AdjacentPixelsError : public Error { // -6
  public:
    using Error::Error;
};
class QIR7311_CAMERA_API EEPROMInvalidError : public Error { // -7
  public:
    using Error::Error;
};
class QIR7311_CAMERA_API FrameOvertakenError : public Error { // -8
  public:
    using Error::Error;
};
class QIR7311_CAMERA_API NoNewDataError : public Error { // -9
  public:
    using Error::Error;
};
// The engine's QIR7311_FRAME_DAMAGED: frames kept coming whose words cannot be
// the sensor's (reads cut short); a stream rides over a few.
class QIR7311_CAMERA_API FrameDamagedError : public Error {
  public:
    using Error::Error;
};

// Throws the exception of `status` (the class registered for its code, Error
// for another), its message "context: meaning".
[[noreturn]] QIR7311_CAMERA_API void throw_error(int status, const std::string &context);

// One picture: both subpages' object temperatures in degrees Celsius, row by
// row (24 rows of 32), with the sensor's ambient (die) temperature.
struct Picture {
    std::array<float, kPixels> temperatures{};
    float ambient = 0;
    // When its second frame was read: the wall clock, and CLOCK_MONOTONIC in seconds.
    std::chrono::system_clock::time_point time{};
    double monotonic = 0;
    // The stream's number of that frame, from 0 at the stream's start.
    uint64_t frame = 0;

    float at(int row, int column) const { return temperatures[static_cast<size_t>(row * kColumns + column)]; }
};

// What a stream has done so far.
struct StreamCounts {
    uint64_t frames = 0;    // frames read
    uint64_t pictures = 0;  // frame pairs queued for pictures
    uint64_t dropped = 0;   // pictures dropped, oldest first, because none was taken in time
    uint64_t overtaken = 0; // frame reads overtaken by a newer measurement (-8), retried
    uint64_t failed = 0;    // bus transfers that failed (-1), retried
    uint64_t damaged = 0;   // frames whose words cannot come from the sensor, read again
    bool realtime = false;  // the reading thread runs at SCHED_FIFO
    bool running = false;
};

class Camera;

// The pictures of a running acquisition, oldest first. The camera must
// outlive its stream; one stream per camera at a time. next() and the
// iteration belong to one thread; stop() and counts() may come from any.
// The iteration's picture lives in the stream and is overwritten by the
// next one: copy it to keep it.
class QIR7311_CAMERA_API Stream {
  public:
    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Picture;
        using difference_type = std::ptrdiff_t;
        using pointer = const Picture *;
        using reference = const Picture &;

        iterator() = default;
        reference operator*() const { return stream_->picture_; }
        pointer operator->() const { return &stream_->picture_; }
        iterator &operator++() {
            if (!stream_->next(stream_->picture_)) {
                stream_ = nullptr;
            }
            return *this;
        }
        bool operator==(const iterator &other) const { return stream_ == other.stream_; }
        bool operator!=(const iterator &other) const { return stream_ != other.stream_; }

      private:
        friend class Stream;
        explicit iterator(Stream *stream) : stream_(stream) {}
        Stream *stream_ = nullptr;
    };

    Stream(Stream &&other) noexcept;
    Stream &operator=(Stream &&other) = delete;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream();

    // The next picture into `picture`, waiting as long as it takes: true; or
    // false once stopped. An error that ended the acquisition is thrown after
    // the pictures read before it.
    bool next(Picture &picture);
    // The iteration takes the first picture at begin() and ends at a stop.
    iterator begin();
    iterator end() { return iterator(); }
    // Ends the acquisition within one frame read; pictures not yet taken are
    // discarded and next() returns false. Idempotent, from any thread.
    void stop() noexcept;
    StreamCounts counts() const;

  private:
    friend class Camera;
    struct State;
    explicit Stream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    Picture picture_;
};

// How a camera is opened.
struct CameraOptions {
    // Open a sensor whose calibration lists more deviating pixels than
    // can be repaired (-3 to -6): those are then repaired where they can
    // be. An EEPROM marked invalid (-7) is refused all the same.
    bool strict = true;
    // Pictures a stream keeps for its taker before dropping the oldest.
    size_t queue_size = 4;
    // Try SCHED_FIFO for the reading thread (StreamCounts::realtime says
    // whether the process may).
    bool realtime = true;
};

class QIR7311_CAMERA_API Camera {
  public:
    using Options = CameraOptions;

    // The sensor at `address` on adapter /dev/i2c-`bus`, or on the adapter
    // node `device`. The library opens one adapter per process: a second
    // camera must be on the same bus (std::invalid_argument otherwise).
    explicit Camera(int bus = 1, uint8_t address = kDefaultAddress, const Options &options = Options());
    explicit Camera(const std::string &device, uint8_t address = kDefaultAddress,
                    const Options &options = Options());
    ~Camera();
    Camera(Camera &&other) noexcept;
    Camera &operator=(Camera &&other) noexcept;
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    // The refresh-rate code, 0 to 7: 2^code / 2 subpages per second. Written
    // to the sensor; frames measured before the change are never in a picture.
    int refresh_rate() const;
    void set_refresh_rate(int code);
    double refresh_rate_hz() const;
    // One of 0.5, 1, 2, 4, 8, 16, 32, 64 (std::invalid_argument otherwise).
    void set_refresh_rate_hz(double hz);

    // Emissivity of the observed surfaces, in (0, 1]; 0.95 by default.
    float emissivity() const;
    void set_emissivity(float emissivity);
    // The surroundings' temperature in degrees Celsius, which the surfaces
    // reflect; none (the default): each picture's ambient - 8 C. A value lies
    // above -273.15 and below 1000.
    std::optional<float> reflected_temperature() const;
    void set_reflected_temperature(std::optional<float> celsius);
    // Whether the calibration's broken and outlier pixels are repaired from
    // their neighbours (the default).
    bool repair() const;
    void set_repair(bool on);
    // Emissivity, reflected temperature and repair apply from the next
    // picture, a stream's as well.

    // One picture of two frames read now (std::logic_error while streaming).
    Picture read_picture();
    void read_picture(Picture &picture);
    // Starts the acquisition thread (std::logic_error while another stream runs).
    Stream stream();

    // The calibration's status: 0, or the defect status that `strict` let pass.
    int calibration_status() const;
    uint8_t address() const;
    const std::string &device() const;

    struct Impl;

  private:
    friend class Stream;
    friend struct CameraAccess;
    explicit Camera(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace qir7311

#endif
