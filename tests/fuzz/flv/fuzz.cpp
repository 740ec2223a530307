// The FLV reader's steps over a whole stream held in memory: header, then tags as the
// producer reads them (configurations, metadata and frames).
#include "fuzz_input.h"
#include "relay/pkg/flv/flv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vidaro::flv;
  std::span<const uint8_t> in(data, size);
  auto offset = ParseHeader(in);
  if (!offset.ok() || *offset > in.size()) return 0;
  for (in = in.subspan(*offset); in.size() >= kTagHeaderSize;) {
    const TagHeader tag = ParseTagHeader(in.first(kTagHeaderSize));
    in = in.subspan(kTagHeaderSize);
    if (tag.size > in.size()) break;
    auto body = in.first(tag.size);
    in = in.subspan(tag.size);
    (void)VideoConfig(body);
    (void)AudioConfig(body);
    MetaHints hints;
    (void)ReadMetadata(body, hints);
    if (auto p = TagPacket(tag, body, 90000)) {
      fuzz::Check(p->Payload.size() < body.size(), "a frame is cut from its tag");
    }
  }
  return 0;
}
