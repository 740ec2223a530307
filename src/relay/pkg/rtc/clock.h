// The clock of the WebRTC stack's timers and deadlines.
#ifndef VIDARO_PKG_RTC_CLOCK_H_
#define VIDARO_PKG_RTC_CLOCK_H_

#include <chrono>

namespace vidaro::rtc {

// The clock of the stack's timers and deadlines.
using Clock = std::chrono::steady_clock;
// The wake-up time of something with nothing to wait for.
inline constexpr Clock::time_point kNever = Clock::time_point::max();

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_CLOCK_H_
