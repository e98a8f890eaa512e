/*
 * Keeps the sign-in state in the shared database: accounts with password hashes, device sign-ins
 * from start through approval to token issue, token families with rotating refresh tokens, usage
 * totals and used proof ids. A device sign-in moves through StartDevice, then FindPending and
 * Decide from the desk page, then PollDevice, which consumes the approval and opens a family via
 * IssueTokens. Refresh then rotates tokens within that family, FindAccess checks access tokens,
 * and RevokeFamily ends the family. Secrets are stored only as SHA-256 digests, so every lookup
 * digests its input first. StoreSignInDesk wraps the store for the page, supplying UnixNow and
 * flattening storage failures.
 */
#include "sign_in_store.h"

#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "password.h"
#include "platform/base64.h"
#include "platform/crypto.h"

namespace vrn::backend {

namespace {

// Letters of user codes: consonants only (no vowels, so no words; no I/O
// to mistake for 1/0), as RFC 8628 suggests.
constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
// Eight letters from the 20-letter alphabet, shown as two groups of four.
constexpr std::size_t kUserCodeLen = 8;
// Longest account name ValidName accepts; the AddUser error message repeats this figure.
constexpr std::size_t kMaxNameLen = 64;
// Upper bound checked before hashing, so an oversized password is refused before any hashing work.
constexpr std::size_t kMaxPasswordLen = 1024;
// Expired device codes and tokens are kept this long, so that a late poll
// or refresh still hears "expired" rather than "unknown".
constexpr std::int64_t kKeepExpired = 7 * 86400;


// Tokens, device codes and user codes are looked up by this digest, so the database never holds
// the secret itself.
std::string Digest(std::string_view secret) { return crypto::Sha256(secret); }

// 32 random bytes, base64url-encoded after a readable prefix that tells the kinds of secret apart.
std::string NewSecret(std::string_view prefix) { return std::string(prefix) + Base64URLEncode(crypto::RandomBytes(32)); }

std::string NewUserCode() {
  // Rejection sampling keeps the letters uniform (256 % 20 != 0).
  constexpr unsigned kLimit = 256 - 256 % kUserCodeAlphabet.size();
  std::string code;
  while (code.size() < kUserCodeLen) {
    // With 20 letters the limit is 240: bytes 0 to 239 each map to one letter, every letter
    // getting 12 of them, and bytes 240 to 255 are dropped. A byte of 45 gives letter index 5. The
    // outer loop draws another 16 bytes if too many were dropped.
    for (unsigned char b : crypto::RandomBytes(16)) {
      // Once eight letters are in, the remaining bytes of the batch are skipped rather than
      // appended.
      if (b >= kLimit || code.size() == kUserCodeLen) continue;
      code.push_back(kUserCodeAlphabet[b % kUserCodeAlphabet.size()]);
    }
  }
  return code;
}

// Turns a normalized code such as "BCDFGHJK" into "BCDF-GHJK"; it expects exactly the eight
// letters NormalizeUserCode yields.
std::string ShowUserCode(std::string_view normalized) {
  return std::string(normalized.substr(0, 4)) + "-" + std::string(normalized.substr(4));
}

// Any byte that is not an ASCII-class letter or digest-safe punctuation fails the whole name, so
// names need no escaping when shown.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLen) return false;
  for (char c : name) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// Reads id, name, subscription and created_at from four columns starting at `first`, so callers
// must select them in that order.
User ReadUser(const sql::Statement& s, int first) {
  User u;
  u.id = s.ColumnInt(first);
  u.name = s.ColumnText(first + 1);
  u.subscription = s.ColumnInt(first + 2) != 0;
  u.created_at = s.ColumnInt(first + 3);
  return u;
}

// Issues a new access and refresh token in `family_id`. Inside a transaction.
Result<IssuedTokens> IssueTokens(sql::Database& db, const std::string& family_id, std::int64_t now) {
  // Both tokens share the family and the same `now`; the access token lives kAccessTokenLifetime
  // and the refresh token kRefreshTokenLifetime.
  IssuedTokens t;
  t.family_id = family_id;
  t.access_token = NewSecret("vrn_at_");
  t.refresh_token = NewSecret("vrn_rt_");
  t.expires_in = kAccessTokenLifetime;
  auto st = db.Prepare(
      "INSERT INTO sign_in_tokens (token_hash, family_id, kind, created_at, expires_at) VALUES (?, ?, ?, ?, ?)");
  if (!st) return Fail(st.error());
  st->BindBlob(1, Digest(t.access_token)).Bind(2, family_id).Bind(3, std::string_view("access")).Bind(4, now);
  st->Bind(5, now + kAccessTokenLifetime);
  if (auto r = st->Run(); !r) return Fail(r.error());
  auto st2 = db.Prepare(
      "INSERT INTO sign_in_tokens (token_hash, family_id, kind, created_at, expires_at) VALUES (?, ?, ?, ?, ?)");
  if (!st2) return Fail(st2.error());
  st2->BindBlob(1, Digest(t.refresh_token)).Bind(2, family_id).Bind(3, std::string_view("refresh")).Bind(4, now);
  st2->Bind(5, now + kRefreshTokenLifetime);
  if (auto r = st2->Run(); !r) return Fail(r.error());
  // Rows long past their time only take room.
  auto prune = db.Prepare("DELETE FROM sign_in_tokens WHERE expires_at < ?");
  if (!prune) return Fail(prune.error());
  // Only rows expired more than kKeepExpired ago go, so a token expired yesterday still answers
  // "expired".
  prune->Bind(1, now - kKeepExpired);
  if (auto r = prune->Run(); !r) return Fail(r.error());
  return t;
}

// Sets revoked_at only on a family not yet revoked, so the first revocation time is kept and
// repeating it changes nothing.
Result<void> RevokeFamilyIn(sql::Database& db, const std::string& family_id, std::int64_t now) {
  auto st = db.Prepare("UPDATE sign_in_families SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL");
  if (!st) return Fail(st.error());
  st->Bind(1, now).Bind(2, family_id);
  return st->Run();
}

}  // namespace

// Owner string under which executions are recorded for a user; Usage matches on it.
std::string UserOwner(std::int64_t user_id) { return "user:" + std::to_string(user_id); }

// Accepts any case and ignores dashes and spaces: "bcdf-ghjk" and "BCDF GHJK" both give
// "BCDFGHJK". A letter outside the alphabet, a ninth letter or fewer than eight letters gives an
// empty string, which callers treat as no such code.
std::string NormalizeUserCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kUserCodeAlphabet.find(up) == std::string_view::npos) return {};
    out.push_back(up);
    if (out.size() > kUserCodeLen) return {};
  }
  return out.size() == kUserCodeLen ? out : std::string();
}

