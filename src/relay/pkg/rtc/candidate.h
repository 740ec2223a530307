#ifndef VIDARO_PKG_RTC_CANDIDATE_H_
#define VIDARO_PKG_RTC_CANDIDATE_H_

// ICE candidates: the SDP attribute line both ways, the candidate-init JSON record of the
// browser API, priorities and foundations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/pkg/rtc/address.h"

namespace vidaro::rtc {

enum class CandidateType { kHost, kServerReflexive, kPeerReflexive, kRelay };
enum class Protocol { kUdp, kTcp };
enum class TcpType { kNone, kActive, kPassive, kSimultaneousOpen };

const char* CandidateTypeName(CandidateType t);  // "host", "srflx", "prflx", "relay"

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  Protocol protocol = Protocol::kUdp;
  uint32_t priority = 0;
  std::string address;  // an IP, or a name (".local" names are kept but cannot be checked)
  uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::string related_address;  // empty when none
  uint16_t related_port = 0;
  TcpType tcp_type = TcpType::kNone;
  std::vector<std::pair<std::string, std::string>> extensions;  // "generation 0", kept in order

  // The IP and port, when the address is an IP.
  std::optional<Address> Endpoint() const;
  // "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host"
  std::string Line() const;
  bool operator==(const Candidate&) const = default;
};

// Reads "candidate:...", "a=candidate:..." or the bare attribute value; nothing on bad input.
std::optional<Candidate> ParseCandidate(std::string_view line);

inline constexpr uint32_t TypePreference(CandidateType t) {
  switch (t) {
    case CandidateType::kHost:
      return 126;
    case CandidateType::kPeerReflexive:
      return 110;
    case CandidateType::kServerReflexive:
      return 100;
    case CandidateType::kRelay:
      return 0;
  }
  return 0;
}

// (2^24) type preference + (2^8) local preference + (256 - component). TCP candidates take
// their direction into the local preference and rank below UDP of the same type.
uint32_t CandidatePriority(CandidateType type, Protocol protocol, TcpType tcp_type,
                           uint16_t local_preference, uint16_t component = 1);

// One foundation per type, base address and protocol.
std::string CandidateFoundation(CandidateType type, std::string_view base_ip, Protocol protocol);

// The candidate-init record: {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}.
struct CandidateInit {
  std::string candidate;  // "candidate:..." or empty for the end of candidates
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};
// The longest record ParseCandidateInit reads, in bytes of JSON.
inline constexpr size_t kMaxCandidateInit = 4096;
std::string CandidateInitJson(const CandidateInit& init);
std::optional<CandidateInit> ParseCandidateInit(std::string_view json);

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_CANDIDATE_H_
