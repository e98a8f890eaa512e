// The desktop keyring as the credential store sees it: secrets by account
// name under one service name.
//
// The real one is the freedesktop Secret Service (gnome-keyring, KWallet)
// reached through libsecret; its items carry the attributes "service" and
// "username" (the generic-password schema), so `secret-tool lookup service
// vrn-cli username default` finds them. Without a D-Bus session every call
// fails at once with an error and the caller falls back to its file.
//
// Thread-safety: implementations may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vrn::auth {

class Keyring {
 public:
  virtual ~Keyring() = default;

  // The secret of `account`; nullopt when there is no such item.
  virtual Result<std::optional<std::string>> Get(std::string_view account) = 0;
  // Creates or replaces the item of `account`.
  virtual Result<void> Set(std::string_view account, std::string_view secret) = 0;
  // Removes the item of `account`; an absent item is not an error.
  virtual Result<void> Delete(std::string_view account) = 0;
};

// How long one keyring call may take before it fails.
inline constexpr std::chrono::milliseconds kKeyringTimeout{3000};

struct SecretServiceOptions {
  std::chrono::milliseconds timeout = kKeyringTimeout;
  // Called once per process, on the thread of the call, when a call first
  // runs out of time (for a note to the user).
  std::function<void()> on_timeout;
};

// The Secret Service keyring, items under `service`. Errors are
// "keyring: <reason>" and never contain a secret.
std::shared_ptr<Keyring> SecretServiceKeyring(std::string service, SecretServiceOptions opts = {});

}  // namespace vrn::auth