Result<std::unique_ptr<SignInStore>> SignInStore::Open(Store& store) {
  // Insert-then-read: the random value is written only if no secret exists yet, and whatever row
  // is stored is read back, so every Open on the same database ends with the same secret.
  auto secret = store.WithDatabase([](sql::Database& db) -> Result<std::string> {
    auto ins = db.Prepare("INSERT INTO service_secrets (name, value) VALUES ('proof_keys', ?) ON CONFLICT DO NOTHING");
    if (!ins) return Fail(ins.error());
    ins->BindBlob(1, crypto::RandomBytes(32));
    if (auto r = ins->Run(); !r) return Fail(r.error());
    auto sel = db.Prepare("SELECT value FROM service_secrets WHERE name = 'proof_keys'");
    if (!sel) return Fail(sel.error());
    auto row = sel->Step();
    if (!row) return Fail(row.error());
    // A missing row after the insert means the read saw no secret; Open then fails instead of
    // running without one.
    if (!*row) return Fail("the service secret is missing");
    std::string value = sel->ColumnText(0);
    // Anything under 32 bytes is refused as damaged rather than used as a weak secret.
    if (value.size() < 32) return Fail("the service secret is damaged");
    return value;
  });
  if (!secret) return Fail(secret.error());
  return std::unique_ptr<SignInStore>(new SignInStore(store, std::move(*secret)));
}

// ---- Accounts ---------------------------------------------------------------

