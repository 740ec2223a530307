// The ICE agent: credentials, candidate pairs, connectivity checks, nomination and consent.
#include "relay/pkg/rtc/ice_agent.h"

#include <openssl/rand.h>

#include <algorithm>

namespace vidaro::rtc {
namespace {

// Finds a working path to one peer by STUN checks over candidate pairs, and keeps testing the one
// it settles on. Candidates from both sides are paired as they arrive; HandleStun answers the
// peer's checks and records the results of ours, while Tick sends new checks, repeats, nominations
// and consent requests and returns when it wants to be called next. Pairs refer to candidates by
// index, and selected_ and triggered_ refer to pairs by index, so those lists grow but their
// entries are not removed here. Sending and notices go out through hooks, synchronously.
uint64_t RandomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string RandomIceChars(size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'a');
  std::vector<unsigned char> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  // The alphabet has 64 characters, so six bits of a random byte pick one evenly: byte 200 gives
  // 200 & 63 = 8, which is "I".
  for (size_t i = 0; i < n; ++i) s[i] = kChars[r[i] & 63];
  return s;
}

}  // namespace

const char* TransportStateName(TransportState s) {
  switch (s) {
    case TransportState::kNew:
      return "new";
    case TransportState::kChecking:
      return "checking";
    case TransportState::kConnected:
      return "connected";
    case TransportState::kCompleted:
      return "completed";
    case TransportState::kDisconnected:
      return "disconnected";
    case TransportState::kFailed:
      return "failed";
    case TransportState::kClosed:
      return "closed";
  }
  return "new";
}

// Eight characters carry 48 random bits and 24 carry 144; ICE asks for at least 24 and 128.
IceCredentials NewIceCredentials() { return {RandomIceChars(8), RandomIceChars(24)}; }

IceAgent::IceAgent(IceAgentConfig config, Hooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)) {
  // Zero in the configuration means "choose one"; setting the low bit keeps the chosen value from
  // being zero itself.
  if (config_.tie_breaker == 0) config_.tie_breaker = RandomU64() | 1;
}

void IceAgent::SetState(TransportState s) {
  // Closed is final, and failed can only go on to closed. Repeating the current state is silent,
  // so callers may set it without comparing first.
  if (state_ == s || state_ == TransportState::kClosed) return;
  if (state_ == TransportState::kFailed && s != TransportState::kClosed) return;
  state_ = s;
  if (hooks_.state) hooks_.state(s);
}

void IceAgent::SetRemoteCredentials(std::string ufrag, std::string pwd) {
  remote_ = {std::move(ufrag), std::move(pwd)};
}

void IceAgent::AddLocalCandidate(const Candidate& c, int path) {
  if (closed_) return;
  locals_.push_back({c, path});
  const int l = static_cast<int>(locals_.size()) - 1;
  for (int r = 0; r < static_cast<int>(remotes_.size()); ++r) MakePairs(l, r);
}

// Records that an accepted connection belongs to a listener's path. LocalForPath needs this to
// find the local candidate for checks that arrive on the connection.
void IceAgent::AddConnectionPath(int path, int listener_path) {
  connection_paths_[path] = listener_path;
}

void IceAgent::RemovePath(int path) {
  connection_paths_.erase(path);
  // Pairs are marked failed instead of erased, because erasing would shift the indexes held
  // elsewhere.
  for (auto& p : pairs_) {
    if (p.path == path && p.state != PairState::kFailed) p.state = PairState::kFailed;
  }
  if (selected_ >= 0 && pairs_[selected_].path == path) {
    // Losing the selected path is not yet a failure: Tick allows consent_lost_after for another
    // pair to be selected.
    selected_ = -1;
    SetState(TransportState::kDisconnected);
  }
}

// Returns true when a new entry was added. A duplicate returns false even when it replaces what a
// check had taught us.
bool IceAgent::AddRemoteCandidate(const Candidate& c) {
  if (closed_ || remotes_.size() >= config_.max_remote_candidates || c.component != 1) return false;
  auto addr = c.Endpoint();
  if (!addr || addr->IsUnspecified()) return false;
  for (auto& r : remotes_) {
    if (r.address == *addr && r.candidate.protocol == c.protocol) {
      // A check may have taught us this address already; the signalled form wins.
      if (r.candidate.type == CandidateType::kPeerReflexive) r.candidate = c;
      return false;
    }
  }
  remotes_.push_back({c, *addr});
  const int r = static_cast<int>(remotes_.size()) - 1;
  for (int l = 0; l < static_cast<int>(locals_.size()); ++l) MakePairs(l, r);
  return true;
}

