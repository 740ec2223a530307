// The RTP packet record: what reads is written back to the same bytes' meaning.
#include "fuzz_input.h"
#include "relay/core/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = vidaro::core::UnmarshalRTP({data, size});
  if (!p.ok()) return 0;
  auto again = vidaro::core::UnmarshalRTP(vidaro::core::MarshalRTP(*p));
  fuzz::Check(again.ok() && again->Payload == p->Payload &&
                  again->SequenceNumber == p->SequenceNumber && again->CSRC == p->CSRC &&
                  again->ExtensionPayload == p->ExtensionPayload,
              "marshalled packet reads back");
  return 0;
}
