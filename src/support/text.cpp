/*
 * Provides ASCII case folding and trimming, flag and user-agent checks, Base64 through OpenSSL's
 * EVP block calls, local timestamps and event ids. Timestamps go through appendLocal, which floors
 * the time to a second, takes date and zone from calendarSecond's per-thread cache and puts the
 * milliseconds between them. Event ids go through EventIDAt, which joins the given second to
 * machine, pid and counter state shared by the whole process. Cache and id state are both set up
 * on first use, so callers need no initialising call.
 */
#include "support/text.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <fmt/format.h>

namespace kestrova::support {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Bytes outside A to Z stay as they are, so UTF-8 text must match byte for byte apart from its
    // ASCII letters, whatever the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

bool Contains(std::string_view text, const std::vector<std::string>& list) {
  for (const auto& e : list) {
    // An empty element is skipped because find reports an empty string at position 0 of every
    // text, which would make the whole list match.
    if (!e.empty() && text.find(e) != std::string_view::npos) return true;
  }
  return false;
}

bool IsIOSUserAgent(std::string_view ua) { return ua.find("KestrovaiOS") != std::string_view::npos; }
bool IsAndroidUserAgent(std::string_view ua) {
  return ua.find("KestrovaAOS") != std::string_view::npos;
}

std::string Base64Encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a zero byte after its output, which falls on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Text whose length is not a multiple of 4 is refused here. Otherwise 4 characters decode to 3
  // bytes before the padding is cut: "SGk=" gives n = 3, pad = 1 and so the 2 bytes "Hi".
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

namespace {

// The calendar part of a second, "2024-05-01T09:30:00", and its zone
// offset, "+09:00". localtime_r is most of the cost of a log line's stamp
// and a busy thread stamps many lines a second, so each thread keeps the
// second it last worked out. Keyed by the whole second: a daylight-saving
// change happens at a whole second and so always misses the cache. A TZ
// changed while the process runs is seen from the next second on.
struct CalendarSecond {
  // The smallest time_t marks a cache not yet filled. The two arrays below hold 19 and 6
  // characters with no terminator, so readers must pass their sizes.
  std::time_t second = std::numeric_limits<std::time_t>::min();
  char date[19];
  char zone[6];
};

const CalendarSecond& calendarSecond(std::time_t tt) {
  thread_local CalendarSecond cached;
  if (cached.second == tt) return cached;
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to_n(cached.date, sizeof cached.date, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  fmt::format_to_n(cached.zone, sizeof cached.zone, "{}{:02}:{:02}", sign, off / 3600,
                   (off % 3600) / 60);
  // Set after both texts are written, so that the key does not name a second whose text is not
  // there yet.
  cached.second = tt;
  return cached;
}

void appendLocal(std::string& out, std::chrono::system_clock::time_point t, bool millis) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds towards zero, which before 1970 means a later second. Stepping back keeps t -
  // secs between 0 and 999 ms: -0.25 s becomes second -1 plus 750 ms.
  if (secs > t) secs -= seconds(1);
  const auto& cal = calendarSecond(system_clock::to_time_t(secs));
  out.append(cal.date, sizeof cal.date);
  if (millis) {
    auto ms = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
    char frac[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10)};
    out.append(frac, sizeof frac);
  }
  out.append(cal.zone, sizeof cal.zone);
}

struct EventIDState {
  unsigned char machine[3];
  std::uint16_t pid;
  std::atomic<std::uint32_t> counter;

  EventIDState() {
    // The machine id is the start of a hash of the host's identity, so two
    // hosts sharing a clock second still produce different identifiers.
    std::string id;
    std::ifstream f("/etc/machine-id");
    if (!(f >> id)) {
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      id = host;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
    std::memcpy(machine, digest, 3);
    pid = static_cast<std::uint16_t>(getpid());
    std::uint32_t start = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&start), sizeof start) != 1) {
      start = static_cast<std::uint32_t>(std::time(nullptr));
    }
    counter.store(start);
  }
};

EventIDState& eventIDState() {
  // A static local is initialised once even when several threads ask for their first id together.
  static EventIDState state;
  return state;
}

}  // namespace

void AppendLocalTimeMillis(std::string& out, std::chrono::system_clock::time_point t) {
  appendLocal(out, t, true);
}
std::string FormatLocalTimeMillis(std::chrono::system_clock::time_point t) {
  std::string out;
  appendLocal(out, t, true);
  return out;
}
std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  std::string out;
  appendLocal(out, t, false);
  return out;
}

std::string EventIDAt(std::chrono::system_clock::time_point t) {
  auto& s = eventIDState();
  auto secs = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  // fetch_add returns the old value, so adding 1 gives the number this call stored. Relaxed order
  // is enough, as ids need distinct counts and no ordering with other memory. The low 24 bits go
  // into the id, so that part repeats after 16777216 ids.
  std::uint32_t c = s.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // High bytes come first and the alphabet below rises in ASCII order, so ids compare as strings
  // by their second before anything else.
  unsigned char id[12] = {
      static_cast<unsigned char>(secs >> 24), static_cast<unsigned char>(secs >> 16),
      static_cast<unsigned char>(secs >> 8),  static_cast<unsigned char>(secs),
      s.machine[0], s.machine[1], s.machine[2],
      static_cast<unsigned char>(s.pid >> 8), static_cast<unsigned char>(s.pid),
      static_cast<unsigned char>(c >> 16),    static_cast<unsigned char>(c >> 8),
      static_cast<unsigned char>(c)};
  static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuv";
  // 96 bits in 5-bit groups: 20 characters, the last one carrying 1 bit.
  std::string out(20, '0');
  std::size_t bit = 0;
  for (int i = 0; i < 20; ++i) {
    unsigned v = 0;
    for (int b = 0; b < 5; ++b, ++bit) {
      v <<= 1;
      // Past bit 95 zeros are shifted in, so the last character has v = 00000 or 10000 in binary,
      // which is '0' or 'g'.
      if (bit < 96) v |= (id[bit / 8] >> (7 - bit % 8)) & 1u;
    }
    out[static_cast<std::size_t>(i)] = alphabet[v];
  }
  return out;
}

std::string NewEventID() { return EventIDAt(std::chrono::system_clock::now()); }

// The result is a view into the caller's text and must not outlive it; text made of blanks alone
// comes back empty.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace kestrova::support
