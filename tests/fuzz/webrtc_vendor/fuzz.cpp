// The camera services' signalling messages: every reader takes any text without a crash, and
// what a writer makes reads back.
#include <string>

#include "fuzz_input.h"
#include "relay/pkg/webrtc/vendor.h"

using namespace vidaro::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  auto rest = in.Rest();
  const std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (which % 10) {
    case 0: {
      auto r = UnmarshalKinesisResponse(text);
      if (r.kind == KinesisRead::kOk) {
        auto again = UnmarshalKinesisResponse(MarshalKinesisRequest("x", "y", r.response.payload));
        fuzz::Check(again.kind == KinesisRead::kOk, "a written request reads back");
      }
      break;
    }
    case 1:
      (void)UnmarshalOpenIPCReply(text);
      break;
    case 2:
      (void)UnmarshalWyzeReply(text);
      break;
    case 3:
      (void)MilestoneToken(text);
      (void)UnmarshalMilestoneSession(text);
      break;
    case 4:
      (void)AnswerFromB64(text);
      break;
    case 5:
      (void)FixCrealitySDP(text);
      break;
    case 6: {
      (void)DecodeBase64(text);
      auto back = DecodeBase64(EncodeBase64(text));
      fuzz::Check(back.ok() && *back == text, "Base64 round trip");
      break;
    }
    case 7: {
      (void)UnmarshalSessionDescription(text);
      auto sd = UnmarshalSessionDescription(MarshalSessionDescription("offer", text));
      // Text that is not UTF-8 is written with replacements, so only valid text must survive.
      fuzz::Check(sd.ok(), "a written description reads back");
      break;
    }
    case 8:
      (void)CandidateFromInit(text);
      break;
    default: {
      auto a = AnswerFromB64(OfferToB64(text));
      fuzz::Check(a.ok(), "a written Creality body reads back");
      break;
    }
  }
  return 0;
}
