/*
 * Builds the client identity sent with each backend request: a device fingerprint, the local
 * timezone offset, and a base64-encoded JSON context that combines them with locale and version.
 * The fingerprint hashes the host name, login name, OS and architecture. HostName and LoginName
 * fall back to empty strings on failure, and DeviceFP is computed once per process.
 */
#include "client/client_context.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "wire/json_util.h"

namespace vrn::client {
namespace {

std::string HostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return {};
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string LoginName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1), in which case a 16384-byte buffer is used.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // The reentrant getpwuid_r fills caller-owned storage. A missing entry yields an empty name.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name != nullptr ? found->pw_name : "";
}

}  // namespace

std::uint64_t FNV1a64(std::string_view data) {
  // These are the 64-bit FNV offset basis and prime. Empty data returns the basis itself.
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string DeviceFPOf(std::string_view host, std::string_view user) {
  std::string joined;
  joined.append(host).append("|").append(user).append("|").append(kOSName).append("|").append(kArchName);
  // Room for 16 hex digits plus NUL. %llx drops leading zeros, so the suffix has 1 to 16 digits.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(FNV1a64(joined)));
  return "fp_" + std::string(hex);
}

std::string DeviceFP() {
  // A function-local static, initialized once on the first call. Later changes of host or user are
  // not seen.
  static const std::string kFp = DeviceFPOf(HostName(), LoginName());
  return kFp;
}

int TimezoneOffsetMinutes() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  // tm_gmtoff is in seconds east of UTC. UTC+5:30 gives 19800 / 60 = 330, which is returned as
  // -330.
  return static_cast<int>(-(local.tm_gmtoff / 60));
}

std::string BuildContext(std::string_view locale, std::string_view version) {
  wire::json_util::ojson j = wire::json_util::ojson::object();
  j["device_fp"] = DeviceFP();
  j["user_agent"] = "vrn-cli/" + std::string(version) + " (" + std::string(kOSName) + "/" +
                    std::string(kArchName) + ")";
  j["accept_language"] = std::string(locale);
  j["timezone_offset_min"] = TimezoneOffsetMinutes();
  j["automation"] = false;
  j["source"] = "cli";
  j["client_version"] = std::string(version);
  return Base64Encode(wire::json_util::Dump(j));
}

}  // namespace vrn::client
