// The joined route and action tables: what the router and the dispatcher
// would silently lose (a second route on one method and path, a second
// action of one name, one handler name on two paths) must not be there.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "routes/http_routes.hpp"
#include "routes/ws_actions.hpp"
#include "testutil/services.hpp"

namespace kestrova::routes {
namespace {

class RouteTables : public ::testing::Test {
 protected:
  testutil::TestServices services_;
  services::DrainGate drain_;
};

TEST_F(RouteTables, EveryRouteIsDeclaredOnceWithItsHandlersName) {
  for (bool devApis : {false, true}) {
    SCOPED_TRACE(devApis ? "with the development routes" : "without them");
    std::set<std::pair<std::string, std::string>> seen;
    std::map<std::string, std::string> pathOfName;
    for (const auto& r : HttpRoutes(devApis, services_, drain_)) {
      SCOPED_TRACE(r.method + " " + r.path);
      EXPECT_TRUE(seen.emplace(r.method, r.path).second) << "declared twice";
      ASSERT_FALSE(r.name.empty());
      // One handler per path: its methods share it, other paths do not.
      auto [it, fresh] = pathOfName.emplace(r.name, r.path);
      EXPECT_EQ(it->second, r.path) << r.name << " names two paths";
      bool answerThenProcess = r.run.mode == handling::Mode::AnswerThenProcess;
      EXPECT_EQ(static_cast<bool>(r.run.accept), answerThenProcess);
      EXPECT_EQ(static_cast<bool>(r.run.handler), !answerThenProcess);
    }
    EXPECT_EQ(seen.contains({"GET", "/store_check"}), devApis);
  }
}

TEST_F(RouteTables, EveryActionIsDeclaredOnce) {
  auto actions = WsActions(services_);
  std::set<std::string> names;
  for (const auto& a : actions) {
    EXPECT_TRUE(names.insert(std::string(a.name)).second) << a.name << " declared twice";
    EXPECT_TRUE(a.handler) << a.name;
  }
  EXPECT_EQ(ActionsByName(services_).size(), actions.size());
}

}  // namespace
}  // namespace kestrova::routes
