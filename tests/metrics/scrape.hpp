// A strict reader of the Prometheus text format (version 0.0.4) for tests:
// every line is a comment or "name{labels} value"; label values use only
// the three escapes; a family's TYPE comes before its samples and at most
// once; no sample repeats; each histogram has ascending buckets with
// cumulative counts that never fall, ending in +Inf, whose count equals
// _count, and a _sum.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrova::testscrape {

using LabelMap = std::map<std::string, std::string>;

// One sample line. The name is kept in full, so a histogram's lines appear as _bucket, _sum and
// _count samples, with le as an ordinary label. The labels are a map, so the order they were
// written in does not matter.
struct Sample {
  std::string name;
  LabelMap labels;
  double value = 0;
};

// The result of ParseScrape. After an error the maps and samples hold only what was read up to
// that point, so check error first.
struct Scrape {
  std::map<std::string, std::string> types;  // family name -> type
  // Texts as they stand on the line; unlike label values, their escapes are not undone.
  std::map<std::string, std::string> helps;
  std::vector<Sample> samples;
  std::string error;  // empty when the text is valid

  // The sample with exactly these labels.
  std::optional<double> Value(const std::string& name, const LabelMap& labels = {}) const {
    for (const auto& s : samples) {
      // The whole maps are compared, so leaving out one label of a sample finds nothing. Use Sum
      // to match on some of the labels.
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
  // The sum over the samples of name whose labels include these.
  double Sum(const std::string& name, const LabelMap& having = {}) const {
    double sum = 0;
    for (const auto& s : samples) {
      if (s.name != name) continue;
      // With no labels given this is true for each sample of the name, so Sum(name) adds up the
      // whole family. The result is 0 when nothing matches; Has tells that apart from a real zero.
      bool match = std::all_of(having.begin(), having.end(), [&](const auto& kv) {
        auto it = s.labels.find(kv.first);
        return it != s.labels.end() && it->second == kv.second;
      });
      if (match) sum += s.value;
    }
    return sum;
  }
  bool Has(const std::string& name) const {
    // Compares the full sample name: for a histogram h, ask for "h_count", since no sample is
    // called just "h".
    return std::any_of(samples.begin(), samples.end(), [&](const Sample& s) { return s.name == name; });
  }
};

namespace detail {

inline bool metricNameChar(char c, bool first) {
  // A digit is refused only in first place. The ranges are plain ASCII, so the result does not
  // depend on the locale.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}
inline bool labelNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

// Reads a sample value or a bucket bound; nullopt means the text is not a number.
inline std::optional<double> number(const std::string& text) {
  if (text == "+Inf" || text == "Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return NAN;
  // Needed before strtod: for an empty text it consumes nothing, the end check below would hold,
  // and the result would be 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole text has to be used up, so "1.5x" is refused and not read as 1.5.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// The family a sample name belongs to, given the families' types.
inline std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    std::string s = suffix;
    // The name must be longer than the suffix, so the base is never empty.
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      // The suffix is cut off only when the base is a known histogram: "wait_seconds_count" then
      // belongs to "wait_seconds", while a counter that happens to be called "jobs_count" keeps
      // its name.
      if (it != types.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

}  // namespace detail

// Works in two passes: first line by line, collecting types, helps and samples, then over the
// collected samples of each histogram, since its rules span several lines. The first error ends
// the work. An empty text is valid.
inline Scrape ParseScrape(const std::string& text) {
  Scrape out;
  // Keeps only the first message, so later failures on the same line cannot hide the cause. It
  // does not leave the loop itself; the loop's condition does that, or a break where reading on
  // makes no sense.
  auto fail = [&](const std::string& why, const std::string& line) {
    if (out.error.empty()) out.error = why + ": [" + line + "]";
  };
  if (!text.empty() && text.back() != '\n') fail("the text does not end with a line end", "");
  std::set<std::string> seenFamilies;  // families that had samples
  std::set<std::pair<std::string, LabelMap>> seenSamples;
  std::size_t pos = 0;
  while (pos < text.size() && out.error.empty()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    if (line[0] == '#') {
      // rfind with position 0 looks only at the start of the line, so it is a prefix test. Other
      // comment lines are skipped.
      if (line.rfind("# TYPE ", 0) == 0 || line.rfind("# HELP ", 0) == 0) {
        // Both prefixes are seven characters long.
        std::string rest = line.substr(7);
        auto sp = rest.find(' ');
        if (sp == std::string::npos) {
          fail("a TYPE or HELP line without text", line);
          break;
        }
        std::string name = rest.substr(0, sp), what = rest.substr(sp + 1);
        // The third character tells the two apart: T for TYPE, H for HELP.
        if (line[2] == 'T') {
          static const std::set<std::string> kinds{"counter", "gauge", "histogram", "summary", "untyped"};
          if (!kinds.count(what)) fail("an unknown type", line);
          if (out.types.count(name)) fail("a second TYPE line", line);
          if (seenFamilies.count(name)) fail("a TYPE line after the family's samples", line);
          out.types[name] = what;
        } else {
          if (out.helps.count(name)) fail("a second HELP line", line);
          out.helps[name] = what;
        }
      }
      continue;
    }
    Sample s;
    std::size_t i = 0;
    while (i < line.size() && detail::metricNameChar(line[i], i == 0)) ++i;
    s.name = line.substr(0, i);
    if (s.name.empty()) {
      fail("no metric name", line);
      break;
    }
    // Labels are optional; "name{} 1" and "name 1" both give an empty map.
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::size_t start = i;
        while (i < line.size() && detail::labelNameChar(line[i], i == start)) ++i;
        std::string label = line.substr(start, i - start);
        // The length is tested before line[i + 1] is read. The break leaves only the label loop;
        // the message is already set, so the checks that follow cannot replace it, and no further
        // line is read.
        if (label.empty() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
          fail("a bad label", line);
          break;
        }
        i += 2;
        std::string value;
        bool closed = false;
        while (i < line.size()) {
          // Inside the quotes only the quote and the backslash are special, so a brace, comma or
          // blank in a value does not end it.
          char c = line[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\') {
            // A backslash at the very end of the line leaves closed false and is reported as an
            // unterminated value.
            if (i >= line.size()) break;
            char e = line[i++];
            if (e == '\\') value.push_back('\\');
            else if (e == '"') value.push_back('"');
            else if (e == 'n') value.push_back('\n');
            else {
              fail("an unknown escape in a label value", line);
              break;
            }
          } else {
            value.push_back(c);
          }
        }
        if (!closed) fail("an unterminated label value", line);
        // Checked before the assignment, which would silently replace the first value.
        if (s.labels.count(label)) fail("a label given twice", line);
        s.labels[label] = value;
        // A comma before the closing brace is accepted, as in {a="1",}.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size() || line[i] != '}') {
        fail("unterminated labels", line);
        break;
      }
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      fail("no blank before the value", line);
      break;
    }
    std::string rest = line.substr(i + 1);
    auto sp = rest.find(' ');  // an optional timestamp follows
    // Without a second blank sp is npos, and substr then takes the whole rest.
    auto v = detail::number(rest.substr(0, sp));
    if (!v) {
      fail("a value that is not a number", line);
      break;
    }
    s.value = *v;
    // Uses the types read so far, so a histogram's samples are assigned to it only if its TYPE
    // line stands above them.
    std::string family = detail::familyOf(s.name, out.types);
    seenFamilies.insert(family);
    // The key holds the label map, so the same labels in another order still count as a repeat.
    if (!seenSamples.insert({s.name, s.labels}).second) fail("a sample given twice", line);
    // Moved last, because the lines above still need the name and labels.
    out.samples.push_back(std::move(s));
  }
  if (!out.error.empty()) return out;

  // Histograms: per label set (le aside), buckets ascending and cumulative.
  for (const auto& [family, type] : out.types) {
    if (type != "histogram") continue;
    // Keyed by the labels without le, so each label set is checked as a histogram of its own:
    // {route="/a",le="1"} and {route="/a",le="+Inf"} both go under {route="/a"}.
    std::map<LabelMap, std::vector<std::pair<double, double>>> buckets;
    std::map<LabelMap, double> counts, sums;
    for (const auto& s : out.samples) {
      if (s.name == family + "_bucket") {
        auto le = s.labels.find("le");
        if (le == s.labels.end()) {
          out.error = "a bucket without le in " + family;
          return out;
        }
        // Bounds are compared as numbers, since as text "10" would sort before "2.5".
        auto bound = detail::number(le->second);
        if (!bound) {
          out.error = "a bucket bound that is not a number in " + family;
          return out;
        }
        // A copy, so the sample handed to the caller keeps its le label.
        LabelMap rest = s.labels;
        rest.erase("le");
        buckets[rest].emplace_back(*bound, s.value);
      } else if (s.name == family + "_count") {
        counts[s.labels] = s.value;
      } else if (s.name == family + "_sum") {
        sums[s.labels] = s.value;
      }
    }
    for (auto& [labels, list] : buckets) {
      // Sorting by bound puts +Inf last and lets neighbours be compared: counts of 2, 3, 4, 5
      // pass, while 2, 1 is a fall. Equal counts are fine, as a bucket may add nothing.
      std::stable_sort(list.begin(), list.end());
      for (std::size_t k = 1; k < list.size(); ++k) {
        if (list[k].second < list[k - 1].second) {
          out.error = "a cumulative bucket count that falls in " + family;
          return out;
        }
      }
      if (list.empty() || !std::isinf(list.back().first)) {
        out.error = "no +Inf bucket in " + family;
        return out;
      }
      // count() is asked first because operator[] would insert a 0 for a missing label set. The
      // keys agree since _count and _sum carry the same labels as the buckets, apart from le.
      if (!counts.count(labels) || counts[labels] != list.back().second) {
        out.error = "_count differs from the +Inf bucket in " + family;
        return out;
      }
      if (!sums.count(labels)) {
        out.error = "no _sum in " + family;
        return out;
      }
    }
  }
  return out;
}

}  // namespace kestrova::testscrape