Result<User> SignInStore::AddUser(std::string_view name, std::string_view password, bool subscription) {
  // The hash is computed before the database is entered, so the slow hashing step runs outside the
  // transaction.
  if (!ValidName(name)) {
    return Fail("invalid account name: use letters, digits, '.', '_', '-' and '@', at most 64");
  }
  if (password.empty()) return Fail("the password is empty");
  if (password.size() > kMaxPasswordLen) return Fail("the password is longer than 1024 bytes");
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  // One timestamp serves both the stored row and the returned User, so they agree.
  const std::int64_t now = UnixNow();
  return store_.WithDatabase([&](sql::Database& db) -> Result<User> {
    sql::Transaction tx(db);
    if (auto r = tx.Begin(); !r) return Fail(r.error());
    // The existence check and the insert share one transaction, so a duplicate name ends in this
    // readable error, not in a failed insert.
    auto find = db.Prepare("SELECT 1 FROM users WHERE name = ?");
    if (!find) return Fail(find.error());
    find->Bind(1, name);
    auto row = find->Step();
    if (!row) return Fail(row.error());
    if (*row) return Fail("an account named " + std::string(name) + " already exists");
    auto st = db.Prepare("INSERT INTO users (name, password_hash, subscription, created_at) VALUES (?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    st->Bind(1, name).Bind(2, *hash).Bind(3, std::int64_t{subscription ? 1 : 0}).Bind(4, now);
    if (auto r = st->Run(); !r) return Fail(r.error());
    // The new id is read back by name inside the same transaction, before the commit.
    auto id = db.Prepare("SELECT id FROM users WHERE name = ?");
    if (!id) return Fail(id.error());
    id->Bind(1, name);
    auto idrow = id->Step();
    if (!idrow) return Fail(idrow.error());
    User u{id->ColumnInt(0), std::string(name), subscription, now};
    if (auto r = tx.Commit(); !r) return Fail(r.error());
    return u;
  });
}

// Returns every account sorted by name; an empty table gives an empty vector.
Result<std::vector<User>> SignInStore::ListUsers() {
  return store_.WithDatabase([](sql::Database& db) -> Result<std::vector<User>> {
    auto st = db.Prepare("SELECT id, name, subscription, created_at FROM users ORDER BY name");
    if (!st) return Fail(st.error());
    std::vector<User> users;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      users.push_back(ReadUser(*st, 0));
    }
    return users;
  });
}

// Returns false, with nothing changed, when no account has the name. Otherwise all of the user's
// families are revoked, device sign-ins not yet consumed are declined, and the user row is
// deleted, all in one transaction.
Result<bool> SignInStore::RemoveUser(std::string_view name) {
  const std::int64_t now = UnixNow();
  return store_.WithDatabase([&](sql::Database& db) -> Result<bool> {
    sql::Transaction tx(db);
    if (auto r = tx.Begin(); !r) return Fail(r.error());
    auto find = db.Prepare("SELECT id FROM users WHERE name = ?");
    if (!find) return Fail(find.error());
    find->Bind(1, name);
    auto row = find->Step();
    if (!row) return Fail(row.error());
    if (!*row) return false;
    const std::int64_t id = find->ColumnInt(0);
    // Families keep the user id, so revoking them makes later Refresh and FindAccess calls report
    // revoked rather than issue for a missing user.
    auto revoke = db.Prepare("UPDATE sign_in_families SET revoked_at = ? WHERE user_id = ? AND revoked_at IS NULL");
    if (!revoke) return Fail(revoke.error());
    revoke->Bind(1, now).Bind(2, id);
    if (auto r = revoke->Run(); !r) return Fail(r.error());
    // Its pending or approved sign-ins end with it.
    auto devices = db.Prepare("UPDATE device_codes SET status = 'declined' WHERE user_id = ? AND status <> 'consumed'");
    if (!devices) return Fail(devices.error());
    devices->Bind(1, id);
    if (auto r = devices->Run(); !r) return Fail(r.error());
    auto del = db.Prepare("DELETE FROM users WHERE id = ?");
    if (!del) return Fail(del.error());
    del->Bind(1, id);
    if (auto r = del->Run(); !r) return Fail(r.error());
    if (auto r = tx.Commit(); !r) return Fail(r.error());
    return true;
  });
}

// Gives the user together with the stored password hash, or an empty optional for an unknown name;
// CheckPassword and Account are its callers here.
Result<std::optional<std::pair<User, std::string>>> SignInStore::FindUser(std::string_view name) {
  using Found = std::optional<std::pair<User, std::string>>;
  return store_.WithDatabase([&](sql::Database& db) -> Result<Found> {
    auto st = db.Prepare("SELECT id, name, subscription, created_at, password_hash FROM users WHERE name = ?");
    if (!st) return Fail(st.error());
    st->Bind(1, name);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Found();
    return Found(std::pair(ReadUser(*st, 0), st->ColumnText(4)));
  });
}

// ---- Device sign-in ---------------------------------------------------------

