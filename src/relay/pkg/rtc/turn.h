#ifndef VIDARO_PKG_RTC_TURN_H_
#define VIDARO_PKG_RTC_TURN_H_

// A TURN client for one allocation over UDP, as a state machine: allocate with long-term
// credentials, permissions and channels per peer, refreshes, and the data both ways. The
// driver carries its datagrams to and from the server and calls Tick when asked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/pkg/rtc/address.h"
#include "relay/pkg/rtc/clock.h"
#include "relay/pkg/rtc/stun.h"

namespace vidaro::rtc {

class TurnClient {
 public:
  using Clock = rtc::Clock;
  struct Hooks {
    std::function<void(std::vector<uint8_t>)> send;  // a datagram for the server
    // The allocation: its relayed address and the address the server saw us from.
    std::function<void(const Address& relayed, const Address& mapped)> allocated;
    std::function<void(std::string error)> failed;  // never carries the credentials
  };
  struct Config {
    std::string username;
    std::string password;
    std::chrono::milliseconds rto{250};
    int max_transmissions = 7;
    uint32_t lifetime = 600;  // seconds asked for
    size_t max_peers = 64;
  };

  TurnClient(Config config, Hooks hooks);

  void Start(Clock::time_point now);
  // A datagram from the server. Data a peer sent comes back through `data`.
  void Handle(std::span<const uint8_t> packet, Clock::time_point now,
              const std::function<void(const Address& peer, std::span<const uint8_t>)>& data);
  // Sends to a peer through the relay, asking for its permission and channel first.
  void SendTo(const Address& peer, std::span<const uint8_t> bytes, Clock::time_point now);
  Clock::time_point Tick(Clock::time_point now);
  // Releases the allocation (a refresh with lifetime 0, sent once).
  void Close();
  bool allocated() const { return relayed_.has_value(); }
  std::optional<Address> relayed() const { return relayed_; }

 private:
  enum class Kind { kAllocate, kRefresh, kPermission, kChannel };
  struct Transaction {
    Kind kind;
    Address peer;  // permission and channel
    uint16_t channel = 0;
    std::vector<uint8_t> bytes;
    int sent = 0;
    std::chrono::milliseconds rto{};
    Clock::time_point next{};
    bool authenticated = false;
  };
  struct PeerState {
    Clock::time_point permission_until{};
    bool permission_asked = false;
    uint16_t channel = 0;
    bool channel_bound = false;
    Clock::time_point channel_until{};
  };

  void Request(Kind kind, const Address* peer, uint16_t channel, Clock::time_point now);
  std::vector<uint8_t> Build(Kind kind, const stun::TxId& tx, const Address* peer, uint16_t channel,
                             uint32_t lifetime) const;
  void Fail(std::string why);

  Config config_;
  Hooks hooks_;
  std::string realm_, nonce_;
  std::vector<uint8_t> key_;
  std::map<stun::TxId, Transaction> pending_;
  std::map<Address, PeerState> peers_;
  std::map<uint16_t, Address> channels_;
  uint16_t next_channel_ = 0x4000;
  std::optional<Address> relayed_;
  Clock::time_point refresh_at_{};
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_TURN_H_
