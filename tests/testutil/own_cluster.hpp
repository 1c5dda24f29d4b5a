// A PostgreSQL cluster of one test's own (scripts/pg.sh), which the test
// may stop and start again on the same port to make a database outage;
// removed at the end. Other tests' shared cluster is never touched. Inline:
// the script's path is the test executable's KESTROVA_SOURCE_DIR.
#pragma once

#include "testutil/pg.hpp"
#include "testutil/run_process.hpp"
#include "testutil/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <string>

namespace kestrova::testutil {

class OwnCluster {
 public:
  OwnCluster();
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  bool Ok() const { return ok_; }
  const PgParams& Params() const { return params_; }
  // Stops the server at once (its clients see refused connections).
  bool Stop() { return run("stop"); }
  // Starts it again on the port it had.
  bool Resume() { return run("resume"); }

 private:
  bool run(const std::string& verb);

  TempDir dir_;
  PgParams params_;
  bool ok_ = false;
};

inline OwnCluster::OwnCluster() {
  chmod(dir_.Path().c_str(), 0755);  // the postgres user must reach inside
  ok_ = run("start");
}

inline OwnCluster::~OwnCluster() { run("stop"); }

inline bool OwnCluster::run(const std::string& verb) {
  ProcessOptions options;
  options.deadline = std::chrono::seconds(120);
  auto r = RunProcess({std::string(KESTROVA_SOURCE_DIR) + "/scripts/pg.sh", verb, dir_.File("pg")}, options);
  if (r.exitStatus != 0) {
    ADD_FAILURE() << "pg.sh " << verb << ": " << r.err;
    return false;
  }
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto value = [&](const char* key) -> std::optional<std::string> {
      std::string prefix = std::string(key) + "=";
      if (line.rfind(prefix, 0) != 0) return std::nullopt;
      std::string v = line.substr(prefix.size());
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      return v;
    };
    if (auto v = value("KESTROVA_PG_HOST")) params_.host = *v;
    if (auto v = value("KESTROVA_PG_PORT")) params_.port = std::stoi(*v);
    if (auto v = value("KESTROVA_PG_USER")) params_.user = *v;
    if (auto v = value("KESTROVA_PG_PASSWORD")) params_.password = *v;
    if (auto v = value("KESTROVA_PG_DBNAME")) params_.dbname = *v;
  }
  return true;
}

}  // namespace kestrova::testutil
