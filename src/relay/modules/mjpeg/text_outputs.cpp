// The text outputs of the MJPEG module: terminal pictures ("api/stream.ascii") and
// YUV4MPEG2 ("api/stream.y4m").
#include "relay/modules/mjpeg/text_outputs.h"

#include <utility>
#include <vector>

#include "relay/core/http.h"
#include "relay/core/net.h"
#include "relay/core/output.h"
#include "relay/modules/app/app.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/ascii/ascii.h"
#include "relay/pkg/mjpeg/consumer.h"
#include "relay/pkg/y4m/stream.h"

namespace vidaro::mjpeg {
namespace {

// Collects what the text writer makes, for the connection's writer to send.
class Collect : public core::Writer {
 public:
  core::IoResult Write(core::Bytes b) override {
    buf.insert(buf.end(), b.begin(), b.end());
    return {b.size(), {}};
  }
  std::vector<uint8_t> buf;
};

// Each picture of the consumer becomes one chunk of terminal text; a picture that does not
// decode ends the output, as a failed write does.
class Ascii : public core::Output {
 public:
  Ascii(std::shared_ptr<Consumer> pictures, const core::Request& r)
      : pictures_(std::move(pictures)),
        text_(sink_, r.QueryValue("color"), r.QueryValue("back"), r.QueryValue("text")) {}

  void SetReady(std::function<void()> ready) override { pictures_->SetReady(std::move(ready)); }

  bool Take(std::vector<core::Chunk>& out) override {
    if (failed_) return false;
    std::vector<core::Chunk> in;
    const bool open = pictures_->Take(in);
    for (const auto& c : in) {
      if (!c.payload) continue;
      if (!text_.Write(c.payload->Payload).status) {
        failed_ = true;
        break;
      }
    }
    if (!sink_.buf.empty()) {  // the clear-screen sequence comes before the first picture
      auto p = std::make_shared<core::Packet>();
      p->Payload = std::move(sink_.buf);
      sink_.buf.clear();
      core::Chunk c;
      c.payload = std::move(p);
      out.push_back(std::move(c));
    }
    return open && !failed_;
  }

 private:
  std::shared_ptr<Consumer> pictures_;
  Collect sink_;  // before text_, which writes to it when made
  ascii::Writer text_;
  bool failed_ = false;
};

}  // namespace

boost::asio::awaitable<void> ApiStreamY4M(core::Request r, core::ResponseWriter& w) {
  auto stream = streams::Get(r.QueryValue("src"));
  if (!stream) co_return core::HttpError(w, "stream not found", 404);
  auto cons = std::make_shared<y4m::Consumer>();
  cons->WithRequest(r);
  if (r.method == "HEAD") co_return (void)co_await w.Stream(cons);  // no source is dialled
  Status st = co_await stream->AddConsumerAsync(cons, w);
  if (!st) {
    app::GetLogger("mjpeg").Error().Err(st).Caller().Msg("");
    co_return;
  }
  (void)co_await w.Stream(cons);
  co_await core::OffIo([&] { stream->RemoveConsumer(cons); });
}

std::shared_ptr<core::Output> AsciiOutput(std::shared_ptr<Consumer> pictures,
                                          const core::Request& r) {
  return std::make_shared<Ascii>(std::move(pictures), r);
}

}  // namespace vidaro::mjpeg