Result<DeviceGrant> SignInStore::StartDevice(const std::string& jkt, std::int64_t now) {
  // Prunes device codes expired more than kKeepExpired ago, then makes the device code and a user
  // code unused by any stored row, and stores them as pending with their digests, the client's key
  // thumbprint and DeviceGrant's own interval and lifetime.
  return store_.WithDatabase([&](sql::Database& db) -> Result<DeviceGrant> {
    sql::Transaction tx(db);
    if (auto r = tx.Begin(); !r) return Fail(r.error());
    auto prune = db.Prepare("DELETE FROM device_codes WHERE expires_at < ?");
    if (!prune) return Fail(prune.error());
    prune->Bind(1, now - kKeepExpired);
    if (auto r = prune->Run(); !r) return Fail(r.error());
    DeviceGrant g;
    g.device_code = NewSecret("vrn_dc_");
    // A user code must name one sign-in; draw again on the rare collision.
    for (int attempt = 0;; ++attempt) {
      std::string code = NewUserCode();
      auto taken = db.Prepare("SELECT 1 FROM device_codes WHERE user_code_hash = ?");
      if (!taken) return Fail(taken.error());
      taken->BindBlob(1, Digest(code));
      auto row = taken->Step();
      if (!row) return Fail(row.error());
      if (!*row) {
        g.user_code = ShowUserCode(code);
        break;
      }
      // A collision on attempt 0 through 19 draws again, so up to 21 codes are tried before giving
      // up.
      if (attempt >= 20) return Fail("cannot find a free user code");
    }
    auto st = db.Prepare(
        "INSERT INTO device_codes (code_hash, user_code_hash, jkt, status, interval, created_at, expires_at) "
        "VALUES (?, ?, ?, 'pending', ?, ?, ?)");
    if (!st) return Fail(st.error());
    // The stored digest is of the code with its dash removed, matching how FindPending and Decide
    // normalize what the user types.
    st->BindBlob(1, Digest(g.device_code)).BindBlob(2, Digest(NormalizeUserCode(g.user_code))).Bind(3, jkt);
    st->Bind(4, g.interval).Bind(5, now).Bind(6, now + g.expires_in);
    if (auto r = st->Run(); !r) return Fail(r.error());
    if (auto r = tx.Commit(); !r) return Fail(r.error());
    return g;
  });
}

Result<PollOutcome> SignInStore::PollDevice(std::string_view device_code, const std::string& jkt,
                                            std::int64_t now_ms) {
  // Expiry is kept in seconds, but poll spacing is measured in milliseconds.
  const std::int64_t now = now_ms / 1000;
  return store_.WithDatabase([&](sql::Database& db) -> Result<PollOutcome> {
    sql::Transaction tx(db);
    if (auto r = tx.Begin(); !r) return Fail(r.error());
    auto st = db.Prepare(
        "SELECT d.id, d.jkt, d.status, d.user_id, d.interval, d.last_poll_ms, d.expires_at, u.subscription "
        "FROM device_codes d LEFT JOIN users u ON u.id = d.user_id WHERE d.code_hash = ?");
    if (!st) return Fail(st.error());
    st->BindBlob(1, Digest(device_code));
    auto row = st->Step();
    if (!row) return Fail(row.error());
    PollOutcome out;
    if (!*row) {
      out.result = PollResult::kExpired;  // unknown, or removed long after it expired
      return out;
    }
    const std::int64_t id = st->ColumnInt(0);
    const std::string want_jkt = st->ColumnText(1);
    const std::string status = st->ColumnText(2);
    // A null user_id means nobody approved or named a user yet; column 7 is null when the joined
    // user row is gone.
    const bool has_user = !st->ColumnIsNull(3);
    const std::int64_t user_id = st->ColumnInt(3);
    const std::int64_t interval = st->ColumnInt(4);
    const std::int64_t last_poll_ms = st->ColumnInt(5);
    const std::int64_t expires_at = st->ColumnInt(6);
    const bool user_exists = !st->ColumnIsNull(7);
    const bool subscription = st->ColumnInt(7) != 0;

    // The key check comes first, so a poll with the wrong key learns nothing else and writes
    // nothing.
    if (!crypto::ConstantTimeEqual(want_jkt, jkt)) {
      out.result = PollResult::kWrongKey;
      return out;
    }
    if (status == "consumed") {
      out.result = PollResult::kConsumed;
      return out;
    }
    // Declined and expired rows both read as expired and return before any write.
    if (status == "declined" || expires_at <= now) {
      out.result = PollResult::kExpired;
      return out;
    }
    auto set_poll = [&](std::int64_t new_interval) -> Result<void> {
      auto up = db.Prepare("UPDATE device_codes SET last_poll_ms = ?, interval = ? WHERE id = ?");
      if (!up) return Fail(up.error());
      up->Bind(1, now_ms).Bind(2, new_interval).Bind(3, id);
      return up->Run();
    };
    // The first poll has last_poll_ms 0 and is never too fast. With interval 5, a poll sooner than
    // 5000 ms minus kPollSlackMs after the previous one gets kTooFast, the stored interval becomes
    // 10 and the poll time is still recorded, so a client that keeps polling fast keeps raising
    // it.
    if (last_poll_ms != 0 && now_ms - last_poll_ms < interval * 1000 - kPollSlackMs) {
      // As RFC 8628's slow_down: the client adds 5 s to its interval, and
      // so does the service.
      if (auto r = set_poll(interval + 5); !r) return Fail(r.error());
      if (auto r = tx.Commit(); !r) return Fail(r.error());
      out.result = PollResult::kTooFast;
      return out;
    }
    // Every poll that gets this far records its time, keeping the interval unchanged.
    if (auto r = set_poll(interval); !r) return Fail(r.error());
    auto set_status = [&](const char* s) -> Result<void> {
      auto up = db.Prepare("UPDATE device_codes SET status = ? WHERE id = ?");
      if (!up) return Fail(up.error());
      up->Bind(1, std::string_view(s)).Bind(2, id);
      return up->Run();
    };
    if (status == "pending") {
      out.result = PollResult::kPending;
    } else if (status == "ineligible") {
      out.result = PollResult::kIneligible;
    } else if (status == "approved" && (!has_user || !user_exists)) {
      if (auto r = set_status("declined"); !r) return Fail(r.error());
      out.result = PollResult::kExpired;
    } else if (status == "approved" && !subscription) {
      // The subscription went away between the approval and this poll.
      if (auto r = set_status("ineligible"); !r) return Fail(r.error());
      out.result = PollResult::kIneligible;
    } else if (status == "approved") {
      // Consumed first, and only if still approved: a poll that raced this
      // one through another connection (PostgreSQL locks only the rows
      // written) finds it consumed and issues nothing.
      auto consume = db.Prepare("UPDATE device_codes SET status = 'consumed' WHERE id = ? AND status = 'approved'");
      if (!consume) return Fail(consume.error());
      consume->Bind(1, id);
      if (auto r = consume->Run(); !r) return Fail(r.error());
      // Zero changed rows means another poll consumed the approval first; this one commits and
      // reports consumed.
      if (db.Changes() != 1) {
        if (auto r = tx.Commit(); !r) return Fail(r.error());
        out.result = PollResult::kConsumed;
        return out;
      }
      // The family id is random and has no link to the device code, so tokens cannot be traced
      // back to it.
      const std::string family = "rf_" + crypto::RandomHex(12);
      auto fam = db.Prepare(
          "INSERT INTO sign_in_families (id, user_id, jkt, scope, created_at) VALUES (?, ?, ?, ?, ?)");
      if (!fam) return Fail(fam.error());
      // The family binds the user to the polling client's key thumbprint; Refresh and FindAccess
      // check tokens against it.
      fam->Bind(1, family).Bind(2, user_id).Bind(3, jkt).Bind(4, kSubscriptionScope).Bind(5, now);
      if (auto r = fam->Run(); !r) return Fail(r.error());
      auto tokens = IssueTokens(db, family, now);
      if (!tokens) return Fail(tokens.error());
      out.result = PollResult::kIssued;
      out.tokens = std::move(*tokens);
    } else {
      // Statuses written in this file are pending, approved, ineligible, declined and consumed;
      // anything else fails the poll.
      return Fail("device sign-in in an unknown state \"" + status + "\"");
    }
    if (auto r = tx.Commit(); !r) return Fail(r.error());
    return out;
  });
}

