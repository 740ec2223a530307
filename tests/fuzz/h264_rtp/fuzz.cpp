// H.264 depacketiser over a packet sequence: no frame longer than its bound; and a frame made
// from the input, packetised and depacketised again, comes back whole.
#include "fuzz_input.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/rtp.h"
#include "rtp_feed.h"

using namespace vidaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Input in(data, size);
  if (in.Byte() & 1) {
    size_t max_payload = 0, frames = 0;
    core::Codec codec;
    codec.FmtpLine = "packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=,aM48gA==";
    auto depay = h264::RTPDepay(codec, [&](const core::PacketPtr& p) {
      ++frames;
      fuzz::Check(p->Version == 0, "whole frame");
      // A STAP-A's AVCC form is at most twice its payload.
      fuzz::Check(p->Payload.size() <= h264::kMaxFrameBuffer + 64 +
                                           std::max(h264::kMaxFragmentedUnit, 2 * max_payload),
                  "frame within its bound");
    });
    fuzz::FeedPackets(in, depay, &max_payload);
    return 0;
  }
  const uint16_t limit = static_cast<uint16_t>(3 + in.U16() % 3000);
  const auto frame = fuzz::BuildFrame(
      in, [](uint8_t kind) { return std::vector<uint8_t>{kind & 1 ? uint8_t{0x65} : uint8_t{0x41}}; },
      1);
  if (frame.empty()) return 0;
  std::vector<std::vector<uint8_t>> got;
  auto depay = h264::RTPDepay({}, [&](const core::PacketPtr& p) { got.push_back(p->Payload); });
  auto pay = h264::RTPPay(static_cast<uint16_t>(limit + 12), depay);
  auto p = std::make_shared<core::Packet>();
  p->Version = 0;
  p->Payload = frame;
  pay(p);
  fuzz::Check(got.size() == 1 && got[0] == frame, "pay then depay gives the frame back");
  return 0;
}
