// How many malloc arenas the process keeps.
#ifndef VIDARO_CORE_MALLOC_ARENAS_H_
#define VIDARO_CORE_MALLOC_ARENAS_H_

#include <cstddef>

namespace vidaro::core {

// glibc gives each new thread an arena of its own, up to eight per core, and an arena keeps the
// peak of what its threads held: packets, frames and connections made on one I/O thread and
// freed on another leave dozens of arenas each holding its own high-water mark, so a long churn
// of viewers grows the process by memory that is free but never handed back. A few arenas
// shared by the relay's threads keep that bounded by a few peaks.
constexpr int kMallocArenas = 4;

// Caps the arenas at kMallocArenas. malloc fixes its cap once it has made nine arenas, so this
// is called first thing in main (and by the relay's start, for hosts that link only the relay).
void LimitMallocArenas();

// The arenas malloc has made so far, by its own report; 0 when it cannot tell.
size_t MallocArenas();

}  // namespace vidaro::core

#endif  // VIDARO_CORE_MALLOC_ARENAS_H_
