// STUN reading: what reads writes back to a message that reads the same; the quick username
// look agrees with the full read; the checks never read out of bounds.
#include <cstdlib>

#include "fuzz_input.h"
#include "relay/pkg/rtc/stun.h"

using namespace vidaro::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stun::Bytes in(data, size);
  const std::string_view peek = stun::PeekUsername(in);
  auto m = stun::Parse(in);
  if (!m) return 0;
  if (auto u = m->Text(stun::kUsername)) fuzz::Check(*u == peek, "peeked username differs");
  (void)m->CheckIntegrity(stun::KeyOf("key"));
  (void)m->CheckFingerprint();
  (void)m->Error();
  (void)m->XorAddress(stun::kXorMappedAddress);
  (void)m->PlainAddress(stun::kMappedAddress);
  stun::Builder b(m->method(), m->cls(), m->tx());
  size_t kept = 0;
  for (const auto& a : m->attributes()) {
    if (a.type != stun::kMessageIntegrity && a.type != stun::kFingerprint) {
      b.Add(a.type, a.value);
      ++kept;
    }
  }
  // A message already at the attribute limit has no room for the fingerprint we add.
  if (kept >= stun::kMaxAttributes) return 0;
  b.AddFingerprint();
  auto again = stun::Parse(b.bytes());
  fuzz::Check(again.has_value(), "written message does not read");
  fuzz::Check(again->method() == m->method() && again->cls() == m->cls() && again->tx() == m->tx(),
              "header changed");
  fuzz::Check(again->CheckFingerprint(), "own fingerprint wrong");
  return 0;
}
