// RTP packets with header extensions: what reads is written and reads back the same.
#include <algorithm>

#include "fuzz_input.h"
#include "relay/pkg/rtc/rtp/rtp.h"

// Reads the input, writes the result and reads that again, then compares the two readings field by
// field instead of comparing bytes, so the written packet may come out shorter than the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vidaro::rtc;
  auto p = rtp::Parse({data, size});
  if (!p.ok()) return 0;
  const auto& h = p->header;
  if (h.extension && !h.extensions.empty()) {
    for (const auto& x : h.extensions) {
      // Asks only that some element is found, so a repeated id passes whichever one is returned.
      fuzz::Check(h.FindExtension(x.id) != nullptr, "every element can be found");
    }
  }
  auto wire = rtp::Marshal(h, p->payload, p->padding_size);
  fuzz::Check(wire.ok(), "a packet read can be written");
  fuzz::Check(wire->size() <= size, "writing never grows a packet");
  auto back = rtp::Parse(*wire);
  fuzz::Check(back.ok(), "a written packet reads back");
  const auto& g = back->header;
  // std::equal is given both ends of both payloads, so a difference in length fails instead of
  // reading past the shorter one.
  fuzz::Check(g.sequence == h.sequence && g.timestamp == h.timestamp && g.ssrc == h.ssrc &&
                  g.marker == h.marker && g.payload_type == h.payload_type && g.csrc == h.csrc &&
                  g.extensions == h.extensions && g.extension_payload == h.extension_payload &&
                  back->padding_size == p->padding_size &&
                  std::equal(back->payload.begin(), back->payload.end(), p->payload.begin(),
                             p->payload.end()),
              "fields survive the round trip");
  return 0;
}
