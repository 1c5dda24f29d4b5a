// The standard process_* series, read from /proc/self at each scrape.
#pragma once

#include "metrics/registry.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace kestrova::operations {

struct ProcessFigures {
  double cpuSeconds = 0;       // user and system time
  double startTimeSeconds = 0;  // since the Unix epoch
  double virtualBytes = 0;
  double residentBytes = 0;
};

// The figures in the text of /proc/self/stat. clockTicks: sysconf(_SC_CLK_TCK);
// bootTime: btime of /proc/stat; pageSize: sysconf(_SC_PAGESIZE). Nothing
// when the text is not a stat line.
std::optional<ProcessFigures> ParseProcStat(std::string_view stat, long clockTicks, double bootTime,
                                            long pageSize);

// Registers process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_start_time_seconds,
// process_open_fds and process_max_fds.
std::vector<metrics::Registration> RegisterProcessMetrics(metrics::Registry& registry);

}  // namespace kestrova::operations
