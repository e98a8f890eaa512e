// Verification of DPoP proofs (RFC 9449) as vrn makes them (src/dpop), and
// the replay cache shared by DPoP proofs and request proofs.
//
// A proof is accepted when it is a compact JWS whose header has `typ`
// "dpop+jwt", `alg` "ES256" and `jwk` a public P-256 key (no `d`), whose
// ES256 signature verifies with that key, and whose claims have `htm` equal
// to the request's method, `htu` equal to the request's URL as DPoP
// normalises it, `iat` within kDpopWindow of now, a `jti` not seen before
// within the window for that key, and, when a token is presented, `ath`
// equal to the token's hash.
//
// Failures are wire errors: CLI_DPOP_INVALID for every malformed or
// mismatching proof, CLI_DPOP_REPLAY for a `jti` seen before. Their texts
// never contain the proof or the token.
//
// Thread-safety: VerifyDpop is a pure function apart from the cache;
// ReplayCache may be used from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dpop/dpop.h"
#include "platform/error.h"

namespace vrn::backend {

// How far a proof's `iat` may lie from the service's clock, either way.
inline constexpr std::int64_t kDpopWindow = 60;

// Remembers identifiers (a DPoP `jti`, a request proof's `nonce`) until
// their proof could no longer be accepted anyway.
//
// Bounded: beyond `capacity` entries the oldest are forgotten, so under a
// flood of fresh proofs a very recent identifier could be accepted a second
// time. With a ledger (the service's database) every identifier the memory
// takes is also recorded there, which is what holds across a restart and
// across several instances serving one database; the memory only answers
// a replay to this process without asking the database.
class ReplayCache {
 public:
  // Records `id` until `until` (Unix seconds) where the memory did not know
  // it; true when it was new there, false when it was already recorded and
  // not yet past its time.
  using Ledger = std::function<Result<bool>(const std::string& id, std::int64_t until, std::int64_t now)>;

  explicit ReplayCache(std::size_t capacity = 200000, Ledger ledger = {})
      : ledger_(std::move(ledger)), capacity_(capacity) {}

  // Records `id` as used until `until` (Unix seconds). False when `id` is
  // already recorded and not yet past its time: a replay. Fails when the
  // ledger cannot be asked (the proof must then be refused, not let through).
  Result<bool> Use(const std::string& id, std::int64_t until, std::int64_t now);

 private:
  bool UseInMemory(const std::string& id, std::int64_t until, std::int64_t now);

  Ledger ledger_;
  std::mutex mu_;
  std::size_t capacity_;
  std::unordered_map<std::string, std::int64_t> until_;
  std::deque<std::pair<std::int64_t, std::string>> order_;  // in insertion order
};

struct DpopExpect {
  std::string_view method;             // the request's method
  std::string_view htu;                // the request's URL, normalised with dpop::HTU
  std::optional<std::string_view> token;  // bound as `ath` when set
  std::int64_t now = 0;                // Unix seconds
};

struct VerifiedDpop {
  dpop::JWK jwk;     // the proof's public key
  std::string jkt;   // its RFC 7638 thumbprint
};

Result<VerifiedDpop> VerifyDpop(std::string_view proof, const DpopExpect& expect, ReplayCache& replays);

}  // namespace vrn::backend
