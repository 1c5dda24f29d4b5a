// The installed unit waits for the server's readiness message, and gives
// a start the time the database retries may take.
#include "startup/service.hpp"

#include <gtest/gtest.h>

namespace kestrova::startup {
namespace {

TEST(UnitFile, IsTypeNotifyWithRoomForTheDatabaseRetries) {
  ServiceDescription d;
  d.Name = "kestrovaws";
  d.Executable = "/opt/kestrova/kestrovaws";
  SystemdService service(d);
  auto [text, err] = service.UnitText();
  ASSERT_FALSE(err) << err.Error();
  auto service_ = text.find("[Service]\n");
  ASSERT_NE(service_, std::string::npos) << text;
  EXPECT_EQ(text.find("\nType=notify\n"), service_ + 9) << text;  // the section's first line
  EXPECT_NE(text.find("\nTimeoutStartSec=360\n"), std::string::npos) << text;
  // The database retries at start-up (5 minutes in all) fit in the start's time.
  EXPECT_GT(StartTimeoutSeconds, 300);
}

}  // namespace
}  // namespace kestrova::startup
