/*
 * Builds the reply envelope on the fields a handler supplies, or on an empty object, replacing any
 * "result" already there.
 */
#include "handling/reply.hpp"

namespace kestrova::handling {

json::object CreateNGResponse(const KTError& err, Reply reply) {
  json::object out = reply ? std::move(*reply) : json::object();
  out["result"] = "ng";
  if (err) out["error"] = err.Error();
  return out;
}

json::object CreateOKResponse(Reply reply) {
  json::object out = reply ? std::move(*reply) : json::object();
  out["result"] = "ok";
  return out;
}

}  // namespace kestrova::handling
