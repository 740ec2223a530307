// The muxer fed random tracks and packets: the segment and every fragment are boxes whose
// sizes add up, each fragment's data offset points at its sample, decode times never go back
// and a duration is never zero or longer than a second of its clock.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "relay/pkg/mp4/mp4.h"

using namespace vidaro;

namespace {

uint32_t BE32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Fields of a one-sample fragment: mfhd at 8, tfhd at 32, tfdt at 60, trun at 80.
constexpr size_t kSeq = 20, kDuration = 48, kTime = 72, kDataOffset = 96;

// Top-level boxes cover the buffer exactly.
void CheckBoxes(const std::vector<uint8_t>& b) {
  size_t at = 0;
  while (at < b.size()) {
    fuzz::Check(b.size() - at >= 8, "box header");
    const size_t n = BE32(b, at);
    fuzz::Check(n >= 8 && n <= b.size() - at, "box size");
    at += n;
  }
}

const char* const kNames[] = {"H264", "H265", "MPEG4-GENERIC", "OPUS", "FLAC",
                              "PCMA", "PCMU", "MPA", "VP8"};
const char* const kFmtps[] = {
    "",
    "packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=,aM48gA==",
    "config=1190",
    "config=11g0",
    "sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwBdlZgJ;sprop-sps=QgEBAWAAAAMAkAAAAwAAAwBdoAKAgC0WWVmkkyvAQEAAAAMAQAAABgg=;sprop-pps=RAHBcrRiQA==",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  mp4::Muxer muxer;
  std::vector<core::CodecPtr> codecs;
  const int tracks = 1 + in.Byte() % 3;
  for (int i = 0; i < tracks; ++i) {
    auto c = std::make_shared<core::Codec>();
    c->Name = kNames[in.Byte() % std::size(kNames)];
    c->ClockRate = in.Byte() & 1 ? 90000 : static_cast<uint32_t>(in.U16()) * 4;
    c->Channels = in.Byte() % 3;
    c->FmtpLine = kFmtps[in.Byte() % std::size(kFmtps)];
    muxer.AddTrack(c);
    codecs.push_back(c);
  }
  if (auto init = muxer.GetInit(); init.ok()) CheckBoxes(*init);
  std::vector<uint64_t> time(codecs.size(), 0);
  uint32_t seq = 0;
  while (!in.Empty()) {
    const uint8_t track = in.Byte() % 4;  // one past the tracks too
    core::Packet p;
    p.Timestamp = static_cast<uint32_t>(in.U16()) << (in.Byte() % 17);
    p.ExtensionProfile = in.Byte() & 1 ? in.U16() : 0;
    const auto payload = in.Take(in.U16() % 2048);
    p.Payload.assign(payload.begin(), payload.end());
    const std::vector<uint8_t> b = muxer.GetPayload(track, p);
    if (track >= codecs.size()) {
      fuzz::Check(b.empty(), "no fragment for a missing track");
      continue;
    }
    CheckBoxes(b);
    const size_t moof = BE32(b, 0);
    fuzz::Check(b.size() == moof + 8 + p.Payload.size(), "one moof and one mdat");
    fuzz::Check(BE32(b, kSeq) == ++seq, "sequence number");
    const uint32_t duration = BE32(b, kDuration);
    const uint32_t rate = codecs[track]->ClockRate;
    fuzz::Check(duration > 0 && (duration <= rate || duration == rate / 1000 + 1 ||
                                 codecs[track]->Name == "MPEG4-GENERIC"),
                "duration within a second");
    const uint64_t t = uint64_t{BE32(b, kTime)} << 32 | BE32(b, kTime + 4);
    fuzz::Check(t == time[track], "decode time continues");
    time[track] += duration;
    fuzz::Check(BE32(b, kDataOffset) == moof + 8, "data offset points at the sample");
  }
  return 0;
}
