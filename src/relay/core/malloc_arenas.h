// How many malloc arenas the process keeps.
#ifndef VIDARO_CORE_MALLOC_ARENAS_H_
#define VIDARO_CORE_MALLOC_ARENAS_H_

#include <cstddef>

namespace vidaro::core {

// glibc gives each new thread an arena of its own, up to eight per core, and an arena keeps the
// pages of its own peak when what it held is freed. With an arena for each I/O, worker and dial
// thread (fifty of them under a viewer churn on 15 cores) the process holds the sum of those
// peaks: free memory that a long churn keeps adding to and an idle relay never hands back. A
// few arenas shared by all threads hold a few peaks.
constexpr int kMallocArenas = 4;

// Caps the arenas at kMallocArenas. malloc settles its cap once it has more than eight arenas, so
// this is called first thing in main (and by the relay's start, for hosts that link only the
// relay).
void LimitMallocArenas();

// The arenas malloc has made so far, by its own report; 0 when it cannot tell.
size_t MallocArenas();

}  // namespace vidaro::core

#endif  // VIDARO_CORE_MALLOC_ARENAS_H_