// Read-only lookup for the desk page: finds a still pending, unexpired sign-in and returns its
// code in display form with its expiry.
Result<std::optional<PendingDevice>> SignInStore::FindPending(std::string_view user_code, std::int64_t now) {
  const std::string code = NormalizeUserCode(user_code);
  // A malformed code returns an empty optional without touching the database.
  if (code.empty()) return std::optional<PendingDevice>();
  return store_.WithDatabase([&](sql::Database& db) -> Result<std::optional<PendingDevice>> {
    auto st = db.Prepare(
        "SELECT expires_at FROM device_codes WHERE user_code_hash = ? AND status = 'pending' AND expires_at > ?");
    if (!st) return Fail(st.error());
    st->BindBlob(1, Digest(code)).Bind(2, now);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return std::optional<PendingDevice>();
    return std::optional<PendingDevice>(PendingDevice{ShowUserCode(code), st->ColumnInt(0)});
  });
}

Result<tl::expected<void, DecideRefusal>> SignInStore::Decide(std::string_view user_code, std::string_view name,
                                                              bool approve, std::int64_t now) {
  using Decision = tl::expected<void, DecideRefusal>;
  const std::string code = NormalizeUserCode(user_code);
  // Malformed codes are refused as unknown without reading the database.
  if (code.empty()) return Decision(tl::unexpected(DecideRefusal::kUnknown));
  return store_.WithDatabase([&](sql::Database& db) -> Result<Decision> {
    sql::Transaction tx(db);
    if (auto r = tx.Begin(); !r) return Fail(r.error());
    auto dev = db.Prepare("SELECT id, status, expires_at FROM device_codes WHERE user_code_hash = ?");
    if (!dev) return Fail(dev.error());
    dev->BindBlob(1, Digest(code));
    auto row = dev->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Decision(tl::unexpected(DecideRefusal::kUnknown));
    const std::int64_t id = dev->ColumnInt(0);
    const std::string status = dev->ColumnText(1);
    // Checked before expiry, so a decided sign-in reads as decided even after its time runs out.
    if (status != "pending") return Decision(tl::unexpected(DecideRefusal::kDecided));
    if (dev->ColumnInt(2) <= now) return Decision(tl::unexpected(DecideRefusal::kExpired));

    auto usr = db.Prepare("SELECT id, subscription FROM users WHERE name = ?");
    if (!usr) return Fail(usr.error());
    usr->Bind(1, name);
    auto urow = usr->Step();
    if (!urow) return Fail(urow.error());
    // An unknown name leaves user_id empty; a decline still proceeds and stores a null user.
    std::optional<std::int64_t> user_id;
    bool subscription = false;
    if (*urow) {
      user_id = usr->ColumnInt(0);
      subscription = usr->ColumnInt(1) != 0;
    }
    // Approving for an unknown account is refused without writing anything.
    if (approve && !user_id) return Decision(tl::unexpected(DecideRefusal::kIneligible));

    // A decline becomes "declined"; an approval becomes "approved" with a subscription and
    // "ineligible" without, so PollDevice reports the result to the device.
    const char* next = !approve ? "declined" : subscription ? "approved" : "ineligible";
    // Only a pending sign-in is decided, also when another connection
    // decided it since it was read.
    auto up = db.Prepare("UPDATE device_codes SET status = ?, user_id = ? WHERE id = ? AND status = 'pending'");
    if (!up) return Fail(up.error());
    up->Bind(1, std::string_view(next));
    if (user_id) {
      up->Bind(2, *user_id);
    } else {
      up->BindNull(2);
    }
    up->Bind(3, id);
    if (auto r = up->Run(); !r) return Fail(r.error());
    // Zero changed rows means the status left "pending" after it was read; the caller hears
    // kDecided.
    if (db.Changes() != 1) return Decision(tl::unexpected(DecideRefusal::kDecided));
    if (auto r = tx.Commit(); !r) return Fail(r.error());
    // Reached after the commit: the ineligible status is stored, and the approver is still told it
    // failed.
    if (approve && !subscription) return Decision(tl::unexpected(DecideRefusal::kIneligible));
    return Decision();
  });
}

