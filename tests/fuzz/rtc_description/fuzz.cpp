// A remote description as a peer connection reads it, then the answer we would write to it:
// what is accepted stays within the bounds, and our own answer reads back with the same
// sections and codecs.
#include <string_view>

#include "fuzz_input.h"
#include "relay/pkg/rtc/pc/description.h"

using namespace vidaro::rtc;

namespace {

// Builds the engine on the first call and returns the same const one for later inputs. It holds
// two codecs of each kind, so a description can share some of them or none.
const MediaEngine& Engine() {
  static const MediaEngine engine = [] {
    MediaEngine m;
    const std::vector<RtcpFeedback> fb = {{"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
    (void)m.RegisterCodec({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 101, {}},
                          MediaKind::kAudio);
    (void)m.RegisterCodec({"audio/PCMA", 8000, 0, "", 8, {}}, MediaKind::kAudio);
    (void)m.RegisterCodec(
        {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", 97, fb},
        MediaKind::kVideo);
    (void)m.RegisterCodec({"video/H265", 90000, 0, "", 100, fb}, MediaKind::kVideo);
    return m;
  }();
  return engine;
}

}  // namespace

// Text that does not read ends the run at once. Otherwise each section read gets one answer
// section at the same index, and that order is what lets the loop at the end compare the written
// answer with its second reading.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = ReadDescription(text);
  if (!d.ok()) return 0;
  fuzz::Check(size <= kMaxSdpSize, "size bound");
  fuzz::Check(!d->medias.empty() && d->medias.size() <= kMaxSdpMedias, "media bound");
  fuzz::Check(d->candidates.size() <= kMaxSdpCandidates, "candidate bound");
  fuzz::Check(!d->ice_ufrag.empty() && !d->ice_pwd.empty() && !d->fingerprint.empty(), "transport");
  NameSections(*d);  // as an offer is named before it is answered
  LocalSdp answer;
  answer.ice_ufrag = "ufrag";
  answer.ice_pwd = "0123456789abcdefghijklmn";
  answer.fingerprint = "sha-256 00:11";
  answer.setup = "active";
  answer.cname = "c";
  for (const auto& m : d->medias) {
    fuzz::Check(m.codecs.size() <= kMaxSdpCodecs && m.ssrcs.size() <= kMaxSdpSsrcs,
                "section bounds");
    LocalMedia lm;
    lm.kind = m.kind;
    lm.mid = m.mid;
    lm.rejected = m.rejected;
    lm.direction = Reverse(m.direction);
    // Filled in for each section, because a section not yet rejected here can still become so
    // below, once its codecs are known.
    lm.rejected_formats = m.formats;
    if (auto kind = MediaKindFromName(m.kind)) {
      lm.codecs = NegotiateCodecs(Engine().Codecs(*kind), m.codecs);
      for (const auto& c : lm.codecs)
        fuzz::Check(Engine().Find(*kind, c).has_value(), "only our codecs");
      // With no codec in common the section is refused but stays in the list: a single video
      // section offering only VP8 still gives one answer section.
      if (lm.codecs.empty()) lm.rejected = true;
    } else if (m.kind != "application") {
      // An "application" section skips this and keeps the rejected flag it was read with.
      lm.rejected = true;
    }
    answer.medias.push_back(std::move(lm));
  }
  const std::string written = WriteDescription(answer);
  auto back = ReadDescription(written);
  bool live = false;
  for (const auto& m : answer.medias) live = live || !m.rejected;
  // An answer whose sections are all refused need not read back, so the result in back is looked
  // at only past this point.
  if (!live) return 0;
  fuzz::Check(back.ok(), "our answer reads back");
  fuzz::Check(back->medias.size() == answer.medias.size(), "same sections");
  for (size_t i = 0; i < answer.medias.size(); ++i) {
    if (answer.medias[i].rejected) continue;
    fuzz::Check(back->medias[i].codecs.size() == answer.medias[i].codecs.size(), "same codecs");
  }
  return 0;
}
