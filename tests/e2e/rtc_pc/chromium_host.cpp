// Our peer connection against a browser, signalled over standard input and output in JSON
// lines. Without arguments it answers: an offer {"sdp": "..."} comes in, {"answer": "..."}
// goes out once gathering is complete. With "offer" it offers H.264 and Opus tracks (fed by
// RTP that arrives on the two UDP ports it prints as "media video=<port> audio=<port>") and a
// data channel "relay", writes {"offer": "..."} and takes {"sdp": "..."} as the answer. Then
// one line per event: "state=<name>", "channel=<label>", "message=<text>",
// "track=<kind> pt=<n> mime=<type>", "rtp=<kind> <count>" at every 50 packets of a track.
// Messages on channels the browser opened are echoed with "echo " in front. Candidates:
// loopback only; with "tcp" ICE-TCP alone on a shared TCP port, with "udpmux" on a shared
// UDP port, with "ip=<address>" on that address instead of loopback. With "many" (on a shared UDP
// port) every line {"id": n, "sdp": "..."} is an offer for a connection of its own, answered {"id":
// n, "answer": "..."}; its events read "pc=<n> state=<name>" and "pc=<n> message=<text>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "relay/pkg/rtc/pc/peer_connection.h"

namespace {

std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

// The relay's codec table.
vidaro::rtc::MediaEngine Engine() {
  using namespace vidaro::rtc;
  MediaEngine m;
  const std::vector<RtcpFeedback> fb = {
      {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  const std::string h264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  (void)m.RegisterCodec({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 101, {}},
                        MediaKind::kAudio);
  (void)m.RegisterCodec({"audio/PCMU", 8000, 0, "", 0, {}}, MediaKind::kAudio);
  (void)m.RegisterCodec({"audio/PCMA", 8000, 0, "", 8, {}}, MediaKind::kAudio);
  (void)m.RegisterCodec({"video/H264", 90000, 0, h264 + "42001f", 96, fb}, MediaKind::kVideo);
  (void)m.RegisterCodec({"video/H264", 90000, 0, h264 + "42e01f", 97, fb}, MediaKind::kVideo);
  (void)m.RegisterCodec({"video/H264", 90000, 0, h264 + "640032", 98, fb}, MediaKind::kVideo);
  (void)m.RegisterCodec({"video/H265", 90000, 0, "", 100, fb}, MediaKind::kVideo);
  m.RegisterDefaultInterceptors();
  return m;
}

// A UDP socket on 127.0.0.1 whose RTP packets go to `track`, on a thread of its own.
uint16_t Feed(std::shared_ptr<vidaro::rtc::StaticRtpTrack> track) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([fd, track] {
    uint8_t buf[1500];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      const uint8_t pt = buf[1] & 0x7f;
      if (n < 12 || (pt >= 72 && pt <= 76)) continue;  // RTCP
      (void)track->WriteRtp({buf, static_cast<size_t>(n)});
    }
  }).detach();
  return ntohs(a.sin_port);
}

}  // namespace

