// What every RTSP connection shares, before any socket: states, modes, events, time-outs.
#ifndef VIDARO_PKG_RTSP_STATE_H_
#define VIDARO_PKG_RTSP_STATE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/io.h"

// What every RTSP connection shares, before any socket: states, modes, events, time-outs.
namespace vidaro::rtsp {

enum class State : uint8_t {
  kNone = 0,   // new server connection; any connection after Stop
  kConn = 1,   // client dialled
  kSetup = 2,  // at least one track set up
  kPlay = 3,
};
// "NONE", "CONN", "SETUP", "PLAY", else the decimal number.
std::string StateString(uint8_t state);
inline std::string StateString(State s) { return StateString(static_cast<uint8_t>(s)); }

using Mode = core::Mode;

// Text events of a connection.
inline constexpr const char* kEventWrongInput = "RTSP wrong input";
inline constexpr const char* kEventReconnect = "RTSP reconnect";
inline constexpr const char* kEventDescribe = "DESCRIBE";
inline constexpr const char* kEventAnnounce = "ANNOUNCE";

// Interleaved channels: track n uses 2n (RTP) and 2n+1 (RTCP).
inline constexpr uint8_t RtpChannel(size_t track) { return static_cast<uint8_t>(2 * track); }
inline constexpr bool IsRtcpChannel(uint8_t channel) { return (channel & 1) != 0; }

// The read loop's time-outs for a mode. keepalive 0: no OPTIONS keep-alive.
struct HandleTimeouts {
  std::chrono::seconds read{0};
  std::chrono::seconds keepalive{0};
};
// timeout_s: the connection's Timeout (0 = the mode's default); keepalive_s: the session
// time-out the server announced (client); has_receivers: the client pulls tracks.
// "wrong RTSP conn mode: %d" for modes without a read loop.
Result<HandleTimeouts> TimeoutsFor(uint8_t mode, int timeout_s, int keepalive_s,
                                   bool has_receivers);

// The common header of an RTCP packet.
struct RtcpHeader {
  bool padding = false;
  uint8_t count = 0;
  uint8_t type = 0;
  uint16_t length = 0;  // in 32-bit words minus one
};
struct RtcpPacket {
  RtcpHeader header;
  std::vector<uint8_t> body;  // after the 4-byte header, padding included
};
// The event of one RTCP frame read by the read loop.
struct RTCP {
  uint8_t Channel = 0;
  RtcpHeader Header;
  std::vector<RtcpPacket> Packets;
};

// The packets of a compound RTCP frame; fails on anything short or inconsistent.
Result<std::vector<RtcpPacket>> ParseRTCP(core::Bytes frame);
// The read loop's rule: frames shorter than 4 bytes, of another version or that do not parse
// give nothing (they are skipped); otherwise the event to fire.
std::optional<RTCP> ReadRTCP(uint8_t channel, core::Bytes frame);

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_STATE_H_
