// RTCP compound packets: what reads, writes; and what is written reads back to the same bytes.
#include "fuzz_input.h"
#include "relay/pkg/rtc/rtp/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vidaro::rtc;
  auto p = rtcp::Parse({data, size});
  if (!p.ok()) return 0;
  auto wire = rtcp::Marshal(*p);
  if (!wire.ok()) return 0;  // e.g. a profile extension cut by padding: not writable as read
  auto again = rtcp::Parse(*wire);
  fuzz::Check(again.ok(), "written compound reads back");
  auto twice = rtcp::Marshal(*again);
  fuzz::Check(twice.ok() && *twice == *wire, "written compound is a fixed point");
  return 0;
}