void IceAgent::EndOfRemoteCandidates() { remote_done_ = true; }
void IceAgent::EndOfLocalCandidates() { local_done_ = true; }

void IceAgent::MakePairs(int l, int r) {
  const Local& local = locals_[l];
  const Remote& remote = remotes_[r];
  // A server-reflexive candidate is sent from its host base, so pairing it would only repeat the
  // host candidate's checks.
  if (local.candidate.type == CandidateType::kServerReflexive) return;
  if (local.candidate.protocol != Protocol::kUdp || remote.candidate.protocol != Protocol::kUdp) {
    return;  // TCP pairs come from accepted connections
  }
  auto local_addr = local.candidate.Endpoint();
  if (local_addr && local_addr->v6 != remote.address.v6) return;
  // The peer's own check may have created this pair before its candidate was signalled.
  if (FindPair(local.path, remote.address) >= 0) return;
  AddPair(l, r, local.path);
}

// Returns the new pair's index, or -1 when max_pairs is reached; callers that go on to use the
// pair must test for it.
int IceAgent::AddPair(int l, int r, int path) {
  if (pairs_.size() >= config_.max_pairs) return -1;
  Pair p{l, r, path};
  p.priority = PairPriority(p);
  // One pair per foundation starts waiting; the rest thaw as their foundation succeeds.
  const std::string& f = locals_[l].candidate.foundation;
  bool foundation_seen = false;
  for (const auto& q : pairs_) {
    if (locals_[q.local].candidate.foundation == f &&
        remotes_[q.remote].candidate.foundation == remotes_[r].candidate.foundation) {
      foundation_seen = true;
    }
  }
  p.state = foundation_seen ? PairState::kFrozen : PairState::kWaiting;
  pairs_.push_back(p);
  return static_cast<int>(pairs_.size()) - 1;
}

uint64_t IceAgent::PairPriority(const Pair& p) const {
  const uint64_t l = locals_[p.local].candidate.priority;
  const uint64_t r = remotes_[p.remote].candidate.priority;
  // G is the controlling side's priority and D the other's, whichever side we are, so both agents
  // rank a pair alike. With G = 5 and D = 3 the result is 3 * 2^32 + 10 + 1.
  const uint64_t g = config_.controlling ? l : r;
  const uint64_t d = config_.controlling ? r : l;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// The formula depends on the role, so this must follow each change of config_.controlling.
void IceAgent::Reprioritise() {
  for (auto& p : pairs_) p.priority = PairPriority(p);
}

int IceAgent::FindPair(int path, const Address& to) const {
  for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) {
    if (pairs_[i].path == path && remotes_[pairs_[i].remote].address == to) return i;
  }
  return -1;
}

int IceAgent::LocalForPath(int path) const {
  // A connection's path is first translated to its listener's, since that is the path the local
  // candidate was added with.
  if (auto c = connection_paths_.find(path); c != connection_paths_.end()) path = c->second;
  for (int i = 0; i < static_cast<int>(locals_.size()); ++i) {
    if (locals_[i].path == path && locals_[i].candidate.type != CandidateType::kServerReflexive) {
      return i;
    }
  }
  return -1;
}

uint32_t IceAgent::PeerReflexivePriority(const Local& l) const {
  const Candidate& c = l.candidate;
  uint32_t type_pref = TypePreference(CandidateType::kPeerReflexive);
  if (c.protocol == Protocol::kTcp) type_pref -= 10;
  // Swaps the type preference in the top byte and keeps the lower 24 bits. With a preference of
  // 110 (0x6E), 0x7EFFFFFF becomes 0x6EFFFFFF.
  return (type_pref << 24) | (c.priority & 0x00ffffff);
}

// Builds the request from what SendCheck stored in the pair, so a repeat carries the same
// transaction ID, role and nomination flag as the first.
void IceAgent::Transmit(const Pair& p) {
  const Local& l = locals_[p.local];
  stun::Builder b(stun::kBinding, stun::Class::kRequest, p.tx);
  // The receiver's ufrag comes first and its password keys the integrity; HandleRequest checks the
  // mirror image.
  b.AddText(stun::kUsername, remote_.ufrag + ":" + config_.local.ufrag)
      .AddU32(stun::kPriority, PeerReflexivePriority(l))
      .AddU64(p.tx_controlling ? stun::kIceControlling : stun::kIceControlled, config_.tie_breaker);
  if (p.tx_nominating) b.AddFlag(stun::kUseCandidate);
  // The fingerprint covers all that precedes it, including the integrity attribute, so it has to
  // be added last.
  b.AddIntegrity(stun::KeyOf(remote_.pwd)).AddFingerprint();
  if (hooks_.send) hooks_.send(p.path, remotes_[p.remote].address, b.Take());
}

