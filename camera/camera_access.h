// The camera with a clock of its own for its stream (an emulated sensor's
// virtual time): for the tests, which link the camera's objects directly.
#ifndef QIR7311_CAMERA_ACCESS_H
#define QIR7311_CAMERA_ACCESS_H

#include "qir7311/camera.hpp"
#include "stream.h"

namespace qir7311 {

struct CameraAccess {
    // `clock` (not owned) must outlive the camera.
    static Camera open(const std::string &device, uint8_t address, const Camera::Options &options,
                       acquisition::Clock *clock);
};

} // namespace qir7311

#endif
