/*
 * Turns JSON values and time points into text for the record templates. AppendPlusV walks a JSON
 * tree recursively and appends to the caller's string, so nested values land in one buffer.
 * TimeToJson and AppendTimePlusV both break the time down with localParts and print its fraction
 * with fraction; they differ in separators and zone notation. Both use the process's local time
 * zone, so one instant can print differently on two hosts.
 */
#include "support/record.hpp"

#include <algorithm>
#include <ctime>

namespace kestrova::support {

void AppendPlusV(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "<nil>"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case json::kind::double_: fmt::format_to(std::back_inserter(out), "{}", v.get_double()); break;
    case json::kind::string: out += v.get_string(); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendPlusV(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const json::key_value_pair*> items;
      for (const auto& kv : obj) items.push_back(&kv);
      // Objects iterate in insertion order, so the members are ordered by key here: {"b":1,"a":2}
      // gives map[a:2 b:1]. Sorting pointers leaves the object untouched and copies no values.
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : items) {
        if (!first) out.push_back(' ');
        first = false;
        out += kv->key();
        out.push_back(':');
        AppendPlusV(out, kv->value());
      }
      out.push_back(']');
      break;
    }
  }
}

namespace {

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts localParts(TimePoint t) {
  LocalParts p;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ns / 1000000000);
  p.nanos = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1.5 s splits
  // into -1 and -500000000, corrected here to -2 and 500000000.
  if (p.nanos < 0) {
    p.nanos += 1000000000;
    --secs;
  }
  localtime_r(&secs, &p.tm);
  return p;
}

// ".5" for half a second, nothing for a whole second.
std::string fraction(long nanos) {
  // Without this return the loop below would strip all nine zeros and leave a lone dot.
  if (nanos == 0) return {};
  // Padding to nine digits keeps the place value: 50000000 becomes ".050000000", then ".05".
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

}  // namespace

json::value TimeToJson(TimePoint t) {
  auto p = localParts(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", p.tm.tm_year + 1900,
                                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min,
                                p.tm.tm_sec, fraction(p.nanos));
  long off = p.tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so both parts divide a positive number: -12600 gives "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return json::value(out);
}

void AppendTimePlusV(std::string& out, TimePoint t) {
  auto p = localParts(t);
  long off = p.tm.tm_gmtoff;
  // A zero offset counts as positive and prints as +0000, not Z.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {}",
                 p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min,
                 p.tm.tm_sec, fraction(p.nanos), sign, off / 3600, off / 60 % 60,
                 p.tm.tm_zone ? p.tm.tm_zone : "");
}

}  // namespace kestrova::support
