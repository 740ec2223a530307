#ifndef VIDARO_CORE_SDP_H_
#define VIDARO_CORE_SDP_H_

// Session descriptions (SDP), as far as the relay reads and writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/io.h"

namespace vidaro::core {

// Session descriptions (RFC 4566): the fields the relay reads and writes.
struct SdpAttribute {
  std::string key;
  std::string value;  // empty for a property attribute ("a=recvonly")
};

struct SdpBandwidth {
  std::string type;  // "AS", "CT", ...
  uint64_t value = 0;
};

struct SdpConnection {
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address;
};

struct MediaDescription {
  std::string media;  // "video", "audio", "application"
  uint16_t port = 0;
  std::vector<std::string> protos;   // "RTP", "AVP"
  std::vector<std::string> formats;  // payload types
  std::optional<SdpConnection> connection;
  std::vector<SdpBandwidth> bandwidths;
  std::vector<SdpAttribute> attributes;

  // The value of the first attribute named key.
  std::optional<std::string> Attribute(std::string_view key) const;
};

struct SessionDescription {
  std::string origin_username = "-";
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  SdpConnection origin;  // network and address of the o= line
  std::string session_name = "-";
  std::optional<SdpConnection> connection;
  std::vector<SdpBandwidth> bandwidths;
  std::vector<std::pair<uint64_t, uint64_t>> timings;
  std::vector<SdpAttribute> attributes;
  std::vector<MediaDescription> medias;
};

// Lenient reader: unknown and malformed lines are skipped; a text with no "v=" line fails.
Result<SessionDescription> ParseSDP(std::string_view text);
// The standard text, lines in RFC 4566 order, each ending "\r\n".
std::string WriteSDP(const SessionDescription& sd);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_SDP_H_
