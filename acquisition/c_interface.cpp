// The flat C face of the stream: no exception crosses it.
#include "qir7311_acquisition.h"
#include "stream.h"

#include <new>

using qir7311::acquisition::Stream;

// Wraps the C++ stream in an opaque C handle that the caller owns from qir7311_stream_new until
// qir7311_stream_free; the calls between forward to the one Stream inside and pass its result
// codes through unchanged.
struct qir7311_stream {
    Stream stream;
};

extern "C" {

qir7311_stream *qir7311_stream_new(const qir7311_entry_points *library, uint8_t address, size_t ring_size,
                                   int flags) {
    if (library == nullptr) {
        return nullptr;
    }
    try {
        // The temporary initialises the member in place, so Stream need not be movable.
        return new qir7311_stream{Stream(*library, address, ring_size, flags)};
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int qir7311_stream_start(qir7311_stream *stream) { return stream->stream.start(); }

void qir7311_stream_stop(qir7311_stream *stream) { stream->stream.stop(); }

// A NULL is ignored by delete; the other calls dereference the handle and need a live one.
void qir7311_stream_free(qir7311_stream *stream) { delete stream; }

// Needs a valid pair even if the wait times out, since it is bound to a reference first.
int qir7311_stream_take(qir7311_stream *stream, qir7311_frame_pair *pair, double timeout) {
    return stream->stream.take(*pair, timeout);
}

int qir7311_stream_set(qir7311_stream *stream, int setting, int value) {
    return stream->stream.set(setting, value);
}

void qir7311_stream_get_counts(const qir7311_stream *stream, qir7311_stream_counts *counts) {
    *counts = stream->stream.counts();
}
}