// Starts a new transaction. The old ID is overwritten, so a late answer to an earlier check of
// this pair no longer matches.
void IceAgent::SendCheck(Pair& p, bool nominate, Clock::time_point now) {
  p.tx = stun::NewTxId();
  p.tx_nominating = nominate;
  p.tx_controlling = config_.controlling;
  p.sent = 1;
  p.rto = config_.rto;
  p.next_send = now + p.rto;
  p.state = PairState::kInProgress;
  Transmit(p);
}

void IceAgent::Select(int i, Clock::time_point now) {
  Pair& p = pairs_[i];
  p.nominated = true;
  if (selected_ == i) return;
  // A nominated pair of lower priority does not displace the selected one; one of equal or higher
  // priority does.
  if (selected_ >= 0 && pairs_[selected_].priority > p.priority) return;
  path_lost_at_ = {};
  // The consent clocks start with the first selection, or one after a lost path. A switch from one
  // selected pair to another leaves them running.
  if (selected_ < 0) {
    last_consent_ = now;
    next_consent_ = NextConsent(now);
  }
  selected_ = i;
  if (hooks_.selected) {
    hooks_.selected({locals_[p.local].candidate, remotes_[p.remote].candidate}, p.path,
                    remotes_[p.remote].address);
  }
  // The state follows the selected hook, so the owner already has the route when it hears
  // "connected".
  SetState(TransportState::kConnected);
}

void IceAgent::HandleStun(int path, const Address& from, const stun::Message& m,
                          Clock::time_point now) {
  if (closed_ || m.method() != stun::kBinding) return;
  // The connect timeout runs from the first binding message or the first Tick, whichever comes
  // first.
  if (started_ == Clock::time_point{}) started_ = now;
  if (m.cls() == stun::Class::kRequest) {
    HandleRequest(path, from, m, now);
  } else if (m.cls() == stun::Class::kSuccess || m.cls() == stun::Class::kError) {
    HandleResponse(path, from, m, now);
  }
}

