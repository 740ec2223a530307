// RTSP request and response reading; what was read writes back to text that reads the same.
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/pkg/tcp/message.h"

namespace {

constexpr size_t kLimit = 4096;

template <class Parse>
void RoundTrip(std::string_view in, Parse parse) {
  auto first = parse(in);
  if (!first || !*first) return;
  if ((*first)->consumed > in.size()) std::abort();
  const std::string text = (*first)->message.String();
  auto again = parse(text);
  // Written with CRLF line ends, a message read near the limit may pass it: then it is refused.
  if (!again && text.size() > kLimit &&
      again.error().text().find("too large") != std::string::npos) {
    return;
  }
  if (!again || !*again || (*again)->consumed != text.size()) std::abort();
  if ((*again)->message.String() != text) std::abort();
  (void)(*first)->message.LogString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vidaro::tcp::MessageLimits small{kLimit, kLimit};
  RoundTrip(in, [&](std::string_view s) { return vidaro::tcp::ParseRequest(s, small); });
  RoundTrip(in, [&](std::string_view s) { return vidaro::tcp::ParseResponse(s, small); });
  return 0;
}
