#include "dpop/dpop.h"
#include "platform/base64.h"
#include "platform/crypto.h"

#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace vrn::dpop {
namespace {

// ---- Independent helpers: nothing below uses the code under test ------------

// Base64url decoding through OpenSSL's standard-alphabet decoder.
std::string B64UrlDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  EXPECT_GE(n, 0) << s;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string B64UrlEncode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Builds an OpenSSL public key from the JWK's x and y and verifies the ES256
// signature of a compact JWS (raw r||s converted to DER).
bool VerifyEs256(const std::string& jws, const nlohmann::json& jwk) {
  auto parts = SplitDots(jws);
  if (parts.size() != 3) return false;
  std::string x = B64UrlDecode(jwk.at("x").get<std::string>());
  std::string y = B64UrlDecode(jwk.at("y").get<std::string>());
  std::string sig = B64UrlDecode(parts[2]);
  if (x.size() != 32 || y.size() != 32 || sig.size() != 64) return false;

  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  bool built = EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!built) return false;

  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);

  std::string input = parts[0] + "." + parts[1];
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return ok;
}

Key Generate() {
  auto key = Key::Generate();
  EXPECT_TRUE(key.has_value());
  return key.value_or(Key());
}

// RFC 7517 appendix A.2: a P-256 key published with its private scalar.
constexpr const char* kPubX = "MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4";
constexpr const char* kPubY = "4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM";
constexpr const char* kPrivD = "870MB6gfuTJ4HtUnUvYMyJpr5eUZNP4Bk43bVdj3eAE";

std::string JwkText(const std::string& kty, const std::string& crv, const std::string& x,
                     const std::string& y, const std::string& d) {
  nlohmann::ordered_json j;
  j["kty"] = kty;
  j["crv"] = crv;
  j["x"] = x;
  j["y"] = y;
  if (!d.empty()) j["d"] = d;
  return j.dump();
}

// ---- Keys and JWK forms -------------------------------------------------------

TEST(DpopKey, PrivateJWKRoundTripsThroughParse) {
  Key key = Generate();
  std::string text = key.PrivateJWK();
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> members;
  for (auto it = j.begin(); it != j.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"kty", "crv", "x", "y", "d"}));
  EXPECT_EQ(j["kty"], "EC");
  EXPECT_EQ(j["crv"], "P-256");
  for (const char* m : {"x", "y", "d"}) {
    std::string v = j[m].get<std::string>();
    EXPECT_EQ(v.find('='), std::string::npos) << m;
    EXPECT_EQ(B64UrlDecode(v).size(), 32u) << m;
  }
  EXPECT_EQ(text, j.dump());  // compact

  auto back = Parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->PublicJWK(), key.PublicJWK());
  EXPECT_EQ(back->PrivateJWK(), text);
  EXPECT_TRUE(key.PublicJWK().d.empty());
  EXPECT_EQ(ToJSON(key.PublicJWK()),
            JwkText("EC", "P-256", j["x"].get<std::string>(), j["y"].get<std::string>(), ""));
}

TEST(DpopKey, ImportsAPublishedRawPrivateKey) {
  auto key = Parse(JwkText("EC", "P-256", kPubX, kPubY, kPrivD));
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->PublicJWK().x, kPubX);
  EXPECT_EQ(key->PublicJWK().y, kPubY);

  std::string d = B64UrlDecode(kPrivD);
  auto raw = Key::FromScalar(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(d.data()), d.size()));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->PublicJWK().x, kPubX);
  EXPECT_EQ(raw->PublicJWK().y, kPubY);
  EXPECT_EQ(raw->PrivateJWK(), JwkText("EC", "P-256", kPubX, kPubY, kPrivD));
}

