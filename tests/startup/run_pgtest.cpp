// The real executable against the test database: it serves until SIGTERM
// and ends with status 0, also when the server cannot bind its port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testutil/pg.hpp"
#include "testutil/run_process.hpp"
#include "testutil/server.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback listener on a port the kernel chose.
struct Listener {
  int fd = -1;
  int port = 0;
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname
  // then reads back which. The socket must listen and not merely be bound, because on Linux a
  // listening socket keeps the port taken even for a server that sets SO_REUSEADDR. SOCK_CLOEXEC
  // keeps the descriptor out of programs started later.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

class ServerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes first because writeConfig dereferences pg_ without a check.
    KT_REQUIRE_TEST_PG();
    pg_ = testutil::TestPgFromEnv();
    fs::copy_file(KESTROVA_BINARY, dir_.File("kestrovaws"));
    fs::create_directories(dir_.File("config"));
  }

  // The database values are put into the JSON unescaped, so they must not hold quotes or
  // backslashes.
  void writeConfig(int port) {
    dir_.Write("config/default.json",
               R"({"DB":{"dbs":")" + pg_->host + R"(","dbport":)" + std::to_string(pg_->port) +
                   R"(,"dbname":")" + pg_->dbname + R"(","dbuser":")" + pg_->user +
                   R"(","dbpwd":")" + pg_->password + R"("},"node":{"ipaddr":"127.0.0.1","port":)" +
                   std::to_string(port) + "}}");
  }

  std::optional<testutil::PgParams> pg_;
  testutil::TempDir dir_;
};

TEST_F(ServerRunTest, ServesUntilTerminated) {
  int port;
  {
    Listener probe;  // learn a free port, then free it for the server
    port = probe.port;
  }
  writeConfig(port);
  pid_t pid = fork();
  // The child does not change its directory, so it must find config and log through the path of
  // the executable. If execl fails, _exit ends the child without running the destructors and test
  // code it shares with the parent.
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    unsetenv("SERVER_NAME");
    std::string exe = dir_.File("kestrovaws");
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  bool up = false;
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that dies early ends the wait at once. It is reaped by this call, and exited then
    // keeps the code below from signalling a pid that may already belong to another process.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    if (testutil::PortAccepts(port)) {
      up = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The child is stopped and reaped before the first ASSERT, since a failed ASSERT returns from
  // the test and would leave the server running.
  if (!exited) {
    kill(pid, SIGTERM);
    auto stopBy = std::chrono::steady_clock::now() + 30s;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > stopBy) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(up) << "the server never listened; error log:\n" << dir_.Read("log/error.log");
  // SIGTERM without a handler, or the SIGKILL above, would end the process by a signal. Passing
  // here shows that it left through its own exit.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(dir_.Read("log/rovuzed.log").find("] Starting server.\n"), std::string::npos);
}

TEST_F(ServerRunTest, PortInUseStillEndsWithZero) {
  // The listener lives to the end of the test, so the port stays taken during the whole run. The
  // exit status does not show the failed bind; error.log does.
  Listener taken;
  writeConfig(taken.port);
  testutil::ProcessOptions options;
  options.workingDir = dir_.Path();
  options.unsetEnv = {"SERVER_NAME"};
  auto r = testutil::RunProcess({dir_.File("kestrovaws")}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(dir_.Read("log/error.log").find("] server is down with error\n"), std::string::npos)
      << dir_.Read("log/error.log");
}

}  // namespace
}  // namespace kestrova::startup
