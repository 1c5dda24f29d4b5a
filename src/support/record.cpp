#include "support/record.hpp"

#include <algorithm>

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

}  // namespace kestrova::support
