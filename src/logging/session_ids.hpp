// Login session ids (and secrets) in plain log lines. A session id is a bearer credential
// of the main application, and the plain logs are read by many, so a line
// shows each id as its first 8 characters and "…". The encrypted trace files
// keep them whole: they are built from the error, not from the line.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::logging {

// Shortens the value of every session key in text: "session_id",
// "sessionID", "SessionID", "chatSid" in any case, written as
//
//   sessionID:[v]          name:[value] pairs of messages
//   SessionID:v            %+v records and maps ({SessionID:v ...}, map[session_id:v ...])
//   session_id=v           forms, query strings, cookies (chatSid=v; ...)
//   "session_id": "v"      JSON, blanks around the colon allowed, escapes
//                          inside the value, numbers too ("session_id": 123)
//   \"session_id\":\"v\"   JSON inside a JSON string
//
// A value of 8 characters or fewer stays as it is. The values of the secret
// keys (support::SecretKeys) in the same shapes are replaced by the mask:
// the callers mask them where they know the shape, and a dump they did not
// expect still reaches the line masked.
//
// Returns false, leaving out untouched, when nothing changed (the usual
// case, which costs one pass and no allocation); otherwise out holds the
// whole text as the plain log shows it. Linear in the length of text;
// applying it to its own result changes nothing.
bool RedactForPlainLog(std::string_view text, std::string& out);

// The text as a plain log shows it.
std::string PlainLogText(std::string_view text);

}  // namespace kestrova::logging
