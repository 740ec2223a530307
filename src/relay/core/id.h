#ifndef VIDARO_CORE_ID_H_
#define VIDARO_CORE_ID_H_

// Process-wide ids of connections, receivers and senders.

#include <cstdint>

namespace vidaro::core {

// The next process-wide id (the first is 1) for connections, receivers and senders.
uint32_t NewID();

}  // namespace vidaro::core

#endif  // VIDARO_CORE_ID_H_
