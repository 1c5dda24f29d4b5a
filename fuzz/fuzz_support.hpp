// Helpers shared by the fuzz targets: failing loudly on a broken
// invariant, and cutting a byte stream into the pieces a socket might
// deliver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrova::fuzz {

// A broken invariant is a finding like a crash: abort, so libFuzzer keeps
// the input. detail says what was seen.
[[noreturn]] inline void InvariantFailed(const char* file, int line, const char* cond,
                                         std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n%.*s\n", file, line, cond,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define KT_FUZZ_CHECK(cond, detail) \
  ((cond) ? (void)0 : ::kestrova::fuzz::InvariantFailed(__FILE__, __LINE__, #cond, (detail)))

// The sizes of successive reads, derived from one byte of the input: 0
// delivers everything at once, n > 0 pieces of 1 to n * scale bytes in a
// sequence that n fixes. One byte is enough for the fuzzer to find the
// splits that matter (one byte at a time, a split inside a header) while
// the rest of the input stays the bytes themselves.
class Pieces {
 public:
  Pieces(std::uint8_t seed, std::size_t scale) : seed_(seed), scale_(scale), state_(seed * 2654435761u | 1) {}

  std::size_t Next() {
    if (seed_ == 0) return SIZE_MAX;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % (seed_ * scale_);
  }

 private:
  std::uint8_t seed_;
  std::size_t scale_;
  std::uint32_t state_;
};

// Inputs stay small, but some limits are only reached by long runs of one
// byte: 0xFF n c stands for c repeated n * 256 times (n > 0), and 0xFF 0 c
// for a single c (how a literal 0xFF is written). The result stops growing
// at maxSize.
inline std::string ExpandRuns(std::string_view in, std::size_t maxSize) {
  std::string out;
  for (std::size_t i = 0; i < in.size() && out.size() < maxSize; ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c != 0xFF || i + 2 >= in.size()) {
      out.push_back(in[i]);
      continue;
    }
    std::size_t n = static_cast<unsigned char>(in[i + 1]);
    char repeated = in[i + 2];
    i += 2;
    std::size_t count = n == 0 ? 1 : n * 256;
    if (count > maxSize - out.size()) count = maxSize - out.size();
    out.append(count, repeated);
  }
  return out;
}

}  // namespace kestrova::fuzz
