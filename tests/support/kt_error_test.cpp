#include "support/kt_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

using ::testing::EndsWith;

// Not inlined, so that the frame below the error is this function's.
[[gnu::noinline]] KTError makeHere(int& line) {
  line = __LINE__ + 1;
  auto err = KTError::New("here");
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return err;
}

[[gnu::noinline]] KTError deep(int n) {
  if (n == 0) return KTError::New("bottom");
  auto err = deep(n - 1);
  asm volatile("" ::: "memory");
  return err;
}

TEST(KTErrorStackTest, StartsAtTheCallerOfNew) {
  int line = 0;
  auto err = makeHere(line);
  auto frames = err.StackTraces();
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames[0].File, EndsWith("kt_error_test.cpp"));
  EXPECT_EQ(frames[0].Line, line);
  EXPECT_NE(frames[0].Function.find("makeHere"), std::string::npos) << frames[0].Function;
  // The next frame is the test that called makeHere.
  ASSERT_GT(frames.size(), 1u);
  EXPECT_THAT(frames[1].File, EndsWith("kt_error_test.cpp"));
}

TEST(KTErrorStackTest, KeepsAtMostSixtyFourFrames) {
  auto err = deep(100);
  auto frames = err.StackTraces();
  ASSERT_EQ(frames.size(), 64u);
  for (const auto& f : frames) EXPECT_THAT(f.File, EndsWith("kt_error_test.cpp"));
}

TEST(KTErrorStackTest, EmptyErrorHasNoStack) { EXPECT_TRUE(KTError{}.StackTraces().empty()); }

// Errors made and named on many threads at once, each thread its own error
// with the same call sites, read the same names as one thread alone does.
TEST(KTErrorStackTest, ThreadsNamingAtOnceSeeTheSameFrames) {
  int line = 0;
  auto reference = makeHere(line).StackTraces();
  ASSERT_FALSE(reference.empty());

  constexpr int threads = 16;
  std::barrier start(threads);
  std::vector<std::vector<StackTrace>> seen(threads);
  std::vector<int> lines(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      // Different depths give addresses the first naming has not seen.
      auto err = i % 2 ? deep(i) : makeHere(lines[i]);
      start.arrive_and_wait();
      seen[i] = err.StackTraces();
    });
  }
  for (auto& w : workers) w.join();
  for (int i = 0; i < threads; ++i) {
    ASSERT_FALSE(seen[i].empty());
    EXPECT_THAT(seen[i][0].File, EndsWith("kt_error_test.cpp"));
    if (i % 2 == 0) {
      EXPECT_EQ(seen[i][0].Line, line);
      EXPECT_EQ(seen[i][0].Function, reference[0].Function);
    } else {
      // deep(0) made it, deep(1) .. deep(i) are below.
      ASSERT_GT(seen[i].size(), static_cast<std::size_t>(i));
      for (int f = 0; f <= i; ++f) {
        EXPECT_NE(seen[i][f].Function.find("deep"), std::string::npos) << seen[i][f].Function;
      }
    }
  }
}

}  // namespace
}  // namespace kestrova
