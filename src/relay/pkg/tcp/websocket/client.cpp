// The RTSP-over-WebSocket client: the upgrade, then one binary frame per write.
#include "relay/pkg/tcp/websocket/client.h"

#include <algorithm>
#include <vector>

#include "relay/core/net.h"
#include "relay/pkg/tcp/do.h"
#include "relay/pkg/tcp/websocket/websocket.h"

namespace vidaro::tcp::websocket {

namespace asio = boost::asio;

namespace {

std::chrono::milliseconds Left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// The connection after the upgrade: payload bytes of binary frames in, one masked binary frame
// per write out.
class ClientStream : public Stream {
 public:
  explicit ClientStream(std::shared_ptr<core::NetStream> conn) : conn_(std::move(conn)) {}

  asio::awaitable<Result<size_t>> ReadSome(core::MutableBytes buf,
                                           Clock::time_point deadline) override {
    for (;;) {
      if (in_.empty()) {
        auto n = co_await conn_->ReadSome(raw_, Left(deadline));
        if (!n) co_return n.error();
        in_ = core::Bytes(raw_.data(), *n);
      }
      auto n = frames_.Read(in_, buf);
      if (!n) {
        Close();  // a stream out of step is closed at once, whatever the caller does next
        co_return n.error();
      }
      if (*n > 0) co_return *n;
      // A header alone, or an empty frame: read on.
    }
  }

  asio::awaitable<Status> WriteAll(core::Bytes data, Clock::time_point deadline) override {
    auto frame = EncodeFrame(data);
    if (!frame) co_return frame.error();
    co_return co_await conn_->WriteAll(*frame, Left(deadline));
  }

  void Close() override { (void)conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  std::shared_ptr<core::NetStream> conn_;
  std::vector<uint8_t> raw_ = std::vector<uint8_t>(65536);
  core::Bytes in_;  // read and not yet taken apart
  FrameReader frames_;
};

}  // namespace

asio::awaitable<Result<StreamPtr>> Dial(std::string address) {
  KeyAccept ka = GetKeyAccept();
  auto req = UpgradeRequest(address, ka.key);
  if (!req) co_return req.error();
  auto slot = WithConn(*req);
  auto res = co_await Do(std::move(*req));
  if (!res) co_return res.error();
  if (Status s = CheckUpgrade(*res, ka.accept); !s.ok()) {
    if (slot->conn) (void)slot->conn->Close();
    co_return s.error();
  }
  if (!slot->conn) co_return Error("websocket: the exchange kept no connection");
  co_return StreamPtr(std::make_shared<ClientStream>(slot->conn));
}

}  // namespace vidaro::tcp::websocket
