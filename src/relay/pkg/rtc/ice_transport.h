#ifndef VIDARO_PKG_RTC_ICE_TRANSPORT_H_
#define VIDARO_PKG_RTC_ICE_TRANSPORT_H_

// ICE on the relay's network layer: the shared UDP and TCP ports every peer connection of an
// API uses, and the transport that runs one ICE agent (with its host, server-reflexive and
// relay candidates) on a strand of its own.
//
// An API builds its IceSettings once (filters with exclude_private_range from
// ExcludePrivateRangeHere() unless it names IPs, the muxes it could open); each peer
// connection then: Create (controlled when it answers), the callbacks, SetRemoteCredentials
// from the remote description, Gather, AddRemoteCandidate per remote line (ParseCandidate)
// and EndOfRemoteCandidates. The layers above see it as a PacketTransport.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "relay/pkg/rtc/candidate.h"
#include "relay/pkg/rtc/gather.h"
#include "relay/pkg/rtc/ice_agent.h"
#include "relay/pkg/rtc/transport.h"

namespace vidaro::rtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp"
  std::string username;
  std::string credential;  // never logged
};

class MuxClient;

// One UDP port shared by every transport: packets go to the transport whose local ufrag the
// STUN USERNAME names, and after that by the remote address; the rest is dropped unread.
class UdpMux {
 public:
  // One socket on host:port; with an empty or 0.0.0.0 host and a fixed port, one socket per
  // local address (chosen by `filters`) on that port.
  static tiltara::Result<std::shared_ptr<UdpMux>> Listen(const std::string& host, uint16_t port,
                                                         const GatherFilters& filters);
  ~UdpMux();
  uint16_t port() const;
  void Close();

  struct Impl;
  std::shared_ptr<Impl> impl;
};

// One TCP listener shared the same way (passive ICE-TCP, RFC 4571 framing): a connection
// belongs to the transport its first STUN request names.
class TcpMux {
 public:
  static tiltara::Result<std::shared_ptr<TcpMux>> Listen(const std::string& host, uint16_t port);
  ~TcpMux();
  uint16_t port() const;
  void Close();

  struct Impl;
  std::shared_ptr<Impl> impl;
};

struct IceSettings {
  GatherFilters filters;
  // Port range of a transport's own UDP sockets (when there is no UDP mux).
  std::optional<std::pair<uint16_t, uint16_t>> udp_ports;
  std::shared_ptr<UdpMux> udp_mux;
  std::shared_ptr<TcpMux> tcp_mux;
  // Timing and caps of the agent; its credentials and role are the transport's own.
  IceAgentConfig agent;
  std::chrono::milliseconds server_timeout{5000};  // each STUN or TURN server's answer
  // From the start of gathering, for every STUN server (its name's lookup included): one that
  // cannot be reached (a network without a way out) must not hold a complete description.
  // A reachable one answers within a few round trips.
  std::chrono::milliseconds stun_timeout{1000};
};

class IceTransport : public PacketTransport {
 public:
  static std::shared_ptr<IceTransport> Create(const IceSettings& settings,
                                              std::vector<IceServer> servers, bool controlling);
  virtual IceCredentials LocalCredentials() const = 0;
  // Everything below may be called from any thread; the work runs on the transport's strand
  // in call order, and so do the callbacks.
  virtual void SetRemoteCredentials(std::string ufrag, std::string pwd) = 0;
  virtual void AddRemoteCandidate(Candidate c) = 0;
  virtual void EndOfRemoteCandidates() = 0;
  // Each local candidate as it is gathered, then nullopt once gathering is complete.
  virtual void OnLocalCandidate(std::function<void(const std::optional<Candidate>&)> fn) = 0;
  virtual void Gather() = 0;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_ICE_TRANSPORT_H_
