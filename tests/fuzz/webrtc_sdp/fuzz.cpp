// Remote descriptions as the offer and answer paths read them: medias from the relay's side,
// the audio fix-up of an answer against an offer, candidate lines put into an answer.
#include <string>

#include "fuzz_input.h"
#include "relay/pkg/webrtc/medias.h"

using namespace vidaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint16_t split = in.U16();
  auto rest = in.Rest();
  const std::string all(reinterpret_cast<const char*>(rest.data()), rest.size());
  const std::string offer = all.substr(0, split % (all.size() + 1));
  const std::string answer = all.substr(offer.size());
  if (auto sd = core::ParseSDP(offer); sd.ok()) {
    auto medias = webrtc::UnmarshalMedias(sd->medias);
    fuzz::Check(medias.size() <= 2 * sd->medias.size(), "at most two medias per section");
    const size_t before = medias.size();
    webrtc::WithResampling(medias);
    auto once = medias;
    std::vector<size_t> counts;
    for (const auto& m : medias) counts.push_back(m->Codecs.size());
    webrtc::WithResampling(medias);
    for (size_t i = 0; i < medias.size(); ++i) {
      fuzz::Check(medias[i]->Codecs.size() == counts[i], "resampling adds its variants once");
    }
    fuzz::Check(medias.size() == before, "resampling adds no media");
  }
  const std::string fixed = webrtc::FakeFormatsInAnswer(offer, answer);
  (void)core::ParseSDP(fixed);
  (void)webrtc::AppendCandidateLines(answer, {"candidate:1 1 udp 1 127.0.0.1 9 typ host"});
  return 0;
}
