// How the I/O loops' socket writes reach the kernel.
#pragma once

#include <string_view>

namespace kestrova::realtime {

enum class WritePath {
  Batched,  // gathered per loop turn, submitted through io_uring
  Direct,   // one non-blocking system call per socket write
};

constexpr std::string_view Name(WritePath path) { return path == WritePath::Batched ? "io_uring" : "write"; }

}  // namespace kestrova::realtime