TEST(DpopKey, ParseRejects) {
  Key other = Generate();
  const std::string order_hex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
  std::string order;
  for (size_t i = 0; i < order_hex.size(); i += 2) {
    order += static_cast<char>(std::stoi(order_hex.substr(i, 2), nullptr, 16));
  }
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: any error
  };
  std::vector<Case> cases = {
      {"public form", JwkText("EC", "P-256", kPubX, kPubY, ""),
       "dpop: not a private P-256 JWK"},
      {"P-384", JwkText("EC", "P-384", kPubX, kPubY, kPrivD),
       "dpop: not a private P-256 JWK"},
      {"RSA", JwkText("RSA", "P-256", kPubX, kPubY, kPrivD),
       "dpop: not a private P-256 JWK"},
      {"d of another key", JwkText("EC", "P-256", other.PublicJWK().x, other.PublicJWK().y, kPrivD),
       "dpop: jwk x/y do not match d"},
      {"y swapped", JwkText("EC", "P-256", kPubX, kPubX, kPrivD),
       "dpop: jwk x/y do not match d"},
      {"zero scalar", JwkText("EC", "P-256", kPubX, kPubY, B64UrlEncode(std::string(32, '\0'))),
       "dpop: invalid private scalar"},
      {"scalar = order", JwkText("EC", "P-256", kPubX, kPubY, B64UrlEncode(order)),
       "dpop: invalid private scalar"},
      {"short scalar", JwkText("EC", "P-256", kPubX, kPubY, B64UrlEncode(std::string(31, '\x07'))),
       "dpop: invalid private scalar"},
      {"d not base64url", JwkText("EC", "P-256", kPubX, kPubY, "jpsQ+nGQ"), ""},
      {"not JSON", "{\"kty\":", ""},
      {"JSON array", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    auto key = Parse(c.text);
    ASSERT_FALSE(key.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(key.error().Message(), c.error) << c.name;
    }
    // No key material in error texts.
    EXPECT_EQ(key.error().Message().find(kPrivD), std::string::npos) << c.name;
  }
}

TEST(DpopKey, ThumbprintMatchesHandComputedCanonicalJSON) {
  // The public key of the DPoP RFC's examples and its published "jkt".
  JWK jwk{"EC", "P-256", "l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs",
          "9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA", ""};
  std::string canonical =
      "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs\","
      "\"y\":\"9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA\"}";
  std::string by_hand = B64UrlEncode(Sha256(canonical));
  EXPECT_EQ(by_hand, "0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I");
  EXPECT_EQ(Thumbprint(jwk), by_hand);
  jwk.d = "ignored";
  EXPECT_EQ(Thumbprint(jwk), by_hand);

  Key key = Generate();
  JWK pub = key.PublicJWK();
  EXPECT_EQ(key.Thumbprint(),
            B64UrlEncode(Sha256("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + pub.x +
                                 "\",\"y\":\"" + pub.y + "\"}")));
}

// ---- Proofs ---------------------------------------------------------------------

TEST(DpopProof, VerifiesIndependentlyWithExactHeaderAndClaims) {
  Key key = Generate();
  const std::string token = "Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU";
  auto proof = key.ProofAt("post", "https://api.example.com/v1/chat", token, 1700000000,
                           "e1j3V_bKic8-LAEB");
  ASSERT_TRUE(proof.has_value()) << proof.error().Message();

  auto parts = SplitDots(*proof);
  ASSERT_EQ(parts.size(), 3u);
  std::string header = B64UrlDecode(parts[0]);
  std::string claims = B64UrlDecode(parts[1]);
  JWK pub = key.PublicJWK();
  EXPECT_EQ(header, "{\"typ\":\"dpop+jwt\",\"alg\":\"ES256\",\"jwk\":{\"kty\":\"EC\",\"crv\":\"P-256\","
                    "\"x\":\"" + pub.x + "\",\"y\":\"" + pub.y + "\"}}");
  // The RFC's example access token and its published hash.
  EXPECT_EQ(B64UrlEncode(Sha256(token)), "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo");
  EXPECT_EQ(claims,
            "{\"jti\":\"e1j3V_bKic8-LAEB\",\"htm\":\"POST\",\"htu\":\"https://api.example.com/v1/chat\","
            "\"iat\":1700000000,\"ath\":\"fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo\"}");
  EXPECT_EQ(ATH(token), "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo");

  auto jwk = nlohmann::json::parse(header).at("jwk");
  EXPECT_TRUE(VerifyEs256(*proof, jwk));

  // The verifier really checks: altered claims or another key fail.
  std::string forged = parts[0] + "." +
                       B64UrlEncode("{\"jti\":\"x\",\"htm\":\"GET\",\"htu\":\"https://evil/\",\"iat\":1}") +
                       "." + parts[2];
  EXPECT_FALSE(VerifyEs256(forged, jwk));
  auto stranger = nlohmann::json::parse(ToJSON(Generate().PublicJWK()));
  EXPECT_FALSE(VerifyEs256(*proof, stranger));
}