void IceAgent::HandleRequest(int path, const Address& from, const stun::Message& m,
                             Clock::time_point now) {
  if (!m.CheckFingerprint()) return;
  auto user = m.Text(stun::kUsername);
  if (!user) return;
  const size_t colon = user->find(':');
  if (colon == std::string_view::npos || user->substr(0, colon) != config_.local.ufrag) return;
  // Checks can arrive before the remote description. Until its ufrag is known, the peer's half of
  // the username is not compared; the integrity check with our own password still applies.
  if (!remote_.ufrag.empty() && user->substr(colon + 1) != remote_.ufrag) return;
  if (!m.CheckIntegrity(stun::KeyOf(config_.local.pwd))) return;
  const int local = LocalForPath(path);
  if (local < 0) return;

  auto respond_error = [&](int code, std::string_view reason) {
    stun::Builder b(stun::kBinding, stun::Class::kError, m.tx());
    b.AddError(code, reason).AddIntegrity(stun::KeyOf(config_.local.pwd)).AddFingerprint();
    if (hooks_.send) hooks_.send(path, from, b.Take());
  };
  // Role conflicts: the larger tie-breaker controls.
  const auto theirs_controlling = m.U64(stun::kIceControlling);
  const auto theirs_controlled = m.U64(stun::kIceControlled);
  if (config_.controlling && theirs_controlling) {
    // If we control with tie-breaker 9 and the peer claims control with 7, it gets a 487 and must
    // yield. With 5 against 7 we become controlled and go on to answer the request.
    if (config_.tie_breaker >= *theirs_controlling) return respond_error(487, "Role Conflict");
    config_.controlling = false;
    Reprioritise();
  } else if (!config_.controlling && theirs_controlled) {
    if (config_.tie_breaker < *theirs_controlled) return respond_error(487, "Role Conflict");
    config_.controlling = true;
    Reprioritise();
  }

  stun::Builder b(stun::kBinding, stun::Class::kSuccess, m.tx());
  b.AddXorAddress(stun::kXorMappedAddress, from)
      .AddIntegrity(stun::KeyOf(config_.local.pwd))
      .AddFingerprint();
  // The answer goes out before the pair is looked up or added, so a full candidate or pair table
  // does not leave the peer unanswered.
  if (hooks_.send) hooks_.send(path, from, b.Take());
  if (hooks_.authenticated) hooks_.authenticated(path, from);

  const Protocol proto = locals_[local].candidate.protocol;
  int remote = -1;
  for (int i = 0; i < static_cast<int>(remotes_.size()); ++i) {
    if (remotes_[i].address == from && remotes_[i].candidate.protocol == proto) remote = i;
  }
  if (remote < 0) {
    if (remotes_.size() >= config_.max_remote_candidates) return;
    // The source address was not signalled, so it becomes a peer-reflexive candidate with the
    // priority the request carried, or 1 if it carried none.
    Candidate c;
    c.type = CandidateType::kPeerReflexive;
    c.protocol = proto;
    c.tcp_type = proto == Protocol::kTcp ? TcpType::kActive : TcpType::kNone;
    c.address = from.Ip();
    c.port = from.port;
    c.priority = m.U32(stun::kPriority).value_or(1);
    c.foundation = CandidateFoundation(c.type, c.address, proto);
    remotes_.push_back({c, from});
    remote = static_cast<int>(remotes_.size()) - 1;
  }
  int pi = FindPair(path, from);
  if (pi < 0) {
    // Pairs over accepted TCP connections come into being here, as MakePairs leaves TCP out.
    pi = AddPair(local, remote, path);
    if (pi < 0) return;
  }
  Pair& p = pairs_[pi];
  if (m.Has(stun::kUseCandidate) && !config_.controlling) {
    // If our own check on this pair has not succeeded yet, the nomination is remembered and
    // HandleResponse selects the pair when it does.
    p.use_candidate_seen = true;
    if (p.state == PairState::kSucceeded) Select(pi, now);
  }
  if (state_ == TransportState::kNew) SetState(TransportState::kChecking);
  // The peer's check suggests the pair works, so it is tried out of turn, even if it had failed
  // before. The flag keeps it from being queued twice; Tick does the sending.
  if (p.state != PairState::kSucceeded && p.state != PairState::kInProgress && !p.triggered) {
    p.state = PairState::kWaiting;
    p.triggered = true;
    triggered_.push_back(pi);
  }
}

void IceAgent::HandleResponse(int path, const Address& from, const stun::Message& m,
                              Clock::time_point now) {
  if (!m.CheckFingerprint() || !m.CheckIntegrity(stun::KeyOf(remote_.pwd))) return;
  // Consent requests belong to no pair's transaction, so they are matched first. An error or an
  // answer from another address does not renew consent.
  if (selected_ >= 0 && m.tx() == consent_tx_) {
    const Pair& s = pairs_[selected_];
    if (m.cls() == stun::Class::kSuccess && s.path == path && remotes_[s.remote].address == from) {
      last_consent_ = now;
      if (state_ == TransportState::kDisconnected) SetState(TransportState::kConnected);
    }
    return;
  }
  int pi = -1;
  for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) {
    // Only a running check can be answered; duplicates and answers to finished checks find no pair
    // and are dropped.
    if (pairs_[i].state == PairState::kInProgress && pairs_[i].tx == m.tx()) pi = i;
  }
  if (pi < 0) return;
  Pair& p = pairs_[pi];
  if (p.path != path || remotes_[p.remote].address != from) {  // not symmetric
    p.state = PairState::kFailed;
    return;
  }
  if (m.cls() == stun::Class::kError) {
    auto err = m.Error();
    if (err && err->code == 487) {
      // Take the role the peer's answer implies, then try again.
      config_.controlling = !p.tx_controlling;
      Reprioritise();
      p.state = PairState::kWaiting;
      if (!p.triggered) {
        p.triggered = true;
        triggered_.push_back(pi);
      }
    } else {
      p.state = PairState::kFailed;
    }
    return;
  }
  p.state = PairState::kSucceeded;
  // Set once, at the first success; nomination_delay is counted from here.
  if (first_valid_ == Clock::time_point{}) first_valid_ = now;
  const std::string& lf = locals_[p.local].candidate.foundation;
  const std::string& rf = remotes_[p.remote].candidate.foundation;
  // One success shows that this combination of foundations works, so its frozen siblings may now
  // be checked.
  for (auto& q : pairs_) {
    if (q.state == PairState::kFrozen && locals_[q.local].candidate.foundation == lf &&
        remotes_[q.remote].candidate.foundation == rf) {
      q.state = PairState::kWaiting;
    }
  }
  // When controlling, the success must answer a check that carried the nomination; when
  // controlled, the peer must have nominated the pair at some point.
  if ((p.tx_nominating && config_.controlling) || (!config_.controlling && p.use_candidate_seen)) {
    Select(pi, now);
  }
}

