#ifndef VIDARO_PKG_WEBRTC_CANDIDATES_H_
#define VIDARO_PKG_WEBRTC_CANDIDATES_H_

// Which local candidates a remote may see, and candidate lines for addresses given by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/pkg/rtc/candidate.h"

namespace vidaro::webrtc {

// Restrictions of an API and of the candidates it hands out; absent fields restrict nothing.
struct Filters {
  std::optional<std::vector<std::string>> Candidates;  // host candidates must be one of these
  bool Loopback = false;
  std::optional<std::vector<std::string>> Interfaces;
  std::optional<std::vector<std::string>> IPs;
  std::optional<std::vector<std::string>> Networks;  // "udp4", "tcp6", ...
  std::vector<uint16_t> UDPPorts;                    // [min, max]
};

// network + "6" when the address has a ":", else network + "4".
std::string NetworkType(const std::string& network, const std::string& address);

// Whether a local candidate may be sent to a remote: never one in 172.16.0.0/12.
bool FilterCandidate(const Filters& filters, const rtc::Candidate* candidate);

// "candidate:<crc> 1 <network> <priority> <host> <port> typ host" (+ " tcptype passive").
std::string CandidateICE(const std::string& network, const std::string& host,
                         const std::string& port, uint32_t priority);

// One address given by hand; host "stun" stands for this machine's public address.
struct Address {
  std::string host;
  std::string Port;
  std::string Network;
  uint32_t Priority = 0;
};

// The static candidate list: AddCandidate appends, Marshal writes one line ("" when the host
// resolves to nothing).
class StaticCandidates {
 public:
  // With an empty network the address is added as "tcp" and then as "udp".
  void AddCandidate(const std::string& network, const std::string& address);
  const std::vector<Address>& entries() const { return entries_; }
  static std::string Marshal(const Address& a, const std::string& host);

 private:
  std::vector<Address> entries_;
};

}  // namespace vidaro::webrtc

#endif  // VIDARO_PKG_WEBRTC_CANDIDATES_H_
