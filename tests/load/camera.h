#ifndef TILTARA_TESTS_LOAD_CAMERA_H_
#define TILTARA_TESTS_LOAD_CAMERA_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <string>

#include "relay/core/connection.h"
#include "relay/core/node.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/mjpeg/mjpeg.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/ws/ws.h"

namespace vidaro::load {

// A camera of 25 JPEG pictures a second, 20 kB each.
class Camera : public core::Connection, public core::Producer {
 public:
  Camera() {
    FormatName = "load";
    auto media = std::make_shared<core::Media>();
    media->Kind = core::kKindVideo;
    media->Direction = core::kDirectionRecvonly;
    auto c = std::make_shared<core::Codec>();
    c->Name = "JPEG";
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
    while (!stopped_) {
      lock.unlock();
      auto p = std::make_shared<core::Packet>();
      p->Version = 0;
      p->Payload.assign(20000, 0xAB);
      p->Payload[0] = 0xFF, p->Payload[1] = 0xD8;
      for (const auto& r : GetReceivers()) r->WriteRTP(p);
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(40), [&] { return stopped_; });
    }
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

// The relay's API, WebSocket, stream and MJPEG modules on 127.0.0.1, with the stream "cam"
// from a Camera; returns the port, 0 when the stream cannot be made. Once per process.
// `more` registers further modules before the server starts.
inline uint16_t ServeCamera(const std::function<void(core::Registry&)>& more = {}) {
  auto& registry = *new core::Registry;  // the modules keep it for the process
  app::SetVersion("1.9.9");
  app::Init({});
  api::SetListen("127.0.0.1:0");
  api::Init(registry);
  ws::Init(registry);
  streams::Init(registry);
  mjpeg::Init(registry);
  registry.HandleScheme("load", [](const std::string&) -> Result<std::shared_ptr<core::Producer>> {
    return std::shared_ptr<core::Producer>(std::make_shared<Camera>());
  });
  if (more) more(registry);
  api::Serve(registry);
  if (!streams::New("cam", {"load:cam"})) return 0;
  const std::string addr = api::ListenAddr();
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

}  // namespace vidaro::load

#endif  // TILTARA_TESTS_LOAD_CAMERA_H_