Clock::time_point IceAgent::NextConsent(Clock::time_point now) {
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  const auto base = config_.consent_interval;
  // Spreads requests over 0.8 to 1.2 of the interval. With 5 s, a random byte of 0 gives 4 s and
  // 255 gives 6 s.
  return now + base * 8 / 10 + base * 4 / 10 * r / 255;
}

// Does all work that is due and returns the next time it is needed, or kNever. Messages and new
// candidates can create work sooner than the returned time, as nothing but Tick sends checks.
Clock::time_point IceAgent::Tick(Clock::time_point now) {
  if (closed_ || state_ == TransportState::kFailed) return kNever;
  if (started_ == Clock::time_point{}) started_ = now;
  Clock::time_point wake = kNever;
  if (state_ == TransportState::kNew && !pairs_.empty() && !remote_.pwd.empty()) {
    SetState(TransportState::kChecking);
  }
  // A peer that never sends a candidate, a check or its credentials must not keep the agent
  // (and all that hangs on it) for ever: the deadline holds in "new" as in "checking".
  const bool connecting = state_ == TransportState::kNew || state_ == TransportState::kChecking;
  const Clock::time_point deadline = started_ + config_.connect_timeout;
  if (connecting && now >= deadline) {
    SetState(TransportState::kFailed);
    return kNever;
  }
  if (remote_.pwd.empty()) return connecting ? deadline : kNever;  // nothing to send yet

  // Retransmissions.
  for (auto& p : pairs_) {
    if (p.state != PairState::kInProgress) continue;
    if (now >= p.next_send) {
      // The first transmission counts. With an rto of 500 ms and a limit of 3, requests leave at
      // 0, 0.5 and 1.5 s, and the pair fails at 3.5 s.
      if (p.sent >= config_.max_transmissions) {
        p.state = PairState::kFailed;
        continue;
      }
      ++p.sent;
      p.rto *= 2;
      p.next_send = now + p.rto;
      Transmit(p);
    }
    wake = std::min(wake, p.next_send);
  }

  // One new check per pacing interval: triggered first, then the best waiting pair.
  if (now >= next_pace_) {
    int pick = -1;
    while (!triggered_.empty() && pick < 0) {
      const int i = triggered_.front();
      triggered_.pop_front();
      pairs_[i].triggered = false;
      // A pair may have moved on since it was queued; one already in progress or succeeded is
      // passed over.
      if (pairs_[i].state == PairState::kWaiting || pairs_[i].state == PairState::kFailed) pick = i;
    }
    // Ordinary checks stop once a pair is selected, while triggered ones still run.
    if (pick < 0 && selected_ < 0) {
      for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) {
        if (pairs_[i].state == PairState::kWaiting &&
            (pick < 0 || pairs_[i].priority > pairs_[pick].priority)) {
          pick = i;
        }
      }
      // Frozen pairs are taken when nothing waits, so a foundation whose first check fails does
      // not hold back the others for good.
      if (pick < 0) {
        for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) {
          if (pairs_[i].state == PairState::kFrozen &&
              (pick < 0 || pairs_[i].priority > pairs_[pick].priority)) {
            pick = i;
          }
        }
      }
    }
    // The controlling side nominates the best valid pair once nothing better is pending or
    // it has waited long enough.
    int nominate = -1;
    if (config_.controlling && selected_ < 0 && first_valid_ != Clock::time_point{}) {
      int best = -1;
      bool better_pending = false;
      for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) {
        if (pairs_[i].state == PairState::kSucceeded &&
            (best < 0 || pairs_[i].priority > pairs_[best].priority)) {
          best = i;
        }
      }
      for (const auto& p : pairs_) {
        const bool pending = p.state == PairState::kWaiting || p.state == PairState::kInProgress ||
                             p.state == PairState::kFrozen;
        // A pair on which a nomination was already tried does not count as better pending, so it
        // cannot delay the choice again.
        if (pending && !p.tx_nominating && best >= 0 && p.priority > pairs_[best].priority) {
          better_pending = true;
        }
      }
      // One nomination runs at a time. SendCheck puts the pair back in progress, so if its check
      // fails, the next best succeeded pair gets its turn.
      const bool in_flight =
          best >= 0 && std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
            return p.state == PairState::kInProgress && p.tx_nominating;
          });
      if (best >= 0 && !in_flight &&
          (!better_pending || now - first_valid_ >= config_.nomination_delay)) {
        nominate = best;
      }
    }
    if (nominate >= 0) {
      SendCheck(pairs_[nominate], true, now);
      wake = std::min(wake, pairs_[nominate].next_send);
      next_pace_ = now + config_.pacing;
    } else if (pick >= 0) {
      SendCheck(pairs_[pick], false, now);
      wake = std::min(wake, pairs_[pick].next_send);
      next_pace_ = now + config_.pacing;
    }
  }
  const bool more = !triggered_.empty() ||
                    (selected_ < 0 && std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
                       return p.state == PairState::kWaiting || p.state == PairState::kFrozen;
                     }));
  if (more || (config_.controlling && selected_ < 0 && first_valid_ != Clock::time_point{})) {
    // The extra millisecond keeps the wake time ahead of now, or the owner would call Tick in a
    // tight loop.
    wake = std::min(wake, std::max(next_pace_, now + std::chrono::milliseconds(1)));
  }

  if (selected_ < 0) {
    if (state_ == TransportState::kDisconnected) {
      // The selected pair's path went away: a new nomination may come, but not for ever.
      if (path_lost_at_ == Clock::time_point{}) path_lost_at_ = now;
      if (now - path_lost_at_ >= config_.consent_lost_after) {
        SetState(TransportState::kFailed);
        return kNever;
      }
      wake = std::min(wake, path_lost_at_ + config_.consent_lost_after);
    }
    if (connecting) {
      // Giving up before the deadline needs both candidate lists to be finished, since a late
      // candidate could still form a working pair.
      const bool all_failed =
          !pairs_.empty() && std::all_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
            return p.state == PairState::kFailed;
          });
      if (all_failed && remote_done_ && local_done_ && triggered_.empty()) {
        SetState(TransportState::kFailed);
        return kNever;
      }
      wake = std::min(wake, deadline);
    }
    return wake;
  }

  // Consent freshness on the selected pair.
  if (now - last_consent_ >= config_.consent_lost_after) {
    SetState(TransportState::kFailed);
    return kNever;
  }
  if (now - last_consent_ >= config_.disconnected_after) SetState(TransportState::kDisconnected);
  if (now >= next_consent_) {
    Pair& s = pairs_[selected_];
    // Consent requests are not repeated; the next one has a new ID, and an answer to an older one
    // no longer counts.
    consent_tx_ = stun::NewTxId();
    stun::Builder b(stun::kBinding, stun::Class::kRequest, consent_tx_);
    b.AddText(stun::kUsername, remote_.ufrag + ":" + config_.local.ufrag)
        .AddU32(stun::kPriority, PeerReflexivePriority(locals_[s.local]))
        .AddU64(config_.controlling ? stun::kIceControlling : stun::kIceControlled,
                config_.tie_breaker)
        .AddIntegrity(stun::KeyOf(remote_.pwd))
        .AddFingerprint();
    if (hooks_.send) hooks_.send(s.path, remotes_[s.remote].address, b.Take());
    next_consent_ = NextConsent(now);
  }
  wake = std::min({wake, next_consent_, last_consent_ + config_.consent_lost_after});
  // Once disconnected, this moment lies in the past and would make the returned wake time due at
  // once.
  if (state_ != TransportState::kDisconnected) {
    wake = std::min(wake, last_consent_ + config_.disconnected_after);
  }
  return wake;
}

std::optional<std::pair<int, Address>> IceAgent::Selected() const {
  if (selected_ < 0) return std::nullopt;
  return std::make_pair(pairs_[selected_].path, remotes_[pairs_[selected_].remote].address);
}

bool IceAgent::Knows(int path, const Address& from) const {
  const int i = FindPair(path, from);
  return i >= 0;
}

void IceAgent::Close() {
  if (closed_) return;
  // Set before the state hook runs, so a hook that calls Close again returns immediately.
  closed_ = true;
  SetState(TransportState::kClosed);
}

}  // namespace vidaro::rtc
