// The keys that sign the push services' tokens: what is accepted as a key
// of each kind, the token forms the services verify, and the APNs provider
// token's renewal window.
#include "push/signing_key.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "push/apns_client.hpp"
#include "push/push_fakes.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::push {
namespace {

using namespace std::chrono_literals;
using test::Pki;
using Kind = SigningKey::Kind;

json::object parseObject(const std::string& text) { return boost::json::parse(text).as_object(); }

TEST(Base64URLTest, UnpaddedURLSafeAlphabet) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"\xfb\xff", "-_8"},
                                         {"\xff\xfe\xfd", "__79"}}) {
    EXPECT_EQ(Base64URLEncode(c.in), c.out) << c.in;
    EXPECT_EQ(test::Base64URLDecode(c.out), c.in) << c.out;
  }
}

TEST(SigningKeyTest, ES256TokenVerifiesWithThePublicKeyAsRawSignature) {
  auto [key, err] = SigningKey::FromFile(Pki().apnsKey, Kind::ES256);
  ASSERT_FALSE(err) << err.Error();
  json::object header;
  header["kid"] = "ABC123DEFG";
  json::object claims;
  claims["iss"] = "TEAM123456";
  claims["iat"] = 1700000000;
  auto [jwt, signErr] = key.SignJWT(header, claims);
  ASSERT_FALSE(signErr) << signErr.Error();

  auto decoded = test::VerifyJWT(jwt, Pki().apnsKey);
  ASSERT_TRUE(decoded) << jwt;
  EXPECT_EQ(decoded->signatureBytes, 64u);  // R||S, not DER
  auto h = parseObject(decoded->header);
  EXPECT_EQ(h.at("alg"), "ES256");
  EXPECT_EQ(h.at("kid"), "ABC123DEFG");
  auto c = parseObject(decoded->claims);
  EXPECT_EQ(c.at("iss"), "TEAM123456");
  EXPECT_EQ(c.at("iat"), 1700000000);

  // Another key's public half does not accept it.
  EXPECT_FALSE(test::VerifyJWT(jwt, Pki().otherApnsKey));
  // Nor does a token whose claims were changed after signing.
  auto dot = jwt.find('.');
  std::string forged = jwt.substr(0, dot + 1) +
                       Base64URLEncode(R"({"iss":"OTHERTEAM0","iat":1700000000})") +
                       jwt.substr(jwt.rfind('.'));
  EXPECT_FALSE(test::VerifyJWT(forged, Pki().apnsKey));
}

TEST(SigningKeyTest, ES256SignaturesAreAlwaysSixtyFourBytes) {
  // R or S with leading zero bytes is shorter in DER; the padded form is not.
  auto [key, err] = SigningKey::FromFile(Pki().apnsKey, Kind::ES256);
  ASSERT_FALSE(err);
  for (int i = 0; i < 300; ++i) {
    auto [sig, signErr] = key.Sign("message " + std::to_string(i));
    ASSERT_FALSE(signErr);
    ASSERT_EQ(sig.size(), 64u);
  }
}

TEST(SigningKeyTest, RS256TokenVerifiesWithThePublicKey) {
  auto [key, err] = SigningKey::FromFile(Pki().rsaKey, Kind::RS256);
  ASSERT_FALSE(err) << err.Error();
  json::object claims;
  claims["iss"] = "push@example.iam.gserviceaccount.com";
  auto [jwt, signErr] = key.SignJWT(json::object{{"typ", "JWT"}}, claims);
  ASSERT_FALSE(signErr);
  auto decoded = test::VerifyJWT(jwt, Pki().rsaKey);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(parseObject(decoded->header).at("alg"), "RS256");
  EXPECT_EQ(decoded->signatureBytes, 256u);
}

struct KeyFileCase {
  std::string name;
  std::string file;  // a path, or "@content" for a file written with that content
  Kind kind;
  std::string errorHas;
};

void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }

class KeyFileTest : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFileTest, RefusesWhatIsNoKeyOfTheKind) {
  const auto& c = GetParam();
  testutil::TempDir dir;
  std::string path = c.file;
  if (!path.empty() && path[0] == '@') {
    dir.Write("key", path.substr(1));
    path = dir.File("key");
  }
  auto [key, err] = SigningKey::FromFile(path, c.kind);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find(c.errorHas), std::string::npos) << err.Error();
  // No key material in the error, whatever the file held.
  EXPECT_EQ(err.Error().find("PRIVATE KEY"), std::string::npos) << err.Error();
  EXPECT_EQ(err.Error().find("MIG"), std::string::npos) << err.Error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFileTest,
    ::testing::Values(
        KeyFileCase{"Missing", "/nonexistent/AuthKey.p8", Kind::ES256,
                    "open /nonexistent/AuthKey.p8: No such file"},
        KeyFileCase{"Directory", "/tmp", Kind::ES256, "/tmp"},
        KeyFileCase{"Empty", "@", Kind::ES256, "no private key could be read"},
        KeyFileCase{"NotPEM", "@this is not a key", Kind::ES256, "no private key could be read"},
        KeyFileCase{
            "TruncatedPEM",
            "@-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n",
            Kind::ES256, "no private key could be read"},
        KeyFileCase{"RSAKeyForAPNs", Pki().rsaKey, Kind::ES256,
                    "not an elliptic-curve key on the P-256 curve"},
        KeyFileCase{"P384KeyForAPNs", Pki().p384Key, Kind::ES256,
                    "not an elliptic-curve key on the P-256 curve"},
        KeyFileCase{"ECKeyForGoogle", Pki().apnsKey, Kind::RS256, "not an RSA key"},
        KeyFileCase{"EncryptedKey", Pki().encryptedKey, Kind::ES256,
                    "no private key could be read"},
        KeyFileCase{"Huge", "@" + std::string(100 * 1024, 'A'), Kind::ES256, "holds no key"}),
    [](const auto& info) { return info.param.name; });

TEST(ApnsProviderTokenTest, OneTokenServesFortyMinutesThenANewOneIsSigned) {
  auto [key, err] = SigningKey::FromFile(Pki().apnsKey, Kind::ES256);
  ASSERT_FALSE(err);
  auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto now = start;
  ApnsProviderToken token(key, "KEYID12345", "TEAMID1234", [&] { return now; });

  auto [first, e1] = token.Bearer();
  ASSERT_FALSE(e1);
  auto claims = parseObject(test::VerifyJWT(first, Pki().apnsKey)->claims);
  EXPECT_EQ(claims.at("iat"), 1700000000);
  EXPECT_EQ(claims.at("iss"), "TEAMID1234");

  struct Step {
    std::chrono::seconds at;
    bool renewed;
  };
  std::string current = first;
  std::int64_t issued = 1700000000;
  for (auto step : std::vector<Step>{{20min, false},
                                     {39min + 59s, false},
                                     {40min, true},
                                     {79min, false},
                                     {80min, true},
                                     {78min, true}}) {
    now = start + step.at;
    auto [t, e] = token.Bearer();
    ASSERT_FALSE(e);
    EXPECT_EQ(t != current, step.renewed) << step.at.count();
    if (step.renewed) {
      issued = 1700000000 + step.at.count();
      current = t;
    }
    EXPECT_EQ(parseObject(test::VerifyJWT(t, Pki().apnsKey)->claims).at("iat"), issued)
        << step.at.count();
  }
}

}  // namespace
}  // namespace kestrova::push
