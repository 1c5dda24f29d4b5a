/*
 * Loads private keys from PEM text or files and signs data with them. FromFile reads the text and
 * hands it to FromPEM, which parses it and accepts the key only if it matches the requested kind.
 * Sign produces the raw signature and SignJWT wraps it into a token. OpenSSL failures are
 * described from the thread's error queue, which FromPEM and Sign empty before their own OpenSSL
 * calls, so a reported reason stems from the call that failed.
 */
#include "push/signing_key.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "support/text.hpp"

namespace kestrova::push {

namespace {

// Key files hold a few kilobytes at most; anything much larger is not one.
constexpr std::size_t maxKeyFileBytes = 64 * 1024;

// The oldest OpenSSL error of this thread, and the queue emptied, so that
// it never shows up in an unrelated error later.
std::string openSSLReason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string reason(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return reason;
}

// Encrypted keys are refused instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

}  // namespace

// The bytes FB FF encode to "+/8=" in plain Base64 and come out as "-_8".
std::string Base64URLEncode(std::string_view bytes) {
  std::string out = support::Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

Result<SigningKey> SigningKey::FromPEM(std::string_view pem, Kind kind) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio)
    return {{}, KTError::Newf("failed to read the key: {}", openSSLReason("out of memory"))};
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
  if (!raw) {
    return {{},
            KTError::Newf("no private key could be read from the PEM text: {}",
                          openSSLReason("no PEM private key found"))};
  }
  // Takes ownership right after the null check, so the refusals below free the key as they return.
  std::shared_ptr<evp_pkey_st> key(raw, EVP_PKEY_free);
  if (kind == Kind::ES256) {
    char group[64] = {};
    std::size_t groupLen = 0;
    // The type is tested first, so only EC keys are asked for their group. "prime256v1" is
    // OpenSSL's name for P-256.
    bool p256 = EVP_PKEY_get_base_id(raw) == EVP_PKEY_EC &&
                EVP_PKEY_get_group_name(raw, group, sizeof group, &groupLen) == 1 &&
                std::string_view(group, groupLen) == "prime256v1";
    ERR_clear_error();
    if (!p256) return {{}, KTError::New("the key is not an elliptic-curve key on the P-256 curve")};
  } else if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) {
    return {{}, KTError::New("the key is not an RSA key")};
  }
  return {SigningKey(std::move(key), kind), {}};
}

Result<SigningKey> SigningKey::FromFile(const std::string& path, Kind kind) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, KTError::Newf("open {}: {}", path, std::strerror(errno))};
  std::string text;
  std::vector<char> buf(8192);
  // The last block is usually short: read then reports failure but gcount is above zero, so its
  // bytes are still appended. A 10,000-byte file arrives as 8,192 and then 1,808 bytes; the next
  // read yields none and ends the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    text.append(buf.data(), static_cast<std::size_t>(in.gcount()));
    if (text.size() > maxKeyFileBytes) {
      return {{},
              KTError::Newf("{} is larger than {} bytes and holds no key", path, maxKeyFileBytes)};
    }
  }
  // The loop ends the same way at end of file and on an I/O error; only bad() tells them apart.
  if (in.bad()) return {{}, KTError::Newf("read {}: {}", path, std::strerror(errno))};
  auto [key, err] = FromPEM(text, kind);
  if (err) return {{}, err.AddErrorTrace("the key file {} holds no usable key", path)};
  return {std::move(key), {}};
}

Result<std::string> SigningKey::Sign(std::string_view data) const {
  // A default-constructed SigningKey holds no key and ends here.
  if (!key_) return {{}, KTError::New("no key was loaded")};
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // With a null output buffer EVP_DigestSign only reports the largest size the signature can have;
  // the second call below signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return {{}, KTError::Newf("failed to sign: {}", openSSLReason("signing was refused"))};
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return {{}, KTError::Newf("failed to sign: {}", openSSLReason("signing was refused"))};
  }
  // A DER-coded ECDSA signature varies in length and may be shorter than the size announced, so
  // the unused tail is cut off.
  sig.resize(len);
  if (kind_ == Kind::RS256) return {std::move(sig), {}};

  // OpenSSL writes an ECDSA signature as DER; JSON Web Tokens want the two
  // numbers side by side, each padded to the curve's 32 bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> parsed(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!parsed)
    return {{}, KTError::Newf("failed to sign: {}", openSSLReason("unreadable signature"))};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to parsed and must not be freed separately.
  ECDSA_SIG_get0(parsed.get(), &r, &s);
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Pads with leading zeros: an r of 31 bytes becomes one zero byte and then its 31 bytes. r fills
  // bytes 0 to 31 and s bytes 32 to 63.
  if (BN_bn2binpad(r, out, 32) != 32 || BN_bn2binpad(s, out + 32, 32) != 32) {
    return {{}, KTError::Newf("failed to sign: {}", openSSLReason("signature does not fit P-256"))};
  }
  return {std::move(raw), {}};
}

// The header is taken by value, so adding "alg" leaves the caller's object alone. The signature
// covers the encoded text itself, which is why the same input string is both signed and returned.
Result<std::string> SigningKey::SignJWT(json::object header, const json::object& claims) const {
  header["alg"] = kind_ == Kind::ES256 ? "ES256" : "RS256";
  std::string input =
      Base64URLEncode(support::Encode(header)) + "." + Base64URLEncode(support::Encode(claims));
  auto [sig, err] = Sign(input);
  if (err) return {{}, err};
  return {input + "." + Base64URLEncode(sig), {}};
}

}  // namespace kestrova::push
