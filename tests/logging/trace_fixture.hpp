// Logging set up under a folder of the test's own, with the trace key the
// tests decrypt by; the trace hook and the logger are reset after each test.
#pragma once

#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "logging/trace.hpp"
#include "testutil/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrova::logging {

inline const std::string TestTraceKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class TraceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Instance().ResetForTest();
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(SetUpUnder(dir_.Path() + "/",
                            {{"info", "log/info.log"}, {"error", "log/error.log"}}, false));
    (void)::testing::internal::GetCapturedStdout();
    key_ = ParseTraceKey(TestTraceKeyHex);
    ASSERT_TRUE(key_);
  }
  void TearDown() override {
    SetTraceHook({});
    Logger::Instance().ResetForTest();
  }
  std::string traceDir() const { return dir_.Path() + "/log/trace"; }

  testutil::TempDir dir_;
  std::optional<TraceKey> key_;
};

}  // namespace kestrova::logging
