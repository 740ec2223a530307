// Candidate lines and the candidate-init record: what reads writes back to the same text.
#include <string>

#include "fuzz_input.h"
#include "relay/pkg/rtc/candidate.h"

using namespace vidaro::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto c = ParseCandidate(in)) {
    const std::string line = c->Line();
    auto again = ParseCandidate(line);
    fuzz::Check(again.has_value(), "written line does not read");
    fuzz::Check(*again == *c, "line reads differently");
    fuzz::Check(again->Line() == line, "line writes differently");
    (void)c->Endpoint();
  }
  if (auto init = ParseCandidateInit(in)) {
    const std::string json = CandidateInitJson(*init);
    auto again = ParseCandidateInit(json);
    // Written with every member, a record read near the limit may pass it: then it is refused.
    if (json.size() > kMaxCandidateInit) {
      fuzz::Check(!again, "record over the limit reads");
      return 0;
    }
    fuzz::Check(again && again->candidate == init->candidate && again->sdp_mid == init->sdp_mid &&
                    again->sdp_mline_index == init->sdp_mline_index &&
                    again->username_fragment == init->username_fragment,
                "record reads differently");
  }
  return 0;
}
