// The public address of "stun" static candidates, asked of a STUN responder of our own on
// 127.0.0.1 that can be told to go silent.
// GCC 12 misreads the frame allocation of some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "relay/pkg/webrtc/public_ip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "relay/core/net.h"
#include "relay/pkg/rtc/stun.h"
#include "support/loopback_stun.h"

namespace vidaro::webrtc {
namespace {

using namespace std::chrono_literals;

using StunResponder = tiltara::testing::LoopbackStun;

template <typename T>
T Await(boost::asio::awaitable<T> a) {
  std::optional<T> out;
  boost::asio::co_spawn(
      core::IoContext(),
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      boost::asio::use_future)
      .get();
  return std::move(*out);
}

TEST(PublicIP, StunEntryLine) {
  struct Case {
    bool silent;
    bool found;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.silent ? "silent" : "answering");
    StunResponder stun;
    stun.silent = c.silent;
    PublicIP ip("127.0.0.1", stun.port());
    const auto start = std::chrono::steady_clock::now();
    auto got = Await(ip.Cached());
    // The 3 s deadline holds, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const Address entry{"stun", "8555", "udp", 2130706430};
    const std::string host = Await(ip.Host(entry));
    if (c.found) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, "127.0.0.1");
      EXPECT_EQ(host, "127.0.0.1");
      EXPECT_EQ(StaticCandidates::Marshal(entry, host),
                CandidateICE("udp", "127.0.0.1", "8555", 2130706430));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), tiltara::ErrorKind::kTimeout);
      EXPECT_EQ(host, "");
      EXPECT_EQ(StaticCandidates::Marshal(entry, host), "");
    }
    // Any other host is taken as it stands.
    EXPECT_EQ(Await(ip.Host({"192.0.2.7", "8555", "udp", 1})), "192.0.2.7");
  }
}

TEST(PublicIP, CacheAsksOncePerPeriod) {
  StunResponder stun;
  PublicIP ip("127.0.0.1", stun.port());
  ASSERT_TRUE(Await(ip.Cached()).ok());
  auto again = Await(ip.Cached());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "127.0.0.1");
  EXPECT_EQ(stun.requests(), 1);
}

TEST(PublicIP, LaterFailureKeepsServingTheStoredAddress) {
  StunResponder stun;
  // Every call refreshes; a short deadline keeps the silent round quick.
  PublicIP ip("127.0.0.1", stun.port(), 0ms, 300ms);
  ASSERT_TRUE(Await(ip.Cached()).ok());
  stun.silent = true;
  const int before = stun.requests();
  auto got = Await(ip.Cached());
  EXPECT_GT(stun.requests(), before);  // it did ask again, and the answer did not come
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "127.0.0.1");
  EXPECT_FALSE(Await(ip.Get()).ok());
}

}  // namespace
}  // namespace vidaro::webrtc
