// The private keys that sign the push services' tokens (an EC P-256 key for
// APNs' ES256 provider tokens, a service account's RSA key for Google's
// RS256 assertions) and the JSON Web Tokens they sign. A key never leaves
// this object: no error text, log line or printed form holds key material.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/kt_error.hpp"

struct evp_pkey_st;

namespace kestrova::push {

namespace json = support::json;

// Where token signers read the time (tests set it; empty: the system clock).
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// The unpadded URL-safe Base64 of JSON Web Tokens.
std::string Base64URLEncode(std::string_view bytes);

class SigningKey {
 public:
  enum class Kind {
    ES256,  // an elliptic-curve key on P-256; signatures are R||S, 64 bytes
    RS256,  // an RSA key; PKCS#1 v1.5 signatures over SHA-256
  };

  // A key in PEM form (PKCS#8 or the traditional form of its kind). An
  // encrypted key is refused: the server has nobody to ask for a passphrase.
  static Result<SigningKey> FromPEM(std::string_view pem, Kind kind);
  // The same from a file; a file larger than any key is refused unread.
  static Result<SigningKey> FromFile(const std::string& path, Kind kind);

  Kind kind() const { return kind_; }
  // The signature of data in the form JSON Web Tokens use.
  Result<std::string> Sign(std::string_view data) const;
  // header.claims.signature, each part Base64URL; header gets "alg" (and
  // keeps whatever else it holds, such as "kid").
  Result<std::string> SignJWT(json::object header, const json::object& claims) const;

  SigningKey() = default;

 private:
  SigningKey(std::shared_ptr<evp_pkey_st> key, Kind kind) : key_(std::move(key)), kind_(kind) {}

  // Shared, never changed after loading: OpenSSL keys may sign on many
  // threads at once, each with its own digest context.
  std::shared_ptr<evp_pkey_st> key_;
  Kind kind_ = Kind::ES256;
};

}  // namespace kestrova::push
