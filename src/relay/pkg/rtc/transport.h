#ifndef VIDARO_PKG_RTC_TRANSPORT_H_
#define VIDARO_PKG_RTC_TRANSPORT_H_

// The packet transport that ICE offers the layers above it (DTLS, SRTP, SCTP): datagrams out
// on the selected pair, datagrams in that are not STUN, and the connection's state. Everything
// it calls back runs on the transport's strand, never under a lock of the stack; the layers
// above run their own work there too (Post, NewTimer), so one peer connection is one strand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/error.h"
#include "relay/pkg/rtc/candidate.h"

namespace vidaro::rtc {

enum class TransportState {
  kNew,
  kChecking,
  kConnected,
  kCompleted,
  kDisconnected,
  kFailed,
  kClosed
};
const char* TransportStateName(TransportState s);  // "new", "checking", ...

struct CandidatePair {
  Candidate local;
  Candidate remote;
};

// A one-shot timer on the transport's strand; Set replaces what was pending.
class StrandTimer {
 public:
  virtual ~StrandTimer() = default;
  virtual void Set(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void Cancel() = 0;
};

class PacketTransport {
 public:
  virtual ~PacketTransport() = default;
  // One datagram on the selected pair (framed on TCP, wrapped on TURN); an error before a
  // pair is selected or after close. Any thread.
  virtual tiltara::Status Send(std::span<const uint8_t> packet) = 0;
  // DTLS, RTP and RTCP datagrams from the remote (RFC 7983 classes other than STUN), on the
  // strand. The bytes live for the call only.
  virtual void OnReceive(std::function<void(std::span<const uint8_t>)> fn) = 0;
  virtual void OnStateChange(std::function<void(TransportState)> fn) = 0;
  virtual void OnSelectedPair(std::function<void(const CandidatePair&)> fn) = 0;
  // Runs fn on the strand.
  virtual void Post(std::function<void()> fn) = 0;
  virtual std::unique_ptr<StrandTimer> NewTimer() = 0;
  virtual void Close() = 0;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_TRANSPORT_H_
