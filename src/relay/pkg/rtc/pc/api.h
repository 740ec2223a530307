#ifndef VIDARO_PKG_RTC_PC_API_H_
#define VIDARO_PKG_RTC_PC_API_H_

// What every peer connection of one API shares: its codecs, interceptors, settings and the
// single-port listeners.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "relay/pkg/rtc/ice_transport.h"
#include "relay/pkg/rtc/pc/media_engine.h"

namespace vidaro::rtc {

class PeerConnection;

class SettingEngine {
 public:
  // The DTLS server answers the first ClientHello without a HelloVerifyRequest round.
  void SetSkipHelloVerify(bool skip) { skip_hello_verify_ = skip; }
  void SetIncludeLoopbackCandidate(bool include) { ice_.filters.loopback = include; }
  void SetInterfaceFilter(std::vector<std::string> names) {
    ice_.filters.interfaces = std::move(names);
  }
  void SetIpFilter(std::vector<std::string> ips) { ice_.filters.ips = std::move(ips); }
  // Whether 172.16.0.0/12 is left out when no IP list is set.
  void SetExcludePrivateRange(bool exclude) { ice_.filters.exclude_private_range = exclude; }
  // "udp4", "udp6", "tcp4", "tcp6"; other names are skipped. Returns the names kept.
  std::vector<std::string> SetNetworkTypes(const std::vector<std::string>& names);
  // Fails when max is below min.
  tiltara::Status SetEphemeralUdpPortRange(uint16_t min, uint16_t max);
  void SetIceTcpMux(std::shared_ptr<TcpMux> mux) { ice_.tcp_mux = std::move(mux); }
  void SetIceUdpMux(std::shared_ptr<UdpMux> mux) { ice_.udp_mux = std::move(mux); }
  // Agent timings and caps (tests shorten them).
  IceAgentConfig& agent() { return ice_.agent; }

  const IceSettings& ice() const { return ice_; }
  bool skip_hello_verify() const { return skip_hello_verify_; }

 private:
  IceSettings ice_;
  bool skip_hello_verify_ = false;
};

enum class SdpSemantics : uint8_t { kUnifiedPlan, kUnifiedPlanWithFallback };
// "unified-plan", "UnifiedPlan", "unified-plan-with-fallback", "UnifiedPlanWithFallback".
// Plan B is not spoken: both unified forms negotiate unified plan.
std::optional<SdpSemantics> SdpSemanticsFromName(std::string_view name);

struct Configuration {
  std::vector<IceServer> ice_servers;
  SdpSemantics sdp_semantics = SdpSemantics::kUnifiedPlan;
  // Not connected this long after ICE starts: failed. Zero keeps the API's setting.
  std::chrono::milliseconds ice_connect_timeout{0};
};

class Api : public std::enable_shared_from_this<Api> {
 public:
  static std::shared_ptr<Api> Create(MediaEngine media, SettingEngine settings);
  tiltara::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(Configuration config);

  const MediaEngine& media() const { return media_; }
  const SettingEngine& settings() const { return settings_; }

 private:
  Api(MediaEngine media, SettingEngine settings)
      : media_(std::move(media)), settings_(std::move(settings)) {}
  MediaEngine media_;
  SettingEngine settings_;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_PC_API_H_
