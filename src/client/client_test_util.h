// Test helpers of the client's tests: the shared loopback server under the
// names these tests use.
#pragma once

#include "loopback_server.h"

namespace vrn::client::testing {

using namespace std::chrono_literals;
using test_support::Conn;
using test_support::Received;
using test_support::RefusingPort;
using test_support::Signal;
using Server = test_support::RequestServer;

}  // namespace vrn::client::testing
