// One test database and one real server shared by every test of a suite:
// starting the server costs far more than any test of it, and the tests
// keep out of each other's way by making users, sessions and chats of their
// own.
//
//   class ChatTest : public ServerSuite<ChatTest> {
//    public:
//     static ServerOptions Options() { ... }  // optional
//   };
//
// A derived fixture hides Options() to start the server its own way, and
// SeedDatabase() for rows the server must find when it starts; both public,
// as the suite calls them through the derived class.
#pragma once

#include "integration/frontend_fixture.hpp"
#include "testutil/pg.hpp"
#include "testutil/server.hpp"

#include <gtest/gtest.h>

namespace kestrova::testutil {

// Options for a server that also serves the routes only tests and tools
// call, such as "/store_check".
inline ServerOptions DevApiOptions() {
  ServerOptions options;
  options.args = {"-use-dev-apis"};
  return options;
}

template <class Derived>
class ServerSuite : public ::testing::Test {
 public:
  static ServerOptions Options() { return {}; }
  static void SeedDatabase(FrontendDb&) {}

  static void SetUpTestSuite() {
    auto cluster = TestPgFromEnv();
    if (!cluster) return;  // every test skips in SetUp
    db_ = new FrontendDb(*cluster);
    Derived::SeedDatabase(*db_);
    server_ = new TestServer(db_->Params(), Derived::Options());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete db_;
    server_ = nullptr;
    db_ = nullptr;
  }

 protected:
  void SetUp() override {
    KT_REQUIRE_TEST_PG();
    ASSERT_TRUE(server_->Ready()) << server_->Stderr() << server_->Log("error");
  }

  static int port() { return server_->Port(); }

  // Each Derived has its own pair.
  static inline FrontendDb* db_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

// One test database shared by every test of a suite whose tests start
// servers of their own, each its own way.
template <class Derived>
class DbSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto cluster = TestPgFromEnv();
    if (!cluster) return;  // every test skips in SetUp
    db_ = new FrontendDb(*cluster);
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

 protected:
  void SetUp() override { KT_REQUIRE_TEST_PG(); }

  // Each Derived has its own.
  static inline FrontendDb* db_ = nullptr;
};

}  // namespace kestrova::testutil
