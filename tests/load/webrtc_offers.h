#ifndef TILTARA_TESTS_LOAD_WEBRTC_OFFERS_H_
#define TILTARA_TESTS_LOAD_WEBRTC_OFFERS_H_

// Offers of our own for a relay's WebRTC module on loopback, and an H.264 source for its
// consumers to attach to.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/core/connection.h"
#include "relay/pkg/webrtc/api.h"
#include "relay/pkg/webrtc/conn.h"

namespace vidaro::load {

// An H.264 source that sends nothing: enough for a WebRTC consumer to attach to.
class QuietH264 : public core::Connection, public core::Producer {
 public:
  QuietH264() {
    FormatName = "quiet264";
    auto media = std::make_shared<core::Media>();
    media->Kind = core::kKindVideo;
    media->Direction = core::kDirectionRecvonly;
    auto c = std::make_shared<core::Codec>();
    c->Name = "H264";
    c->ClockRate = 90000;
    c->PayloadType = core::kPayloadTypeRaw;
    media->Codecs.push_back(c);
    medias.push_back(media);
  }
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& m,
                                                   const core::CodecPtr& c) override {
    return Connection::GetTrack(m, c);
  }
  Status Start() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return {};
  }
  Status Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    return Connection::Stop();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

inline webrtc::Filters LoopbackFilters() {
  webrtc::Filters f;
  f.Loopback = true;
  f.IPs = std::vector<std::string>{"127.0.0.1"};
  f.Networks = std::vector<std::string>{"udp4", "tcp4"};
  return f;
}

// A complete offer of video (sent or received by us) and received audio. With `keep` the
// offering connection is handed back; without, it is closed at once, so its candidates lead
// nowhere.
inline std::string MakeOffer(const char* video_direction,
                             std::shared_ptr<webrtc::Conn>* keep = nullptr) {
  webrtc::Filters f = LoopbackFilters();
  auto api = webrtc::NewServerAPI("", "", &f);
  EXPECT_TRUE(api.ok());
  if (!api.ok()) return "";
  auto pc = (*api)->NewPeerConnection({});
  EXPECT_TRUE(pc.ok());
  if (!pc.ok()) return "";
  auto conn = webrtc::Conn::New(*pc);
  conn->Mode = static_cast<uint8_t>(core::Mode::kActiveProducer);
  auto v = std::make_shared<core::Media>();
  v->Kind = "video";
  v->Direction = video_direction;
  auto a = std::make_shared<core::Media>();
  a->Kind = "audio";
  a->Direction = "recvonly";
  auto o = conn->CreateCompleteOffer({v, a}, std::chrono::seconds(5));
  EXPECT_TRUE(o.ok());
  if (keep) {
    *keep = conn;
  } else {
    (void)conn->Close();
  }
  return o.ok() ? *o : "";
}

// The description without the lines that start with one of `prefixes`.
inline std::string WithoutLines(const std::string& sdp, const std::vector<std::string>& prefixes) {
  std::string out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string line = sdp.substr(at, end - at);
    bool drop = false;
    for (const auto& p : prefixes) drop |= line.rfind(p, 0) == 0;
    if (!drop) out += line;
    at = end;
  }
  return out;
}

// As a browser tab closed before its first candidate leaves it.
inline std::string NoCandidates(const std::string& sdp) {
  return WithoutLines(sdp, {"a=candidate", "a=end-of-candidates"});
}

// One WebSocket client of the relay's API that makes V1 offers.
struct WsSignalling {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};

  WsSignalling(uint16_t port, const std::string& path) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.read_message_max(16 * 1024 * 1024);
    ws.handshake("127.0.0.1", path);
  }
  // The answer's text, or the error text after "error: ".
  std::string Offer(const std::string& sdp) {
    ws.write(boost::asio::buffer(nlohmann::json{{"type", "webrtc/offer"}, {"value", sdp}}.dump()));
    for (;;) {  // trickled candidates of earlier offers may come first
      boost::beast::flat_buffer buf;
      boost::beast::error_code ec;
      ws.read(buf, ec);
      if (ec) return "error: " + ec.message();
      auto j = nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
      if (!j.is_object()) continue;
      const std::string type = j.value("type", "");
      if (type == "webrtc/answer") return j.value("value", "");
      if (type == "error") return "error: " + j.value("value", "");
    }
  }
  void Close() {
    boost::beast::error_code ec;
    ws.close(boost::beast::websocket::close_code::normal, ec);
  }
};

}  // namespace vidaro::load

#endif  // TILTARA_TESTS_LOAD_WEBRTC_OFFERS_H_
