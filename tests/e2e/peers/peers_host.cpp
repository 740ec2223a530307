// The whole relay (API, pages, RTSP, WebRTC) on loopback ports of its own for the independent
// WebRTC peers: a STUN server of its own on 127.0.0.1 and loopback candidates only, so no packet
// leaves the machine. Streams, made by FFmpeg and published to the relay's RTSP server when a
// consumer comes: "cam" (H.264 and A-law audio), "opus" (H.264 and Opus audio), "slow" (the
// same as "opus" from a camera that takes 12 s to answer), and the empty "pub" for publishers. Prints "port=<n>" for the API once serving and runs until standard input
// closes. With the argument "udp=<listen address>" the ICE port listens there as the program's
// does (every local address but loopback) and gathers UDP alone.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/relay.h"
#include "support/loopback_stun.h"

namespace {

// FFmpeg's test picture and a tone of 20 ms frames at the given rate, encoded with the given
// audio arguments, into {output}. (aiortc decodes A-law in 20 ms packets only, as cameras send.)
std::string Camera(const std::string& rate, const std::string& audio) {
  const std::string n = std::to_string(std::stoi(rate) / 50);
  return "exec:ffmpeg -hide_banner -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=25 "
         "-re -f lavfi -i sine=frequency=440:sample_rate=" + rate + ":samples_per_frame=" + n +
         " -map 0:v -map 1:a "
         "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -preset ultrafast -tune zerolatency "
         "-g 25 -bf 0 " +
         audio + " -rtsp_transport tcp -f rtsp {output}";
}

}  // namespace

int PeersHostMain(int argc, char** argv) {
  using namespace vidaro;
  std::string udp;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("udp=")) udp = arg.substr(4);
  }
  api::SetListen("127.0.0.1:0");
  rtsp::RTSPSettings rs;
  rs.Listen = "127.0.0.1:0";
  rtsp::SetSettings(rs);
  webrtc::Settings rtc;
  rtc.listen = "127.0.0.1:0";
  rtc.stun_host = "127.0.0.1";
  rtc.stun_port = (new tiltara::testing::LoopbackStun)->port();  // kept to the program's end
  if (rtc.stun_port == 0) {
    std::printf("error=stun\n");
    return 1;
  }
  rtc.filters.Loopback = true;
  rtc.filters.IPs = std::vector<std::string>{"127.0.0.1"};
  rtc.filters.Networks = std::vector<std::string>{"udp4", "tcp4"};
  if (!udp.empty()) {
    rtc.listen = udp;
    rtc.filters.Loopback = false;
    rtc.filters.IPs.reset();
    rtc.filters.Networks = std::vector<std::string>{"udp4"};
  }
  webrtc::SetSettings(rtc);

  // Stream texts take no blanks: each camera is a scheme of its own that runs FFmpeg.
  static const std::string alaw = Camera("8000", "-c:a pcm_alaw -ac 1");
  static const std::string opus = Camera("48000", "-c:a libopus -ac 2 -b:a 64k");
  auto& registry = ProcessRegistry();
  registry.HandleScheme("peercam", [](const std::string&) { return streams::GetProducer(alaw); });
  registry.HandleScheme("peeropus", [](const std::string&) { return streams::GetProducer(opus); });
  static const std::string slow = "exec:sh -c \"sleep 12; exec " + opus.substr(5) + "\"";
  registry.HandleScheme("peerslow", [](const std::string&) { return streams::GetProducer(slow); });
  Start("1.9.9", {});
  if (!streams::New("cam", {"peercam:"}) || !streams::New("opus", {"peeropus:"}) ||
      !streams::New("slow", {"peerslow:"}) ||
      !streams::New("pub", {})) {
    std::printf("error=stream\n");
    return 1;
  }
  const std::string addr = api::ListenAddr();
  std::printf("port=%s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  std::_Exit(0);
}