// ---- Sessions ---------------------------------------------------------------

Result<RefreshOutcome> SignInStore::Refresh(std::string_view refresh_token, const std::string& jkt,
                                            std::int64_t now) {
  // A refresh is checked in this order: key, revocation, earlier use, expiry, user, subscription;
  // then the token is marked used and a new pair is issued in the same family.
  return store_.WithDatabase([&](sql::Database& db) -> Result<RefreshOutcome> {
    sql::Transaction tx(db);
    if (auto r = tx.Begin(); !r) return Fail(r.error());
    auto st = db.Prepare(
        "SELECT t.family_id, t.kind, t.expires_at, t.used_at, f.jkt, f.revoked_at, u.id, u.subscription "
        "FROM sign_in_tokens t JOIN sign_in_families f ON f.id = t.family_id "
        "LEFT JOIN users u ON u.id = f.user_id WHERE t.token_hash = ?");
    if (!st) return Fail(st.error());
    // The digest is kept because the same value both finds the token and marks it used.
    const std::string digest = Digest(refresh_token);
    st->BindBlob(1, digest);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    RefreshOutcome out;
    // An access token offered here counts as unknown, like a token never issued.
    if (!*row || st->ColumnText(1) != "refresh") {
      out.result = RefreshResult::kUnknown;
      return out;
    }
    const std::string family = st->ColumnText(0);
    const std::int64_t expires_at = st->ColumnInt(2);
    const bool used = !st->ColumnIsNull(3);
    const std::string want_jkt = st->ColumnText(4);
    const bool revoked = !st->ColumnIsNull(5);
    const bool user_exists = !st->ColumnIsNull(6);
    const bool subscription = st->ColumnInt(7) != 0;
    // Only outcomes that wrote something go through commit; the refusals above it return without
    // writing.
    auto commit = [&](RefreshResult r) -> Result<RefreshOutcome> {
      if (auto c = tx.Commit(); !c) return Fail(c.error());
      out.result = r;
      return out;
    };

    // A token shown with another key proves nothing about the family: it
    // is refused without touching it.
    if (!crypto::ConstantTimeEqual(want_jkt, jkt)) {
      out.result = RefreshResult::kWrongKey;
      return out;
    }
    // Revocation is checked before use, so a replay against an already revoked family simply
    // reports revoked.
    if (revoked) {
      out.result = RefreshResult::kRevoked;
      return out;
    }
    if (used) {
      // Two holders of one refresh token: one of them is not the client.
      if (auto r = RevokeFamilyIn(db, family, now); !r) return Fail(r.error());
      return commit(RefreshResult::kReplay);
    }
    // Expiry is checked after use, so replaying a used token revokes its family even once it has
    // expired.
    if (expires_at <= now) {
      out.result = RefreshResult::kExpired;
      return out;
    }
    // The family outlived its user; it is revoked so later refreshes stop at the revoked check.
    if (!user_exists) {
      if (auto r = RevokeFamilyIn(db, family, now); !r) return Fail(r.error());
      return commit(RefreshResult::kRevoked);
    }
    // The token is left unused, so the same refresh token works again once a subscription returns,
    // until it expires.
    if (!subscription) {
      out.result = RefreshResult::kIneligible;
      return out;
    }
    // Used only if still unused: a refresh with the same token through
    // another connection since it was read makes this one a replay.
    auto use = db.Prepare("UPDATE sign_in_tokens SET used_at = ? WHERE token_hash = ? AND used_at IS NULL");
    if (!use) return Fail(use.error());
    use->Bind(1, now).BindBlob(2, digest);
    if (auto r = use->Run(); !r) return Fail(r.error());
    // Zero changed rows means a parallel refresh used the token first; both holders lose the
    // family.
    if (db.Changes() != 1) {
      if (auto r = RevokeFamilyIn(db, family, now); !r) return Fail(r.error());
      return commit(RefreshResult::kReplay);
    }
    // The old access token is left in place; only the refresh token is spent.
    auto tokens = IssueTokens(db, family, now);
    if (!tokens) return Fail(tokens.error());
    out.tokens = std::move(*tokens);
    return commit(RefreshResult::kIssued);
  });
}

