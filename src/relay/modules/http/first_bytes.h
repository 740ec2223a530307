// A bound on the wait for a reader's first bytes, so a silent peer cannot hold detection.
#ifndef VIDARO_MODULES_HTTP_FIRST_BYTES_H_
#define VIDARO_MODULES_HTTP_FIRST_BYTES_H_

#include <memory>

#include "relay/core/io.h"

namespace vidaro::http {

// The reader with a bound on the wait for its first bytes (a peer that connects and sends
// nothing must not hold detection for ever): after 10 s without any, the reader is closed and
// the read fails "<what>: no data within 10s". Later reads are passed through.
std::shared_ptr<core::Reader> LimitFirstBytes(std::shared_ptr<core::Reader> reader, const char* what);

}  // namespace vidaro::http

#endif  // VIDARO_MODULES_HTTP_FIRST_BYTES_H_
