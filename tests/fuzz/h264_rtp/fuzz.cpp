// H.264 depacketiser over a packet sequence: no frame longer than its bound; and a frame made
// from the input, packetised and depacketised again, comes back whole.
#include "fuzz_input.h"
#include "relay/pkg/h264/rtp.h"
#include "rtp_feed.h"

using namespace vidaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Input in(data, size);
  core::Codec codec;
  codec.FmtpLine = "packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=,aM48gA==";
  auto make = [&](core::HandlerFunc next) { return h264::RTPDepay(codec, std::move(next)); };
  if (in.Byte() & 1) {
    fuzz::DepayWithinBound(in, make);
    return 0;
  }
  const uint16_t limit = static_cast<uint16_t>(3 + in.U16() % 3000);
  // Optionally an SPS and a PPS of any length first (a long SPS, or sets that do not fit one
  // STAP-A), then non-IDR and IDR slices: units the depacketiser passes as they are (no fmtp
  // sets in front of a frame that it did not start).
  codec.FmtpLine.clear();
  const uint8_t sets = in.Byte();
  std::vector<uint8_t> frame;
  auto add_set = [&](uint8_t header, size_t n) {
    std::vector<uint8_t> unit = {header};
    for (size_t j = 1; j < n; ++j) unit.push_back(static_cast<uint8_t>(j * 31 + header));
    for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<uint8_t>(unit.size() >> s));
    frame.insert(frame.end(), unit.begin(), unit.end());
  };
  if (sets & 1) add_set(0x67, 1 + in.U16() % 4000);
  if (sets & 2) add_set(0x68, 1 + in.U16() % 600);
  const auto slices = fuzz::BuildFrame(
      in, [](uint8_t kind) { return std::vector<uint8_t>{kind & 1 ? uint8_t{0x65} : uint8_t{0x41}}; },
      1);
  if (slices.empty()) return 0;
  frame.insert(frame.end(), slices.begin(), slices.end());
  fuzz::PayThenDepay(frame, limit, h264::RTPPay, make);
  return 0;
}
