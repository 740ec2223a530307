// The first-byte classifier on a run of datagrams (DTLS records among them): every datagram
// gets the kind of its first byte's range, when it is long enough for that kind.
#include "fuzz_input.h"
#include "relay/pkg/rtc/demux.h"
#include "relay/pkg/rtc/stun.h"

using namespace vidaro::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  while (!in.Empty()) {
    const size_t n = in.Byte() * 8u + in.Byte() % 8u;
    const auto d = in.Take(n);
    const PacketKind k = Classify(d);
    if (d.empty()) {
      fuzz::Check(k == PacketKind::kUnknown, "empty datagram classified");
      continue;
    }
    if (k == PacketKind::kDtls) fuzz::Check(d[0] >= 20 && d[0] <= 63, "dtls range");
    if (k == PacketKind::kRtp || k == PacketKind::kRtcp)
      fuzz::Check(d[0] >= 128 && d[0] <= 191, "rtp range");
    fuzz::Check((k == PacketKind::kStun) == (d[0] <= 3 && d.size() >= 20), "stun range");
    if (stun::Parse(d) && d[0] <= 3)
      fuzz::Check(stun::LooksLikeStun(d), "read but does not look like stun");
  }
  return 0;
}