// Read-only check of an access token. Unknown tokens and refresh tokens return the grant as
// constructed; otherwise the family's id, key thumbprint and scope are filled in, and the status
// says revoked, expired or valid.
Result<AccessGrant> SignInStore::FindAccess(std::string_view access_token, std::int64_t now) {
  return store_.WithDatabase([&](sql::Database& db) -> Result<AccessGrant> {
    auto st = db.Prepare(
        "SELECT t.kind, t.expires_at, f.id, f.jkt, f.scope, f.revoked_at, u.id, u.name, u.subscription, "
        "u.created_at FROM sign_in_tokens t JOIN sign_in_families f ON f.id = t.family_id "
        "LEFT JOIN users u ON u.id = f.user_id WHERE t.token_hash = ?");
    if (!st) return Fail(st.error());
    st->BindBlob(1, Digest(access_token));
    auto row = st->Step();
    if (!row) return Fail(row.error());
    AccessGrant g;
    if (!*row || st->ColumnText(0) != "access") return g;
    g.family_id = st->ColumnText(2);
    g.jkt = st->ColumnText(3);
    g.scope = st->ColumnText(4);
    // A revoked family or a missing user makes the token revoked, before expiry is looked at.
    if (!st->ColumnIsNull(5) || st->ColumnIsNull(6)) {
      g.status = AccessGrant::Status::kRevoked;
      return g;
    }
    // Columns 6 to 9 are the user's id, name, subscription and created_at, in ReadUser's order.
    g.user = ReadUser(*st, 6);
    g.status = st->ColumnInt(1) <= now ? AccessGrant::Status::kExpired : AccessGrant::Status::kValid;
    return g;
  });
}

// Runs the revocation on its own, outside any transaction; revoking an unknown or already revoked
// family changes nothing.
Result<void> SignInStore::RevokeFamily(const std::string& family_id, std::int64_t now) {
  return store_.WithDatabase([&](sql::Database& db) { return RevokeFamilyIn(db, family_id, now); });
}

Result<UsageFigures> SignInStore::Usage(std::int64_t user_id, std::int64_t since) {
  return store_.WithDatabase([&](sql::Database& db) -> Result<UsageFigures> {
    // `usage` is the JSON usage object of a finished answer, or empty. It
    // is summed here rather than in SQL, whose JSON functions differ
    // between the engines.
    auto st = db.Prepare("SELECT usage FROM executions WHERE owner = ? AND created_at >= ?");
    if (!st) return Fail(st.error());
    // Only rows created at or after `since` count; Account passes 0 to total all of them.
    st->Bind(1, UserOwner(user_id)).Bind(2, since);
    UsageFigures f;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      // Each execution counts as a request, even one whose usage is empty or unreadable.
      ++f.requests;
      // Parsing with exceptions off gives a discarded value on bad input, which fails the object
      // check below.
      const auto usage = nlohmann::json::parse(st->ColumnText(0), nullptr, false);
      if (!usage.is_object()) continue;
      auto add = [&usage](const char* name, std::int64_t& sum) {
        auto it = usage.find(name);
        // Fields that are missing or are not integers add nothing rather than failing the total.
        if (it != usage.end() && it->is_number_integer()) sum += it->get<std::int64_t>();
      };
      add("prompt_tokens", f.prompt_tokens);
      add("completion_tokens", f.completion_tokens);
      add("total_tokens", f.total_tokens);
    }
    return f;
  });
}

