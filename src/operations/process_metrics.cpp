/*
 * Computes the process figures afresh on each run of a collector; only the boot time is kept
 * between runs. Four of the collectors share one path: readSelf passes the text of /proc/self/stat
 * and the system constants to ParseProcStat, and the collector writes one member of the result.
 * The two descriptor collectors bypass the parser and ask the fd directory or the resource limit.
 * When the stat text, the directory or the limit cannot be read, no sample is written, rather than
 * a zero.
 */
#include "operations/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrova::operations {

namespace {

// A file that cannot be opened gives an empty text: ParseProcStat refuses it for want of a ")",
// and bootTime finds no key in it.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// btime of /proc/stat: the boot time, seconds since the epoch.
double bootTime() {
  // Runs once, on the first call, while other threads arriving then wait for it. What that call
  // finds is kept for the life of the process, the 0 for a missing btime included.
  static const double btime = [] {
    std::istringstream in(readFile("/proc/stat"));
    std::string key;
    double value = 0;
    while (in >> key) {
      if (key == "btime") {
        in >> value;
        return value;
      }
      // Drops the rest of the line so that the next read lands on a key and not on a number within
      // a long line.
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0.0;
  }();
  return btime;
}

std::optional<ProcessFigures> readSelf() {
  return ParseProcStat(readFile("/proc/self/stat"), sysconf(_SC_CLK_TCK), bootTime(), sysconf(_SC_PAGESIZE));
}

// Entries of /proc/self/fd, the one this count opens included.
std::optional<double> openFiles() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    // Leaves out "." and ".."; the entries of descriptors are named by their numbers.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace

std::optional<ProcessFigures> ParseProcStat(std::string_view stat, long clockTicks, double bootTime,
                                            long pageSize) {
  // The command name in parentheses may hold blanks and parentheses; the
  // fields after the last ")" are fixed, the third field of the line first.
  auto close = stat.rfind(')');
  // sysconf gives -1 on failure, which is refused here before it can become a divisor or a factor
  // below.
  if (close == std::string_view::npos || clockTicks <= 0 || pageSize <= 0) return std::nullopt;
  // For "7 (a) b) S 1" the fields are "S" and "1". They are views into stat and own no text.
  std::vector<std::string_view> fields;
  std::size_t i = close + 1;
  while (i < stat.size()) {
    while (i < stat.size() && (stat[i] == ' ' || stat[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < stat.size() && stat[i] != ' ' && stat[i] != '\n') ++i;
    if (i > start) fields.push_back(stat.substr(start, i - start));
  }
  // Fields 14 (utime), 15 (stime), 22 (starttime), 23 (vsize), 24 (rss).
  auto field = [&](int number, double& out) {
    // Field 3 has index 0, so utime (14) is fields[11] and rss (24) is fields[21].
    std::size_t index = static_cast<std::size_t>(number - 3);
    if (index >= fields.size()) return false;
    unsigned long long v = 0;
    auto f = fields[index];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    // The whole field must be an unsigned number: "12x" leaves a rest and "-1" does not parse.
    if (ec != std::errc() || end != f.data() + f.size()) return false;
    out = static_cast<double>(v);
    return true;
  };
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start) || !field(23, vsize) || !field(24, rss)) {
    return std::nullopt;
  }
  ProcessFigures p;
  p.cpuSeconds = (utime + stime) / static_cast<double>(clockTicks);
  // starttime counts ticks since boot: 250000 ticks at 100 a second on a boot time of 1700000000
  // give 1700002500.
  p.startTimeSeconds = bootTime + start / static_cast<double>(clockTicks);
  p.virtualBytes = vsize;
  // rss counts pages while vsize is in bytes already: 500 pages of 4096 bytes are 2048000.
  p.residentBytes = rss * static_cast<double>(pageSize);
  return p;
}

std::vector<metrics::Registration> RegisterProcessMetrics(metrics::Registry& registry) {
  using metrics::SampleWriter;
  using metrics::Type;
  std::vector<metrics::Registration> out;
  // Each collector reads stat for itself, so the four figures of one scrape may stem from slightly
  // different moments.
  auto fromStat = [](double ProcessFigures::*member) {
    return [member](SampleWriter& w) {
      if (auto p = readSelf()) w.Value({}, (*p).*member);
    };
  };
  out.push_back(registry.AddCollector("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                                      Type::Counter, fromStat(&ProcessFigures::cpuSeconds)));
  out.push_back(registry.AddCollector("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
                                      fromStat(&ProcessFigures::residentBytes)));
  out.push_back(registry.AddCollector("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge,
                                      fromStat(&ProcessFigures::virtualBytes)));
  out.push_back(registry.AddCollector("process_start_time_seconds",
                                      "Start time of the process since unix epoch in seconds.", Type::Gauge,
                                      fromStat(&ProcessFigures::startTimeSeconds)));
  out.push_back(registry.AddCollector("process_open_fds", "Number of open file descriptors.", Type::Gauge,
                                      [](SampleWriter& w) {
                                        if (auto n = openFiles()) w.Value({}, *n);
                                      }));
  out.push_back(registry.AddCollector("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge,
                                      [](SampleWriter& w) {
                                        rlimit limit{};
                                        // The soft limit is the one in force. An unlimited one has
                                        // no number to show.
                                        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
                                          w.Value({}, static_cast<double>(limit.rlim_cur));
                                        }
                                      }));
  return out;
}

}  // namespace kestrova::operations
