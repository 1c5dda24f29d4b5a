#include "db/query_support.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace kestrova::db::detail {

std::string driverMessage(const std::exception& e) {
  std::string s = e.what();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

namespace {

std::size_t columnIndex(const pqxx::row& row, const char* column) {
  return static_cast<std::size_t>(row.column_number(column));
}

[[noreturn]] void scanFailed(const pqxx::row& row, const char* column, std::string_view why) {
  throw ScanError(fmt::format("sql: Scan error on column index {}, name \"{}\": {}",
                              columnIndex(row, column), column, why));
}

}  // namespace

std::string text(const pqxx::row& row, const char* column) {
  auto f = row[column];
  if (f.is_null()) scanFailed(row, column, "converting NULL to string is unsupported");
  return std::string(f.c_str(), f.size());
}

NullString nullableText(const pqxx::row& row, const char* column) {
  auto f = row[column];
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str(), f.size());
}

long long integer(const pqxx::row& row, const char* column) {
  auto f = row[column];
  if (f.is_null()) scanFailed(row, column, "converting NULL to int64 is unsupported");
  long long v = 0;
  std::string_view s(f.c_str(), f.size());
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    scanFailed(
        row, column,
        fmt::format("converting driver.Value type string (\"{}\") to a int64: invalid syntax", s));
  }
  return v;
}

Time timestamp(const pqxx::row& row, const char* column) {
  auto f = row[column];
  if (f.is_null())
    scanFailed(row, column,
               "unsupported Scan, storing driver.Value type <nil> into type *time.Time");
  auto [t, err] = parseTimestamp(std::string_view(f.c_str(), f.size()));
  if (err) scanFailed(row, column, err.Error());
  return t;
}

std::string textArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

namespace {

bool readInt(std::string_view s, std::size_t& pos, std::size_t digits, int& out) {
  if (pos + digits > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += digits;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<Time> parseTimestamp(std::string_view s) {
  auto bad = [&] {
    return Result<Time>{Time{}, KTError::Newf("cannot parse timestamp \"{}\"", s)};
  };
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readInt(s, pos, 4, year) || !expect(s, pos, '-') || !readInt(s, pos, 2, month) ||
      !expect(s, pos, '-') || !readInt(s, pos, 2, day) || !expect(s, pos, ' ') ||
      !readInt(s, pos, 2, hour) || !expect(s, pos, ':') || !readInt(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !readInt(s, pos, 2, second)) {
    return bad();
  }
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size()) {
    char sign = s[pos++];
    if (sign != '+' && sign != '-') return bad();
    int oh = 0, om = 0, os = 0;
    if (!readInt(s, pos, 2, oh)) return bad();
    if (pos < s.size() && (!expect(s, pos, ':') || !readInt(s, pos, 2, om))) return bad();
    if (pos < s.size() && (!expect(s, pos, ':') || !readInt(s, pos, 2, os))) return bad();
    if (pos != s.size()) return bad();
    offset = (oh * 3600L + om * 60L + os) * (sign == '-' ? -1 : 1);
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 24 || minute > 59 || second > 60) return bad();
  auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  return {time_point_cast<Time::duration>(t) + duration_cast<Time::duration>(nanoseconds(nanos)),
          {}};
}

std::string formatExpiry(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; a time before 1970 with a fraction
  // would otherwise print one second late.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace kestrova::db::detail
