#pragma once
// Handing freed heap memory back to the system. glibc keeps what a large build freed (a
// catalogue of thousands of devices, a configuration of megabytes) in its arenas, so the
// process would stay at its peak size; on a controller with a few hundred MB that is memory
// nobody else gets. Safe from any thread.

#include <cstddef>

namespace dororiruvi {

// Sizes from which a freed build is worth giving back: below it the trim costs more than the
// memory it returns.
inline constexpr std::size_t kReleaseThreshold = 1024 * 1024;

// Returns the free pages of the heap to the system (malloc_trim); nothing where the C library
// has no such call.
void release_free_memory();

// Once at start: every block from kReleaseThreshold up gets pages of its own, which go back to
// the system the moment it is freed. glibc's own threshold rises after each such block is
// freed (to 32 MB), after which the texts of megabytes an answer or a configuration needs would
// stay in the heap.
void keep_large_blocks_apart();

}  // namespace dororiruvi
