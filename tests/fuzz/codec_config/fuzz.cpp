// avcC and hvcC records and fmtp lines; records we write read back the same.
#include <string_view>

#include "fuzz_input.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h265/h265.h"

using namespace vidaro;

// Reads the same bytes first as avcC and hvcC records, then as fmtp text, and last cuts them into
// parameter sets for an encode and decode round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  h264::ConfigToCodec(in);
  h265::ConfigToCodec(in);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  h264::GetParameterSet(text);
  h265::GetParameterSet(text);
  fuzz::Check(h264::GetProfileLevelID(text).size() == 6, "six digits");

  fuzz::Input f(data, size);
  // A length byte precedes a and b, and c takes the remainder: 02 AA BB 01 CC DD gives AA BB, CC
  // and DD. A length past the end is cut short.
  auto a = f.Take(f.Byte()), b = f.Take(f.Byte()), c = f.Rest();
  const auto avcc_record = h264::EncodeConfig(a, b);
  // An empty record means nothing was encoded, so there is nothing to compare.
  if (!avcc_record.empty()) {
    auto got = h264::DecodeConfig(avcc_record);
    fuzz::Check(got && std::equal(got->sps.begin(), got->sps.end(), a.begin(), a.end()) &&
                    std::equal(got->pps.begin(), got->pps.end(), b.begin(), b.end()),
                "avcC reads back");
  }
  const auto hvcc_record = h265::EncodeConfig(a, b, c);
  if (!hvcc_record.empty()) {
    auto got = h265::DecodeConfig(hvcc_record);
    fuzz::Check(got && std::equal(got->sets.vps.begin(), got->sets.vps.end(), a.begin(), a.end()) &&
                    std::equal(got->sets.pps.begin(), got->sets.pps.end(), c.begin(), c.end()),
                "hvcC reads back");
  }
  return 0;
}
