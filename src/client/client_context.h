// Who is asking: the device fingerprint and the client context that every
// backend request carries in `X-Client-Context`.
//
// The fingerprint is stable for one user on one host (it hashes the host
// name and login name, nothing secret) and lets the backend tell devices
// apart. The context is a small JSON record, base64-encoded into a header.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include "platform/version.h"

namespace vrn::client {

// The client's version, as sent in X-Client-Version and X-Client-Context.
inline constexpr std::string_view kClientVersion = kProgramVersion;
// The names this build reports for its operating system and architecture.
inline constexpr std::string_view kOSName = "linux";
inline constexpr std::string_view kArchName = "amd64";

// The 64-bit FNV-1a hash of `data`.
std::uint64_t FNV1a64(std::string_view data);

// "fp_" + lower-case hex (no leading zeros) of FNV1a64(host|user|os|arch).
// An unreadable host or user name counts as empty.
std::string DeviceFPOf(std::string_view host, std::string_view user);

// The fingerprint of this host and user; computed on first use, then reused.
std::string DeviceFP();

// Minus the local zone's current offset east of UTC, in whole minutes
// (UTC+3 gives -180).
int TimezoneOffsetMinutes();

// Standard base64 (with padding) of the compact JSON
// {"device_fp":…,"user_agent":"vrn-cli/<version> (linux/amd64)",
//  "accept_language":<locale>,"timezone_offset_min":…,"automation":false,
//  "source":"cli","client_version":<version>}.
std::string BuildContext(std::string_view locale, std::string_view version);

}  // namespace vrn::client
