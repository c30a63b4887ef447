/*
 * Tunes glibc's heap through malloc_trim and mallopt; with any other C library both functions do
 * nothing.
 */
#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dororiruvi {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void keep_large_blocks_apart() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReleaseThreshold));
#endif
}

}  // namespace dororiruvi
