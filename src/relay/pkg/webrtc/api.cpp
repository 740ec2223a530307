// The relay's codec table registered on a media engine, and the WebRTC APIs built with it.
#include "relay/pkg/webrtc/api.h"

#include "relay/pkg/rtc/ice_transport.h"
#include "relay/pkg/xnet/xnet.h"

namespace vidaro::webrtc {

// Builds WebRTC API objects from a codec table, the caller's filters and, where an address is
// given, listening ports shared by all connections of the API. NewServerAPI registers the codecs,
// lets NewSettings turn the filters into engine settings, adds the TCP and UDP muxes to those
// settings and hands both engines to the new API. A codec that cannot be registered fails the
// whole call, while a port that cannot be opened does not.
tiltara::Status RegisterDefaultCodecs(rtc::MediaEngine& engine) {
  const std::vector<rtc::RtcpFeedback> video_fb = {
      {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  // The three H.264 entries share this prefix and differ in the profile-level-id appended to it
  // and in payload type.
  const std::string h264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  const struct {
    rtc::CodecParameters codec;
    rtc::MediaKind kind;
  } kCodecs[] = {
      {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 101, {}}, rtc::MediaKind::kAudio},
      {{"audio/PCMU", 8000, 0, "", 0, {}}, rtc::MediaKind::kAudio},
      {{"audio/PCMA", 8000, 0, "", 8, {}}, rtc::MediaKind::kAudio},
      {{"video/H264", 90000, 0, h264 + "42001f", 96, video_fb}, rtc::MediaKind::kVideo},
      {{"video/H264", 90000, 0, h264 + "42e01f", 97, video_fb}, rtc::MediaKind::kVideo},
      {{"video/H264", 90000, 0, h264 + "640032", 98, video_fb}, rtc::MediaKind::kVideo},
      {{"video/H265", 90000, 0, "", 100, video_fb}, rtc::MediaKind::kVideo},
  };
  for (const auto& c : kCodecs) {
    if (auto s = engine.RegisterCodec(c.codec, c.kind); !s.ok()) return s;
  }
  return {};
}

// A null filters pointer gives the defaults, which is why each use tests it first.
rtc::SettingEngine NewSettings(const Filters* filters) {
  rtc::SettingEngine s;
  s.SetSkipHelloVerify(true);
  if (filters && filters->Loopback) s.SetIncludeLoopbackCandidate(true);
  if (filters && filters->Interfaces) s.SetInterfaceFilter(*filters->Interfaces);
  // An explicit address list replaces the private range rule below; the two are not combined.
  if (filters && filters->IPs) {
    s.SetIpFilter(*filters->IPs);
  } else {
    // Addresses in 172.16.0.0/12 (container and VPN bridges, mostly) are left out while the
    // machine has another IPv4 address; a failed listing counts as none.
    auto nets = xnet::IPNets([](const auto& ip) { return !xnet::InPrivateRange(ip); });
    s.SetExcludePrivateRange(nets.ok() && !nets->empty());
  }
  if (filters && filters->Networks) {
    s.SetNetworkTypes(*filters->Networks);
  } else {
    s.SetNetworkTypes({"udp4", "udp6", "tcp4", "tcp6"});
  }
  // Anything but two ports in rising order is ignored and leaves the range unset: one port alone,
  // or {6000, 5000}, has no effect.
  if (filters && filters->UDPPorts.size() == 2 && filters->UDPPorts[1] >= filters->UDPPorts[0]) {
    (void)s.SetEphemeralUdpPortRange(filters->UDPPorts[0], filters->UDPPorts[1]);
  }
  return s;
}

tiltara::Result<std::shared_ptr<rtc::Api>> NewServerAPI(const std::string& network,
                                                        const std::string& address,
                                                        const Filters* filters) {
  rtc::MediaEngine engine;
  if (auto s = RegisterDefaultCodecs(engine); !s.ok()) return s.error();
  engine.RegisterDefaultInterceptors();
  // Must come before the listeners, since the UDP mux takes its address filters from these
  // settings.
  rtc::SettingEngine settings = NewSettings(filters);
  if (!address.empty()) {
    std::string host, port_text;
    // -1 marks an address without a usable port; both listeners are then skipped and the API is
    // still created.
    int port = -1;
    if (xnet::SplitHostPort(address, host, port_text)) {
      try {
        size_t used = 0;
        port = std::stoi(port_text, &used);
        // std::stoi stops at the first character that is no digit, so "8555x" gives 8555 with used
        // = 4; comparing used with the length refuses it.
        if (used != port_text.size() || port < 0 || port > 65535) port = -1;
      } catch (...) {
        port = -1;
      }
    }
    if (port >= 0 && (network.empty() || network == "tcp")) {
      if (auto mux = rtc::TcpMux::Listen(host, static_cast<uint16_t>(port)); mux.ok()) {
        settings.SetIceTcpMux(*mux);
      }
    }
    if (port >= 0 && (network.empty() || network == "udp")) {
      // A result other than 0 selects the empty host, and so a listener that is not bound to one
      // named address.
      const int shared = xnet::ParseUnspecifiedPort(address);
      // A fixed port on every address: one socket per local address the filters allow.
      auto mux =
          shared != 0
              ? rtc::UdpMux::Listen("", static_cast<uint16_t>(shared), settings.ice().filters)
              : rtc::UdpMux::Listen(host, static_cast<uint16_t>(port), settings.ice().filters);
      if (mux.ok()) settings.SetIceUdpMux(*mux);
    }
  }
  return rtc::Api::Create(std::move(engine), std::move(settings));
}

}  // namespace vidaro::webrtc
