// Candidate filters, host candidate lines, and the static candidates given by hand.
#include "relay/pkg/webrtc/candidates.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "relay/pkg/xnet/xnet.h"

namespace vidaro::webrtc {

// Decides which local candidates may go to a remote and writes candidate lines for addresses given
// by hand. FilterCandidate tests a gathered candidate against the private range first, then
// against the lists in Filters that are present. StaticCandidates takes the other path:
// AddCandidate splits an address and gives it a priority by its place in the list, and Marshal
// later passes the entry to CandidateICE with the host the caller supplies.
std::string NetworkType(const std::string& network, const std::string& address) {
  return network + (address.find(':') != std::string::npos ? "6" : "4");
}

namespace {

// Accepts four decimal parts with nothing before, between or after them but the dots. Reading at
// most four digits keeps v below 10000, so it cannot overflow: "256" fails on its value, and a
// longer run of digits fails there or at the next dot.
std::optional<std::array<uint8_t, 4>> ParseIPv4(const std::string& text) {
  std::array<uint8_t, 4> ip{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    int v = 0, digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      v = v * 10 + (text[i++] - '0');
      ++digits;
    }
    if (digits == 0 || v > 255) return std::nullopt;
    ip[part] = static_cast<uint8_t>(v);
  }
  if (i != text.size()) return std::nullopt;
  return ip;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool FilterCandidate(const Filters& filters, const rtc::Candidate* candidate) {
  if (candidate == nullptr) return false;
  std::string address = candidate->address;
  // An IPv4-mapped IPv6 address is the IPv4 one.
  if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) {
    // Drops the 7 characters of the prefix, so that the range check below sees the dotted form.
    address = address.substr(7);
  }
  if (auto ip = ParseIPv4(address); ip && xnet::InPrivateRange(*ip)) return false;
  // Only host candidates are held to this list; the other types go on to the network check.
  if (candidate->type == rtc::CandidateType::kHost && filters.Candidates &&
      !Contains(*filters.Candidates, candidate->address)) {
    return false;
  }
  if (!filters.Networks) return true;
  const std::string network = candidate->protocol == rtc::Protocol::kTcp ? "tcp" : "udp";
  return Contains(*filters.Networks, NetworkType(network, candidate->address));
}

std::string CandidateICE(const std::string& network, const std::string& host,
                         const std::string& port, uint32_t priority) {
  // The checksum becomes the foundation. Port and priority are not part of it, so two lines with
  // the same host and network share one.
  const std::string seed = "host" + host + network + "4";
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(seed.data()),
                          static_cast<uInt>(seed.size()));
  std::string line = "candidate:" + std::to_string(static_cast<uint32_t>(crc)) + " 1 " + network +
                     " " + std::to_string(priority) + " " + host + " " + port + " typ host";
  // Passive means that this side listens and the remote opens the TCP connection.
  if (network == "tcp") line += " tcptype passive";
  return line;
}

void StaticCandidates::AddCandidate(const std::string& network, const std::string& address) {
  if (network.empty()) {
    AddCandidate("tcp", address);
    AddCandidate("udp", address);
    return;
  }
  std::string host, port;
  if (!xnet::SplitHostPort(address, host, port)) return;
  // Counts the entries of both networks, so earlier ones rank higher. The first address added with
  // an empty network gets 1671430142 for tcp and 2130706430 - 1 = 2130706429 for udp.
  const uint32_t n = static_cast<uint32_t>(entries_.size());
  // A network other than tcp or udp is still listed, with priority 0.
  uint32_t priority = 0;
  if (network == "tcp") {
    priority = 1671430142u - n;
  } else if (network == "udp") {
    priority = 2130706430u - n;
  }
  entries_.push_back({host, port, network, priority});
}

// Uses the host passed in rather than the one in the entry, so the caller can resolve a name
// first.
std::string StaticCandidates::Marshal(const Address& a, const std::string& host) {
  if (host.empty()) return "";
  return CandidateICE(a.Network, host, a.Port, a.Priority);
}

}  // namespace vidaro::webrtc