TEST(DpopProof, FreshProofsDifferAndCarryNoAthWithoutToken) {
  Key key = Generate();
  auto a = key.Proof("GET", "http://127.0.0.1:7433/api/v1/cli/session", "");
  auto b = key.Proof("GET", "http://127.0.0.1:7433/api/v1/cli/session", "");
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto pa = SplitDots(*a);
  auto pb = SplitDots(*b);
  auto ca = nlohmann::json::parse(B64UrlDecode(pa[1]));
  auto cb = nlohmann::json::parse(B64UrlDecode(pb[1]));
  EXPECT_FALSE(ca.contains("ath"));
  EXPECT_NE(ca["jti"], cb["jti"]);
  EXPECT_NE(pa[2], pb[2]);
  EXPECT_TRUE(ca["iat"].is_number_integer());
  auto jwk = nlohmann::json::parse(B64UrlDecode(pa[0])).at("jwk");
  EXPECT_TRUE(VerifyEs256(*a, jwk));
  EXPECT_TRUE(VerifyEs256(*b, jwk));

  // Same second, same jti source of randomness: signatures still differ.
  auto c = key.ProofAt("GET", "http://h/", "", 5, "j");
  auto d = key.ProofAt("GET", "http://h/", "", 5, "j");
  ASSERT_TRUE(c.has_value() && d.has_value());
  EXPECT_NE(*c, *d);
  for (int i = 0; i < 20; ++i) {
    auto p = key.ProofAt("GET", "http://h/", "t", i, "j");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(B64UrlDecode(SplitDots(*p)[2]).size(), 64u);
    EXPECT_EQ(SplitDots(*p)[2].size(), 86u);
  }
}

TEST(DpopProof, OneKeySignsFromSeveralThreadsAtOnce) {
  Key key = Generate();
  auto jwk = nlohmann::json::parse(ToJSON(key.PublicJWK()));
  std::vector<std::string> proofs(4 * 25);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        Key copy = key;  // copies share the key
        for (int i = 0; i < 25; ++i) {
          auto p = copy.Proof("POST", "https://h/p", "tok");
          proofs[t * 25 + i] = p ? *p : "";
        }
      });
    }
  }
  for (const auto& p : proofs) EXPECT_TRUE(VerifyEs256(p, jwk));
}

TEST(DpopProof, EmptyKeyFails) {
  Key none;
  EXPECT_FALSE(bool(none));
  auto p = none.Proof("GET", "http://h/", "");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "dpop: no key");
  EXPECT_EQ(none.PrivateJWK(), "");
}

TEST(DpopProof, NewUUIDIsVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = crypto::NewUUID();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// ---- HTU, base64url -------------------------------------------------------------

TEST(DpopHTU, Normalises) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://API.Example.COM/v1/Chat?x=1#frag", "https://api.example.com/v1/Chat"},
      {"HTTP://Host:8080/a/b", "http://host:8080/a/b"},
      {"http://127.0.0.1:7433/api/v1/cli/token", "http://127.0.0.1:7433/api/v1/cli/token"},
      {"https://host", "https://host"},
      {"https://host?q=1", "https://host"},
      {"https://user:secret@Host/p", "https://host/p"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      {"https://h/a b/%7e/%zz", "https://h/a%20b/%7e/%25zz"},
      {"https://h/caf\xc3\xa9", "https://h/caf%C3%A9"},
      {"https://h/a;b=c,d@e:f", "https://h/a;b=c,d@e:f"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTU(c.url), c.want) << c.url;
}

TEST(DpopBase64URL, RoundTripsAndRejects) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= 7; ++n) {
    std::string in = all.substr(100, n);
    EXPECT_EQ(Base64URLEncode(in), B64UrlEncode(in)) << n;
    auto back = Base64URLDecode(Base64URLEncode(in));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, in);
  }
  EXPECT_EQ(Base64URLEncode(all), B64UrlEncode(all));
  for (const char* bad : {"QQ==", "QQ=", "Q", "ab+c", "ab/c", "ab c", "abcde"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
  EXPECT_EQ(Base64URLDecode("ab+c").error().Message(), "invalid base64 at byte 2");
}

}  // namespace
}  // namespace vrn::dpop
