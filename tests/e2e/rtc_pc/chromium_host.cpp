// Our peer connection, answering an offer that arrives on standard input as one JSON line
// {"sdp": "..."}; writes {"answer": "..."} once gathering is complete, then one line per
// event: "state=<name>", "channel=<label>", "message=<text>", "track=<kind> pt=<n> mime=<type>",
// "rtp=<kind> <count>" at every 50 packets of a track. Data-channel messages are echoed
// with "echo " in front. Candidates: loopback only.
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "relay/pkg/rtc/pc/peer_connection.h"

using namespace vidaro::rtc;

namespace {

std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

// The relay's codec table.
MediaEngine Engine() {
  MediaEngine m;
  const std::vector<RtcpFeedback> fb = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  const std::string h264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  (void)m.RegisterCodec({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 101, {}}, MediaKind::kAudio);
  (void)m.RegisterCodec({"audio/PCMU", 8000, 0, "", 0, {}}, MediaKind::kAudio);
  (void)m.RegisterCodec({"audio/PCMA", 8000, 0, "", 8, {}}, MediaKind::kAudio);
  (void)m.RegisterCodec({"video/H264", 90000, 0, h264 + "42001f", 96, fb}, MediaKind::kVideo);
  (void)m.RegisterCodec({"video/H264", 90000, 0, h264 + "42e01f", 97, fb}, MediaKind::kVideo);
  (void)m.RegisterCodec({"video/H264", 90000, 0, h264 + "640032", 98, fb}, MediaKind::kVideo);
  (void)m.RegisterCodec({"video/H265", 90000, 0, "", 100, fb}, MediaKind::kVideo);
  m.RegisterDefaultInterceptors();
  return m;
}

}  // namespace

int main() {
  SettingEngine s;
  s.SetSkipHelloVerify(true);
  s.SetIncludeLoopbackCandidate(true);
  s.SetIpFilter({"127.0.0.1"});
  s.SetNetworkTypes({"udp4", "tcp4"});
  auto api = Api::Create(Engine(), std::move(s));
  Configuration cfg;
  cfg.sdp_semantics = *SdpSemanticsFromName("UnifiedPlanWithFallback");
  auto made = api->NewPeerConnection(cfg);
  if (!made.ok()) {
    Say("error=" + made.error().text());
    return 1;
  }
  auto pc = *made;
  pc->OnConnectionStateChange([](PeerConnectionState st) { Say(std::string("state=") + PeerConnectionStateName(st)); });
  pc->OnDataChannel([](std::shared_ptr<DataChannel> ch) {
    Say("channel=" + ch->Label());
    std::weak_ptr<DataChannel> w = ch;
    ch->OnMessage([w](std::span<const uint8_t> d, bool) {
      std::string text(d.begin(), d.end());
      Say("message=" + text);
      if (auto c = w.lock()) (void)c->SendText("echo " + text);
    });
  });
  pc->OnTrack([pc](std::shared_ptr<RemoteTrack> t, std::shared_ptr<RtpReceiver>) {
    const std::string kind = MediaKindName(t->Kind());
    Say("track=" + kind + " pt=" + std::to_string(t->PayloadType()) + " mime=" + t->Codec().mime_type);
    auto count = std::make_shared<uint64_t>(0);
    t->OnPacket([kind, count](std::span<const uint8_t> p) {
      if (!rtp::Parse(p).ok()) return;
      if (++*count % 50 == 0) Say("rtp=" + kind + " " + std::to_string(*count));
    });
    // Ask the camera for a key frame now and then, as the relay does.
    if (t->Kind() == MediaKind::kVideo) {
      std::thread([pc, ssrc = t->Ssrc()] {
        for (int i = 0; i < 20; ++i) {
          const rtcp::Packet pli = rtcp::PictureLoss{0, ssrc};
          if (!pc->WriteRtcp({&pli, 1}).ok()) return;
          std::this_thread::sleep_for(std::chrono::seconds(2));
        }
      }).detach();
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("sdp") || !j["sdp"].is_string()) continue;
    auto st = pc->SetRemoteDescription({SdpType::kOffer, j["sdp"].get<std::string>()});
    if (!st.ok()) {
      Say("error=" + st.error().text());
      continue;
    }
    auto answer = pc->CreateAnswer();
    if (!answer.ok()) {
      Say("error=" + answer.error().text());
      continue;
    }
    if (auto s2 = pc->SetLocalDescription(*answer); !s2.ok()) {
      Say("error=" + s2.error().text());
      continue;
    }
    pc->OnGatheringComplete([pc] {
      auto d = pc->LocalDescription();
      Say(nlohmann::json{{"answer", d ? d->sdp : ""}}.dump());
    });
  }
  (void)pc->Close();
  return 0;
}
