#ifndef VIDARO_PKG_RTC_ICE_AGENT_H_
#define VIDARO_PKG_RTC_ICE_AGENT_H_

// A full ICE agent for one component, in either role, without sockets or timers of its own:
// the driver hands it STUN messages and the time, and it answers with datagrams to send on
// numbered paths (a socket, a TCP connection, a TURN allocation) and the next time to call.
// Not thread-safe: one strand drives it, and it calls its hooks from inside its own calls.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/pkg/rtc/address.h"
#include "relay/pkg/rtc/candidate.h"
#include "relay/pkg/rtc/clock.h"
#include "relay/pkg/rtc/stun.h"
#include "relay/pkg/rtc/transport.h"

namespace vidaro::rtc {

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};
// 8 random characters of ufrag and 24 of password, from the ICE character set.
IceCredentials NewIceCredentials();

struct IceAgentConfig {
  IceCredentials local;
  bool controlling = false;
  uint64_t tie_breaker = 0;  // 0: a random one
  std::chrono::milliseconds pacing{50};
  std::chrono::milliseconds rto{250};  // doubles with each retransmission
  int max_transmissions = 7;
  // Not connected this long after the first tick or check, in whatever state: failed.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds nomination_delay{300};   // the controlling side waits for better pairs
  std::chrono::milliseconds consent_interval{5000};  // randomised by +-20%
  std::chrono::milliseconds disconnected_after{10000};
  std::chrono::milliseconds consent_lost_after{30000};
  size_t max_remote_candidates = 64;
  size_t max_pairs = 128;
};

class IceAgent {
 public:
  struct Hooks {
    // A datagram for `to` on `path`.
    std::function<void(int path, const Address& to, std::vector<uint8_t> bytes)> send;
    std::function<void(TransportState)> state;
    std::function<void(const CandidatePair&, int path, const Address& remote)> selected;
    // `from` proved it knows our password on `path` (a mux may route its packets to us now).
    std::function<void(int path, const Address& from)> authenticated;
  };

  IceAgent(IceAgentConfig config, Hooks hooks);

  const IceCredentials& local_credentials() const { return config_.local; }
  bool controlling() const { return config_.controlling; }
  TransportState state() const { return state_; }

  void SetRemoteCredentials(std::string ufrag, std::string pwd);
  // A local candidate reached through `path`. Server-reflexive ones are signalled but never
  // paired (their base is the host's path); TCP ones are passive and pair as connections come.
  void AddLocalCandidate(const Candidate& c, int path);
  // An accepted TCP connection on a passive candidate's listener: a path of its own.
  void AddConnectionPath(int path, int listener_path);
  void RemovePath(int path);
  // False when the candidate is dropped: the cap, a name instead of an IP, a duplicate.
  bool AddRemoteCandidate(const Candidate& c);
  void EndOfRemoteCandidates();
  void EndOfLocalCandidates();

  // A STUN message that came on `path` from `from`.
  void HandleStun(int path, const Address& from, const stun::Message& m, Clock::time_point now);
  // Sends what is due and returns when to be called again.
  Clock::time_point Tick(Clock::time_point now);

  // The selected pair's path and remote address.
  std::optional<std::pair<int, Address>> Selected() const;
  // Whether `from` on `path` belongs to a pair that may carry data.
  bool Knows(int path, const Address& from) const;
  void Close();

 private:
  enum class PairState { kFrozen, kWaiting, kInProgress, kSucceeded, kFailed };
  struct Local {
    Candidate candidate;
    int path;
  };
  struct Remote {
    Candidate candidate;
    Address address;
  };
  struct Pair {
    int local;
    int remote;
    int path;
    uint64_t priority = 0;
    PairState state = PairState::kFrozen;
    bool use_candidate_seen = false;  // controlled: the peer nominated it
    bool nominated = false;
    bool triggered = false;
    stun::TxId tx{};
    bool tx_nominating = false;
    bool tx_controlling = false;
    int sent = 0;
    std::chrono::milliseconds rto{};
    Clock::time_point next_send{};
  };

  void SetState(TransportState s);
  void MakePairs(int local, int remote);
  int AddPair(int local, int remote, int path);
  void Reprioritise();
  uint64_t PairPriority(const Pair& p) const;
  void SendCheck(Pair& p, bool nominate, Clock::time_point now);
  void Transmit(const Pair& p);
  void Select(int pair, Clock::time_point now);
  void HandleRequest(int path, const Address& from, const stun::Message& m, Clock::time_point now);
  void HandleResponse(int path, const Address& from, const stun::Message& m, Clock::time_point now);
  int FindPair(int path, const Address& to) const;
  int LocalForPath(int path) const;
  uint32_t PeerReflexivePriority(const Local& l) const;
  Clock::time_point NextConsent(Clock::time_point now);

  IceAgentConfig config_;
  Hooks hooks_;
  IceCredentials remote_;
  TransportState state_ = TransportState::kNew;
  std::vector<Local> locals_;
  std::vector<Remote> remotes_;
  std::vector<Pair> pairs_;
  std::unordered_map<int, int> connection_paths_;  // TCP connection path -> listener path
  std::deque<int> triggered_;
  int selected_ = -1;
  bool remote_done_ = false;
  bool local_done_ = false;
  bool closed_ = false;
  Clock::time_point started_{};  // the first tick or check
  Clock::time_point next_pace_{};
  Clock::time_point first_valid_{};
  // Consent on the selected pair.
  stun::TxId consent_tx_{};
  Clock::time_point next_consent_{};
  Clock::time_point last_consent_{};
  Clock::time_point path_lost_at_{};
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_ICE_AGENT_H_
