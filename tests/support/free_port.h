// A loopback TCP port for a server that a test starts as another process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/fs.h"

namespace vrn::test_support {

// A loopback port that was free a moment ago. Another process may take it
// before the server binds it: callers that start one retry with another.
inline Result<int> FreeLoopbackPort() {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(MakeSystemError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(MakeSystemError("bind a loopback port", errno));
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace vrn::test_support
