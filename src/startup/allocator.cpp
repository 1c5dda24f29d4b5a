#include "startup/allocator.hpp"

#include <malloc.h>

namespace kestrova::startup {

namespace {

// glibc gives every thread that allocates an arena of its own, up to eight
// per core. With a hundred and more pool threads, each arena keeps the
// blocks its thread once freed, so a server that had every pool busy once
// idles at five times its cold size. Few arenas serve the threads that run
// at once just as well: at most node.cluster.core threads run server code
// at a time, and the pools' threads mostly wait on the network.
constexpr int ArenaMax = 4;

// Blocks from this size up are mapped on their own and unmapped when freed:
// a request body, the parser's stack and the DOM of a large body go back
// to the system as soon as the request ends. Fixing it also stops glibc
// from raising the threshold (up to 32 MiB) after such a block is freed,
// which would leave the next large bodies on the heap, where they stay.
constexpr int MmapThreshold = 1 << 20;

}  // namespace

void TuneAllocator() {
  mallopt(M_ARENA_MAX, ArenaMax);
  mallopt(M_MMAP_THRESHOLD, MmapThreshold);
}

}  // namespace kestrova::startup
