// The malloc arena cap, and malloc's own count of its arenas.
#include "relay/core/malloc_arenas.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vidaro::core {

void LimitMallocArenas() { (void)mallopt(M_ARENA_MAX, kMallocArenas); }

size_t MallocArenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (f == nullptr) return 0;
  const bool ok = malloc_info(0, f) == 0;
  std::fclose(f);
  size_t n = 0;
  if (ok) {
    // One <heap nr="..."> element per arena, then the totals.
    std::string_view s(text, size);
    for (size_t at = s.find("<heap nr="); at != std::string_view::npos;
         at = s.find("<heap nr=", at + 1)) {
      n++;
    }
  }
  std::free(text);
  return n;
}

}  // namespace vidaro::core