int RtcPcHostMain(int argc, char** argv) {
  using namespace vidaro::rtc;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto has = [&](const char* a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  const bool offering = has("offer");
  SettingEngine s;
  s.SetSkipHelloVerify(true);
  s.SetIncludeLoopbackCandidate(true);
  std::string ip = "127.0.0.1";
  for (const auto& a : args) {
    if (a.starts_with("ip=")) ip = a.substr(3);  // the only address to gather on
  }
  s.SetIpFilter({ip});
  s.SetNetworkTypes({has("tcp") ? "tcp4" : "udp4"});
  if (has("tcp")) {
    auto mux = TcpMux::Listen("127.0.0.1", 0);
    if (!mux.ok()) return 1;
    s.SetIceTcpMux(*mux);
  }
  if (has("udpmux")) {
    GatherFilters f;
    f.loopback = true;
    f.ips = std::vector<std::string>{"127.0.0.1"};
    auto mux = UdpMux::Listen("127.0.0.1", 0, f);
    if (!mux.ok()) return 1;
    s.SetIceUdpMux(*mux);
  }
  auto api = Api::Create(Engine(), std::move(s));
  if (has("many")) {
    std::vector<std::shared_ptr<PeerConnection>> pcs;
    std::string line;
    while (std::getline(std::cin, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("sdp") || !j.contains("id")) continue;
      const std::string tag = "pc=" + std::to_string(j["id"].get<int>());
      auto made = api->NewPeerConnection({});
      if (!made.ok()) continue;
      auto pc = *made;
      pcs.push_back(pc);
      pc->OnConnectionStateChange(
          [tag](PeerConnectionState st) { Say(tag + " state=" + PeerConnectionStateName(st)); });
      pc->OnDataChannel([tag](std::shared_ptr<DataChannel> ch) {
        std::weak_ptr<DataChannel> w = ch;
        ch->OnMessage([tag, w](std::span<const uint8_t> d, bool) {
          std::string text(d.begin(), d.end());
          Say(tag + " message=" + text);
          if (auto c = w.lock()) (void)c->SendText("echo " + text);
        });
      });
      if (!pc->SetRemoteDescription({SdpType::kOffer, j["sdp"].get<std::string>()}).ok()) continue;
      auto answer = pc->CreateAnswer();
      if (!answer.ok() || !pc->SetLocalDescription(*answer).ok()) continue;
      const int id = j["id"].get<int>();
      pc->OnGatheringComplete([pc, id] {
        auto d = pc->LocalDescription();
        Say(nlohmann::json{{"id", id}, {"answer", d ? d->sdp : ""}}.dump());
      });
    }
    for (auto& pc : pcs) (void)pc->Close();
    return 0;
  }
  Configuration cfg;
  cfg.sdp_semantics = *SdpSemanticsFromName("UnifiedPlanWithFallback");
  auto made = api->NewPeerConnection(cfg);
  if (!made.ok()) {
    Say("error=" + made.error().text());
    return 1;
  }
  auto pc = *made;
  pc->OnConnectionStateChange(
      [](PeerConnectionState st) { Say(std::string("state=") + PeerConnectionStateName(st)); });
  pc->OnIceConnectionStateChange(
      [](TransportState st) { Say(std::string("ice=") + TransportStateName(st)); });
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
    Say("track=" + kind + " pt=" + std::to_string(t->PayloadType()) +
        " mime=" + t->Codec().mime_type);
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

  if (offering) {
    auto video = std::make_shared<StaticRtpTrack>(
        CodecParameters{
            "video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", 0, {}},
        "vidaro-video", "vidaro", MediaKind::kVideo);
    auto audio =
        std::make_shared<StaticRtpTrack>(CodecParameters{"audio/opus", 48000, 2, "", 0, {}},
                                         "vidaro-audio", "vidaro", MediaKind::kAudio);
    (void)pc->AddTransceiverFromTrack(video);
    (void)pc->AddTransceiverFromTrack(audio);
    auto ch = pc->CreateDataChannel("relay");
    if (!ch.ok()) return 1;
    std::weak_ptr<DataChannel> w = *ch;
    (*ch)->OnOpen([w] {
      if (auto c = w.lock()) (void)c->SendText("hello from vidaro");
    });
    (*ch)->OnMessage([](std::span<const uint8_t> d, bool) {
      Say("message=" + std::string(d.begin(), d.end()));
    });
    Say("media video=" + std::to_string(Feed(video)) + " audio=" + std::to_string(Feed(audio)));
    auto offer = pc->CreateOffer();
    if (!offer.ok() || !pc->SetLocalDescription(*offer).ok()) {
      Say("error=offer");
      return 1;
    }
    pc->OnGatheringComplete([pc] {
      auto d = pc->LocalDescription();
      Say(nlohmann::json{{"offer", d ? d->sdp : ""}}.dump());
    });
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("sdp") || !j["sdp"].is_string()) continue;
    if (offering) {
      auto st = pc->SetRemoteDescription({SdpType::kAnswer, j["sdp"].get<std::string>()});
      Say(st.ok() ? "answered" : "error=" + st.error().text());
      continue;
    }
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