// ---- The desk ---------------------------------------------------------------

std::optional<std::string> StoreSignInDesk::CheckPassword(std::string_view name, std::string_view password) {
  // A storage failure and an unknown name are handled alike, so the caller cannot tell them apart.
  auto found = store_.FindUser(name);
  if (!found || !*found) {
    BurnPasswordTime(password);
    return std::nullopt;
  }
  // Returns the stored name, not the typed one, so the caller gets the account's own spelling.
  if (!VerifyPassword(password, (*found)->second)) return std::nullopt;
  return (*found)->first.name;
}

std::optional<PendingDevice> StoreSignInDesk::FindPending(std::string_view user_code) {
  auto found = store_.FindPending(user_code, UnixNow());
  // A storage failure is reported to the page as no pending sign-in.
  if (!found) return std::nullopt;
  return *found;
}

tl::expected<void, DecideRefusal> StoreSignInDesk::Decide(std::string_view user_code, std::string_view name,
                                                          bool approve) {
  auto r = store_.Decide(user_code, name, approve, UnixNow());
  // A storage failure leaves the sign-in as it was; the page can only say
  // it is not there to decide.
  if (!r) return tl::unexpected(DecideRefusal::kUnknown);
  return *r;
}

// Fails for an unknown name; otherwise combines all-time usage with the keys whose user_id
// matches, each given by name, hint, creation time and whether it is revoked.
Result<AccountSummary> StoreSignInDesk::Account(std::string_view name) {
  auto found = store_.FindUser(name);
  if (!found) return Fail(found.error());
  if (!*found) return Fail("no account named " + std::string(name));
  const User& u = (*found)->first;
  auto usage = store_.Usage(u.id, 0);
  if (!usage) return Fail(usage.error());
  AccountSummary s;
  s.name = u.name;
  s.subscription = u.subscription;
  s.requests = usage->requests;
  s.prompt_tokens = usage->prompt_tokens;
  s.completion_tokens = usage->completion_tokens;
  // The keys made for this account (keys create --user), never the key itself.
  auto keys = store_.Base().ListKeys();
  if (!keys) return Fail(keys.error());
  for (const ApiKey& k : *keys) {
    if (k.user_id != u.id) continue;
    s.keys.push_back({k.name, k.hint, k.created_at, k.revoked_at.has_value()});
  }
  return s;
}

// ---- Used proofs ---------------------------------------------------------------

Result<bool> SignInStore::UseProof(const std::string& id, std::int64_t until, std::int64_t now) {
  // Only the digest of the proof id is stored and matched.
  const std::string digest = crypto::Sha256(id);
  return store_.WithDatabase([&](sql::Database& db) -> Result<bool> {
    // One statement decides: a new id is inserted, an expired one taken
    // over, a live one left alone (no row returned). Concurrent uses of one
    // id on several instances serialise on the primary key.
    auto st = db.Prepare(
        "INSERT INTO used_proofs (id_hash, expires_at) VALUES (?, ?) "
        "ON CONFLICT (id_hash) DO UPDATE SET expires_at = excluded.expires_at WHERE used_proofs.expires_at < ? "
        "RETURNING expires_at");
    if (!st) return Fail(st.error());
    st->BindBlob(1, digest).Bind(2, until).Bind(3, now);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    // A returned row means the id was new or its old entry had expired, so the proof is accepted;
    // no row means a live entry exists and the caller gets false.
    const bool fresh = *row;
    if (fresh) {
      if (auto r = st->Run(); !r) return Fail(r.error());  // to the statement's end
    }
    // Now and then, forget what has expired (about one use in 64).
    if (static_cast<unsigned char>(digest[0]) < 4) {
      auto prune = db.Prepare("DELETE FROM used_proofs WHERE expires_at < ?");
      if (!prune) return Fail(prune.error());
      prune->Bind(1, now);
      if (auto r = prune->Run(); !r) return Fail(r.error());
    }
    return fresh;
  });
}

}  // namespace vrn::backend
