/*
 * Checks the text and JSON forms of ICE candidates and the numbers derived from them. Good lines
 * must survive a parse and a write unchanged, and bad ones must give an empty result. Further
 * tests compare computed priorities and foundations, and send the init record through JSON and
 * back.
 */
#include "relay/pkg/rtc/candidate.h"

#include <gtest/gtest.h>

namespace vidaro::rtc {
namespace {

TEST(Candidate, LinesReadAndWriteBack) {
  // The lines cover UDP and TCP, IPv4, IPv6 and a .local name, the four candidate types, and
  // trailing key and value pairs, which must come back in their order.
  const char* lines[] = {
      "candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 10.0.0.5 rport "
      "46154 generation 0 ufrag EsAw network-cost 999",
      "candidate:1 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active",
      "candidate:2 1 tcp 1518280447 10.0.0.5 8555 typ host tcptype passive",
      "candidate:3 1 udp 2122260223 2001:db8::5 50000 typ host",
      "candidate:4 1 udp 16777215 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0",
      "candidate:5 1 udp 1845501695 10.0.0.6 6000 typ prflx raddr 10.0.0.5 rport 6000",
      "candidate:6 1 udp 2122260223 0b3a4a1c-1f44-4d3b-9c9c-9d8f0e1c2b3a.local 5000 typ host",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    auto c = ParseCandidate(line);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Line(), line);
    // The SDP form with "a=" in front and a line end behind must parse to an equal candidate.
    EXPECT_EQ(ParseCandidate(std::string("a=") + line + "\r\n"), c);
  }
  auto c = ParseCandidate(lines[0]);
  EXPECT_EQ(c->type, CandidateType::kServerReflexive);
  EXPECT_EQ(c->Endpoint(), Address::Parse("203.0.113.7", 46154));
  EXPECT_EQ(c->related_address, "10.0.0.5");
  EXPECT_FALSE(ParseCandidate(lines[6])->Endpoint());  // a name, not an IP
}

TEST(Candidate, RefusesBadLines) {
  // Numbers are refused just outside their range: 4294967296 is 2^32, one more than a 32-bit
  // priority holds, and 65536 is one past the last port.
  const char* lines[] = {
      "",
      "candidate:",
      "candidate:1 1 udp 100 10.0.0.1 5000 host",       // no typ
      "candidate:1 1 sctp 100 10.0.0.1 5000 typ host",  // transport
      "candidate:1 0 udp 100 10.0.0.1 5000 typ host",   // component 0
      "candidate:1 1 udp 0 10.0.0.1 5000 typ host",     // priority 0
      "candidate:1 1 udp 4294967296 10.0.0.1 5000 typ host",
      "candidate:1 1 udp 100 10.0.0.1 65536 typ host",
      "candidate:1 1 udp 100 10.0.0.1 5000 typ nat",
      "candidate:1 1 udp 100 10.0.0.1 5000 typ srflx raddr 10.0.0.2",  // raddr without rport
      "candidate:1 1 udp 100 10.0.0.1 5000 typ host generation",       // key without value
      "candidate:1 1 tcp 100 10.0.0.1 5000 typ host",                  // tcp without tcptype
      "candidate:1 1 udp 100 10.0.0.1 5000 typ host tcptype passive",
      "candidate:1 1 tcp 100 10.0.0.1 5000 typ host tcptype sideways",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseCandidate(line));
  }
  EXPECT_FALSE(ParseCandidate(std::string(2000, 'a')));
  std::string many = "candidate:1 1 udp 100 10.0.0.1 5000 typ host";
  // Each added pair is well formed, so the line is refused for its size alone: 40 pairs in 274
  // characters.
  for (int i = 0; i < 40; ++i) many += " k" + std::to_string(i) + " v";
  EXPECT_FALSE(ParseCandidate(many));
}

TEST(Candidate, PrioritiesOrderTypesAndTransports) {
  const uint32_t host =
      CandidatePriority(CandidateType::kHost, Protocol::kUdp, TcpType::kNone, 65535);
  const uint32_t prflx =
      CandidatePriority(CandidateType::kPeerReflexive, Protocol::kUdp, TcpType::kNone, 65535);
  const uint32_t srflx =
      CandidatePriority(CandidateType::kServerReflexive, Protocol::kUdp, TcpType::kNone, 65535);
  const uint32_t relay =
      CandidatePriority(CandidateType::kRelay, Protocol::kUdp, TcpType::kNone, 65535);
  const uint32_t tcp =
      CandidatePriority(CandidateType::kHost, Protocol::kTcp, TcpType::kPassive, 65535);
  // The ICE formula with type preference 126, local preference 65535 and component 1: 126 * 2^24 +
  // 65535 * 2^8 + 255 = 2130706431.
  EXPECT_EQ(host, 2130706431u);
  EXPECT_GT(host, prflx);
  EXPECT_GT(prflx, srflx);
  EXPECT_GT(srflx, relay);
  EXPECT_GT(host, tcp);
  // A TCP host candidate ranks below the UDP one but still above a reflexive one, so the type
  // outweighs the transport here.
  EXPECT_GT(tcp, srflx);
  // Equal type, address and protocol must give an equal foundation, and a different protocol
  // another one, because ICE groups candidates by this value.
  EXPECT_EQ(CandidateFoundation(CandidateType::kHost, "10.0.0.1", Protocol::kUdp),
            CandidateFoundation(CandidateType::kHost, "10.0.0.1", Protocol::kUdp));
  EXPECT_NE(CandidateFoundation(CandidateType::kHost, "10.0.0.1", Protocol::kUdp),
            CandidateFoundation(CandidateType::kHost, "10.0.0.1", Protocol::kTcp));
}

TEST(Candidate, InitRecordBothWays) {
  CandidateInit init{"candidate:1 1 udp 100 10.0.0.1 5000 typ host", "0", 0, "abcd"};
  EXPECT_EQ(CandidateInitJson(init),
            R"({"candidate":"candidate:1 1 udp 100 10.0.0.1 5000 typ host","sdpMid":"0",)"
            R"("sdpMLineIndex":0,"usernameFragment":"abcd"})");
  auto back = ParseCandidateInit(CandidateInitJson(init));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->candidate, init.candidate);
  EXPECT_EQ(back->sdp_mid, "0");
  EXPECT_EQ(back->sdp_mline_index, 0);
  EXPECT_EQ(back->username_fragment, "abcd");
  // An absent mid or line index is written as null, while an absent username fragment is left out
  // altogether.
  EXPECT_EQ(CandidateInitJson({"", std::nullopt, std::nullopt, std::nullopt}),
            R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null})");
  // The candidate key must be there and hold a string, and 70000 does not fit a 16-bit line index.
  for (const char* bad :
       {"", "[]", "{}", R"({"candidate":5})", R"({"candidate":"x","sdpMLineIndex":70000})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCandidateInit(bad));
  }
}

}  // namespace
}  // namespace vidaro::rtc
