// Data channels: one SCTP association over DTLS, with channels opened by either side.
#ifndef VIDARO_PKG_RTC_SCTP_SCTP_H_
#define VIDARO_PKG_RTC_SCTP_SCTP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "relay/pkg/rtc/dtls/dtls.h"

namespace vidaro::rtc {

struct ChannelOptions {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;     // partial reliability by count
  std::optional<uint16_t> max_packet_life_ms;  // or by time; not both
  uint16_t priority = 256;
  std::string protocol;
};

struct DataChannelInfo {
  uint16_t stream = 0;
  std::string label;
  std::string protocol;
  bool ordered = true;
};

// One SCTP association over DTLS (usrsctp, AF_CONN) carrying data channels opened with
// DCEP by either side. usrsctp runs without threads of its own: SCTP packets come in through
// Feed, go out through the send callback, and its timers run in HandleTimers. Callbacks run
// after usrsctp has returned, never under its locks. One strand per association.
class SctpAssociation {
 public:
  struct Config {
    bool dtls_client = false;  // picks even (client) or odd stream ids for our channels
    uint16_t local_port = 5000;
    uint16_t remote_port = 5000;
    size_t max_message = 256 * 1024;
  };
  struct Callbacks {
    SendDatagram send;  // SCTP packets, to be written as DTLS application data
    std::function<void()> on_connected;
    std::function<void(const DataChannelInfo&)> on_channel;  // the peer opened it
    std::function<void(uint16_t stream)> on_channel_open;    // the peer acknowledged ours
    std::function<void(uint16_t stream, std::span<const uint8_t> data, bool binary)> on_message;
    std::function<void(uint16_t stream)> on_channel_closed;
    std::function<void(const tiltara::Error&)> on_failed;
    // Timers of another thread left packets to send: call Flush on this association's strand.
    std::function<void()> on_pending;
  };

  static tiltara::Result<std::unique_ptr<SctpAssociation>> Create(Config config,
                                                                  Callbacks callbacks);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Both sides connect; SCTP settles the crossing INITs.
  tiltara::Status Start();
  // An SCTP packet that came as DTLS application data.
  void Feed(std::span<const uint8_t> packet);
  // Channels opened before the association is up are announced once it is.
  tiltara::Result<uint16_t> OpenChannel(const std::string& label, const ChannelOptions& options);
  tiltara::Status SendMessage(uint16_t stream, std::span<const uint8_t> data, bool binary);
  // Resets the stream; the channel is gone once the peer has reset its side too.
  void CloseChannel(uint16_t stream);
  // Aborts the association (the peer learns at once); no callback follows. Destroying it
  // without Close sends nothing.
  void Close();
  // Sends queued packets and delivers what has arrived.
  void Flush();
  bool connected() const;

  // usrsctp's timers for every association of the process: call every TimerInterval.
  static void HandleTimers(SteadyTime now);
  static constexpr std::chrono::milliseconds kTimerInterval{10};

  struct Impl;

 private:
  explicit SctpAssociation(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_SCTP_SCTP_H_
