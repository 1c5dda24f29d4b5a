// Latency of the two hottest queries, FetchSession and
// FetchChatMembersToNotify (a chat of 1,000 members with two live sessions
// each), through the pool the server runs with (no idle connections: every
// call opens one) and through a pool that keeps idle connections.
//
// Needs a database loaded by bench/db_bench.sh; reads its connection from
// KESTROVA_TEST_PG. Arguments: [session calls] [member calls].
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;

struct Conn {
  std::string host = "127.0.0.1", user, password, dbname;
  int port = 5432;
};

// The variable holds whitespace-separated key=value items, so a value can't contain a space.
// Unknown keys and items without '=' are skipped, and a key that is absent keeps its default from
// Conn.
Conn fromEnv() {
  Conn c;
  const char* env = std::getenv("KESTROVA_TEST_PG");
  if (!env) {
    fmt::print(stderr, "KESTROVA_TEST_PG is not set; run bench/db_bench.sh\n");
    std::exit(2);
  }
  std::istringstream in(env);
  std::string item;
  while (in >> item) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=' only: "password=a=b" gives the key "password" and the value "a=b".
    auto k = item.substr(0, eq), v = item.substr(eq + 1);
    if (k == "host")
      c.host = v;
    else if (k == "port")
      c.port = std::atoi(v.c_str());
    else if (k == "user")
      c.user = v;
    else if (k == "password")
      c.password = v;
    else if (k == "dbname")
      c.dbname = v;
  }
  return c;
}

struct Figures {
  double medianUs = 0, p99Us = 0;
  std::size_t rows = 0;
};

// Takes the samples by value because it sorts them. Needs at least one: both figures are read by
// index.
Figures summarise(std::vector<double> us, std::size_t rows) {
  std::sort(us.begin(), us.end());
  Figures f;
  f.medianUs = us[us.size() / 2];
  // 1,000 samples read index 990, and 200 read index 198.
  f.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  f.rows = rows;
  return f;
}

template <class Fn>
Figures measure(int calls, Fn&& call) {
  // 1,000 calls are preceded by 50 untimed ones, 200 by 10, and anything below 80 by 3. With a
  // pool that keeps connections, this leaves the first connect out of the samples.
  for (int i = 0; i < std::max(3, calls / 20); ++i) call();  // warm-up
  std::vector<double> us;
  us.reserve(calls);
  std::size_t rows = 0;
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    // Overwritten on each pass, so the figure reported is the row count of the last call.
    rows = call();
    // The end time is read before push_back runs, so storing a sample is not part of it.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return summarise(std::move(us), rows);
}

struct PoolFigures {
  Figures session, members;
};

PoolFigures run(const Conn& c, db::PoolLimits limits, int sessionCalls, int memberCalls) {
  // The db calls take no pool argument, so the pool is shared state: it must be closed and
  // reopened for new limits to apply.
  db::Close();
  if (auto err = db::OpenWithLimits(c.host, c.port, c.user, c.password, c.dbname, limits)) {
    fmt::print(stderr, "{}\n", err.Error());
    std::exit(1);
  }
  PoolFigures out;
  out.session = measure(sessionCalls, [] {
    auto [s, err] = db::FetchSession("bench_s1_1");
    // A failed call ends the whole benchmark, so no error's latency gets into the samples.
    if (err) {
      fmt::print(stderr, "{}\n", err.Error());
      std::exit(1);
    }
    return std::size_t{1};
  });
  out.members = measure(memberCalls, [] {
    auto [rows, err] = db::FetchChatMembersToNotify("bench_chat", "bench_u1", {}, false);
    if (err) {
      fmt::print(stderr, "{}\n", err.Error());
      std::exit(1);
    }
    return rows.size();
  });
  db::Close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int sessionCalls = argc > 1 ? std::atoi(argv[1]) : 1000;
  int memberCalls = argc > 2 ? std::atoi(argv[2]) : 200;
  auto conn = fromEnv();

  auto server = run(conn, db::DefaultPoolLimits, sessionCalls, memberCalls);
  db::PoolLimits idle = db::DefaultPoolLimits;
  // Only MaxIdle differs between the two runs, so a gap in the figures points to connection reuse.
  idle.MaxIdle = idle.MaxOpen;
  auto keeping = run(conn, idle, sessionCalls, memberCalls);

  fmt::print(
      "Database latency per call, one caller, loopback PostgreSQL 15 (scram-sha-256 password "
      "auth)\n");
  fmt::print("chat of 1,000 members x 2 live sessions; sender excluded\n\n");
  fmt::print("{:<34} {:>22} {:>22}\n", "", "server pool", "idle-keeping pool");
  // These limits are fixed text, not read from the PoolLimits used above; change them together
  // with the defaults.
  fmt::print("{:<34} {:>22} {:>22}\n", "", "(25 open, 0 idle, 30s)", "(25 open, 25 idle, 30s)");
  auto line = [](const char* what, double a, double b) {
    fmt::print("{:<34} {:>19.0f} us {:>19.0f} us\n", what, a, b);
  };
  // The formatted string is a temporary that lives until the call to line returns, which keeps its
  // c_str() valid.
  line(fmt::format("FetchSession median ({} calls)", sessionCalls).c_str(), server.session.medianUs,
       keeping.session.medianUs);
  line("FetchSession p99", server.session.p99Us, keeping.session.p99Us);
  line(fmt::format("FetchChatMembersToNotify median ({})", memberCalls).c_str(),
       server.members.medianUs, keeping.members.medianUs);
  line("FetchChatMembersToNotify p99", server.members.p99Us, keeping.members.p99Us);
  fmt::print("{:<34} {:>22} {:>22}\n", "rows per member call", server.members.rows,
             keeping.members.rows);
  // Above 1 means the server's pool is slower: medians of 3,000 and 300 us print 10.0x.
  fmt::print("\nratio server/idle-keeping: FetchSession median {:.1f}x, members median {:.1f}x\n",
             server.session.medianUs / keeping.session.medianUs,
             server.members.medianUs / keeping.members.medianUs);
  return 0;
}
