// DPoP keys and proofs (RFC 9449).
//
// A Key is one ECDSA P-256 private key. The backend binds subscription tokens
// to its public half, so every request of the subscription channel carries a
// fresh proof: a compact JWS (ES256) whose header holds the public JWK and
// whose claims bind the HTTP method, the normalised target URL, the time and,
// when given, a hash of the access (or refresh) token.
//
// The private JWK text (PrivateJWK) is the form the credential store keeps;
// Parse is its inverse and checks that the public coordinates belong to the
// private scalar.
//
// Thread-safety: a Key is immutable after creation; copies share the same
// underlying key and any number of threads may make proofs with it at once.
//
// Errors: fixed texts that begin with "dpop: ", or the JSON/base64 error of
// the text being parsed. No error text ever contains key material.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vrn::dpop {

// A JSON Web Key of an EC P-256 key. Coordinates and scalar are 32 bytes
// big-endian in base64url without padding. `D` is empty in the public form.
struct JWK {
  std::string kty;  // "EC"
  std::string crv;  // "P-256"
  std::string x;
  std::string y;
  std::string d;

  bool operator==(const JWK&) const = default;
};

// The compact JSON text of `jwk`, members in the order kty, crv, x, y, d;
// `d` is left out when empty.
std::string ToJSON(const JWK& jwk);

// The RFC 7638 thumbprint of a public EC JWK: base64url of the SHA-256 of
// {"crv":…,"kty":…,"x":…,"y":…} (the DPoP "jkt" of a key). `D` is ignored.
std::string Thumbprint(const JWK& jwk);

class Key {
 public:
  // An empty key: `bool(key)` is false and every proof fails.
  Key() = default;

  // A new key from the system's secure random source.
  static Result<Key> Generate();

  // The key whose private scalar is `scalar` (32 bytes, big-endian). Fails
  // with "dpop: invalid private scalar" unless 0 < scalar < the curve order.
  static Result<Key> FromScalar(std::span<const unsigned char> scalar);

  explicit operator bool() const { return impl_ != nullptr; }

  // The public form (no `D`). Empty fields for an empty key.
  JWK PublicJWK() const;
  // The compact JSON text of the JWK with `d`: what the credential store
  // keeps. Empty for an empty key. Treat the result as a secret.
  std::string PrivateJWK() const;
  // Thumbprint(PublicJWK()).
  std::string Thumbprint() const;

  // A proof for `method` (upper-cased here) and `htu` (already normalised
  // with HTU) issued now with a new random jti. `token` is bound as `ath`
  // unless empty.
  Result<std::string> Proof(std::string_view method, std::string_view htu,
                            std::string_view token) const;
  // The same with the given issue time (Unix seconds) and jti.
  Result<std::string> ProofAt(std::string_view method, std::string_view htu,
                              std::string_view token, std::int64_t iat,
                              std::string_view jti) const;

  struct Impl;

 private:
  explicit Key(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The key of a private JWK text (the inverse of Key::PrivateJWK). Errors: the
// JSON parse error; "dpop: not a private P-256 JWK" unless kty is "EC", crv
// is "P-256" and d is non-empty; a base64 error of d; an invalid scalar;
// "dpop: jwk x/y do not match d" when x or y differ from the key's own.
Result<Key> Parse(std::string_view text);

// The URL as a DPoP `htu`: lower-cased scheme, "://", lower-cased host (with
// port, as written), then the path in escaped form; query, fragment and user
// information are left out.
std::string HTU(std::string_view url);

// base64url(SHA-256(token)): the DPoP `ath` of an access token.
std::string ATH(std::string_view token);

}  // namespace vrn::dpop
