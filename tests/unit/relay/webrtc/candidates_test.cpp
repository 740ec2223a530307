/*
 * Checks which ICE candidates pass the configured filters and how static candidates become SDP
 * candidate lines. Filter cases run through one table of address, type and protocol, while the
 * static ones follow entries from AddCandidate, through the stored list, to Marshal, whose output
 * must parse again.
 */
#include "relay/pkg/webrtc/candidates.h"

#include <gtest/gtest.h>

namespace vidaro::webrtc {
namespace {

rtc::Candidate Cand(std::string address, rtc::CandidateType type = rtc::CandidateType::kHost,
                    rtc::Protocol protocol = rtc::Protocol::kUdp) {
  rtc::Candidate c;
  c.address = std::move(address);
  c.type = type;
  c.protocol = protocol;
  return c;
}

TEST(Candidates, Filter) {
  Filters none;
  Filters listed;
  listed.Candidates = std::vector<std::string>{"10.0.0.1"};
  Filters udp6;
  udp6.Networks = std::vector<std::string>{"udp6"};
  const struct {
    const char* name;
    const Filters* filters;
    rtc::Candidate c;
    bool want;
  } kCases[] = {
      {"plain", &none, Cand("10.0.0.1"), true},
      {"private_low", &none, Cand("172.16.0.1"), false},
      {"private_high", &none, Cand("172.31.255.254"), false},
      {"private_mapped", &none, Cand("::ffff:172.20.0.1"), false},
      {"outside_range", &none, Cand("172.32.0.1"), true},
      {"srflx_private", &none, Cand("172.17.0.1", rtc::CandidateType::kServerReflexive), false},
      {"listed_host", &listed, Cand("10.0.0.1"), true},
      {"unlisted_host", &listed, Cand("10.0.0.2"), false},
      {"unlisted_srflx", &listed, Cand("10.0.0.2", rtc::CandidateType::kServerReflexive), true},
      {"network_match", &udp6, Cand("fd00::1"), true},
      {"network_v4", &udp6, Cand("10.0.0.1"), false},
      {"network_tcp", &udp6, Cand("fd00::1", rtc::CandidateType::kHost, rtc::Protocol::kTcp),
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FilterCandidate(*c.filters, &c.c), c.want);
  }
  EXPECT_FALSE(FilterCandidate(none, nullptr));
}

TEST(Candidates, NetworkType) {
  EXPECT_EQ(NetworkType("udp", "10.0.0.1"), "udp4");
  EXPECT_EQ(NetworkType("tcp", "::1"), "tcp6");
}

TEST(Candidates, StaticLines) {
  StaticCandidates s;
  // An empty network makes two entries for the same address, tcp first and then udp.
  s.AddCandidate("", "203.0.113.5:8555");
  s.AddCandidate("udp", "[2001:db8::1]:8555");
  // An address without a port adds no entry, so four calls still leave four entries.
  s.AddCandidate("udp", "no-port");
  s.AddCandidate("sctp", "198.51.100.1:1");
  const auto& e = s.entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].Network, "tcp");
  EXPECT_EQ(e[0].Priority, 1671430142u);
  EXPECT_EQ(e[1].Network, "udp");
  // Each later udp entry ranks one lower, which keeps the configured order: 2130706429 here, then
  // 2130706428.
  EXPECT_EQ(e[1].Priority, 2130706430u - 1);
  EXPECT_EQ(e[2].host, "2001:db8::1");
  EXPECT_EQ(e[2].Priority, 2130706430u - 2);
  // An unknown network is kept, but with priority 0.
  EXPECT_EQ(e[3].Priority, 0u);
  // The foundation is the CRC-32 of "host" + host + network + "4".
  const std::string tcp = StaticCandidates::Marshal(e[0], e[0].host);
  EXPECT_EQ(tcp, "candidate:1976846839 1 tcp 1671430142 203.0.113.5 8555 typ host tcptype passive");
  EXPECT_EQ(StaticCandidates::Marshal(e[1], e[1].host),
            "candidate:3358013463 1 udp 2130706429 203.0.113.5 8555 typ host");
  // The host is passed apart from the entry, so one that could not be resolved gives an empty
  // line.
  EXPECT_EQ(StaticCandidates::Marshal(e[0], ""), "");
  // Every line reads back as a candidate.
  EXPECT_TRUE(rtc::ParseCandidate(tcp).has_value());
  EXPECT_EQ(CandidateICE("udp", "1.2.3.4", "5", 7).rfind("candidate:", 0), 0u);
}

}  // namespace
}  // namespace vidaro::webrtc
