// The ICE transport's gathering: host candidates on the shared port's sockets (which follow
// the machine's addresses), on sockets of its own or on the TCP listener; server-reflexive
// candidates from STUN servers, asked on each UDP path, with their retransmissions and a
// deadline that their names' lookup counts against; relay candidates from TURN servers; and
// the end of gathering once every server has answered or run out of time.
//
// Threads: all of it runs on the transport's strand; a server name is looked up on the worker
// pool (LookupHost) and the lookup task resumes on the strand; servers' answers come in
// through the paths, on the strand. Locks: none of its own; the mux's tables are locked inside
// the mux's calls and the lookup table inside LookupHost, never one under another. More in
// ice_transport_internal.h.
#include "relay/pkg/rtc/ice_transport.h"

// GCC 12 takes an awaitable frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <string_view>

#include "relay/pkg/rtc/ice_transport_internal.h"
#include "relay/pkg/rtc/lookup.h"

namespace vidaro::rtc::transport_internal {
namespace {

// The servers a remote may name (an offer's ICE server list) are asked from every local
// address: only the first few are used.
constexpr size_t kMaxServerUrls = 8;

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]"; secure schemes are not taken.
std::optional<ServerUrl> ParseServerUrl(std::string_view url) {
  ServerUrl s;
  if (url.starts_with("stun:")) {
    url.remove_prefix(5);
  } else if (url.starts_with("turn:")) {
    s.turn = true;
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  if (auto q = url.find('?'); q != std::string_view::npos) {
    const auto query = url.substr(q + 1);
    url = url.substr(0, q);
    if (query == "transport=tcp") s.udp = false;
  }
  std::string_view host = url;
  if (url.starts_with("[")) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = url.substr(1, close - 1);
    url = url.substr(close + 1);
    if (!url.empty() && url[0] != ':') return std::nullopt;
  } else if (auto c = url.rfind(':'); c != std::string_view::npos) {
    host = url.substr(0, c);
    url = url.substr(c);
  } else {
    url = {};
  }
  if (url.starts_with(":")) {
    unsigned p = 0;
    for (char ch : url.substr(1)) {
      if (ch < '0' || ch > '9' || p > 65535) return std::nullopt;
      p = p * 10 + static_cast<unsigned>(ch - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    s.port = static_cast<uint16_t>(p);
  }
  if (host.empty() || host.size() > 255) return std::nullopt;
  s.host = std::string(host);
  return s;
}

}  // namespace

void IceTransportImpl::Emit(const Candidate& c, int path) {
  agent_->AddLocalCandidate(c, path);
  if (on_candidate_) on_candidate_(c);
}

void IceTransportImpl::DoGather() {
  if (gathering_) return;
  gathering_ = true;
  auto ifaces = ListInterfaces();
  std::vector<LocalInterface> list = ifaces ? *ifaces : std::vector<LocalInterface>{};
  uint16_t pref = 65535;
  std::vector<int> udp_paths;
  if (settings_.udp_mux) {
    // The port follows the machine's addresses: a session started after an address came
    // (a cable plugged in, a network joined) offers it, and none that has gone.
    const auto socks = settings_.udp_mux->impl->Refresh(list);
    // One path per socket: a socket bound to every address stands for all of them.
    for (size_t s = 0; s < socks.size(); ++s) {
      if (socks[s].advertised.empty()) continue;
      Path p;
      p.kind = Path::kMuxUdp;
      p.mux_socket = static_cast<int>(s);
      p.local = socks[s].advertised.front();
      const int id = NewPathId();
      paths_[id] = p;
      mux_paths_[static_cast<int>(s)] = id;
      for (const auto& a : socks[s].advertised) {
        if (settings_.filters.ips || settings_.filters.interfaces) {
          // The filters choose among the addresses a wildcard socket stands for.
          bool kept = false;
          for (const auto& i : SelectAddresses(list, settings_.filters, "udp"))
            kept |= i.address.ip == a.ip;
          if (!kept) continue;
        }
        Emit(HostCandidate(a, Protocol::kUdp, pref--), id);
      }
      udp_paths.push_back(id);
    }
  } else {
    for (const auto& i : SelectAddresses(list, settings_.filters, "udp")) {
      auto own = OpenOwn(i.address);
      if (!own) continue;
      Path p;
      p.kind = Path::kOwnUdp;
      p.own = own;
      p.local = own->local;
      const int id = NewPathId();
      paths_[id] = p;
      StartOwn(own, id);
      Emit(HostCandidate(own->local, Protocol::kUdp, pref--), id);
      udp_paths.push_back(id);
    }
  }
  if (settings_.tcp_mux) {
    const Address bound = settings_.tcp_mux->impl->bound;
    tcp_listener_path_ = NewPathId();
    Path p;
    p.kind = Path::kTcpListener;
    paths_[tcp_listener_path_] = p;
    for (const auto& i : SelectAddresses(list, settings_.filters, "tcp")) {
      if (!bound.IsUnspecified() && i.address != Address{bound.v6, bound.ip, 0}) continue;
      if (bound.IsUnspecified() && !bound.v6 && i.address.v6) continue;
      Address a = i.address;
      a.port = bound.port;
      Emit(HostCandidate(a, Protocol::kTcp, pref--), tcp_listener_path_);
    }
  }
  // Servers: each answer (or its deadline) brings the end of gathering nearer.
  pending_servers_ = 1;
  stun_deadline_ = Clock::now() + settings_.stun_timeout;
  size_t taken = 0;
  for (const auto& server : servers_) {
    for (const auto& url : server.urls) {
      auto u = ParseServerUrl(url);
      if (!u || !u->udp || taken >= kMaxServerUrls) continue;
      ++taken;
      ++pending_servers_;
      asio::co_spawn(strand_, Resolve(shared_from_this(), *u, server, udp_paths),
                     [](std::exception_ptr) {});
    }
  }
  GatherDone();
  Step();
}

asio::awaitable<void> IceTransportImpl::Resolve(std::shared_ptr<IceTransportImpl> self, ServerUrl u,
                                                IceServer server, std::vector<int> udp_paths) {
  // A STUN server's lookup counts against the time all of them have; a TURN server has its
  // own. The lookup never holds this strand's thread.
  const auto deadline =
      u.turn ? Clock::now() + self->settings_.server_timeout : self->stun_deadline_;
  const std::vector<Address> found = co_await LookupHost(u.host, u.port, false, deadline);
  if (self->closed_ || found.empty()) {
    self->GatherDone();
    co_return;
  }
  if (u.turn) {
    self->StartTurn(found.front(), server);
  } else {
    for (int path : udp_paths) {
      auto it = self->paths_.find(path);
      if (it == self->paths_.end()) continue;
      for (const auto& a : found) {
        if (a.v6 != it->second.local.v6) continue;
        self->StartServerTx(path, a);
        break;
      }
    }
  }
  self->GatherDone();
  self->Step();
}

void IceTransportImpl::StartServerTx(int path, const Address& server) {
  const stun::TxId id = stun::NewTxId();
  ServerTx tx;
  tx.path = path;
  tx.server = server;
  tx.bytes = stun::Builder(stun::kBinding, stun::Class::kRequest, id).AddFingerprint().Take();
  const auto now = Clock::now();
  tx.deadline = std::min(now + settings_.server_timeout, stun_deadline_);
  tx.next = std::min(now + tx.rto, tx.deadline);
  if (paths_[path].kind == Path::kMuxUdp) {
    settings_.udp_mux->impl->routes.AddTransaction(id, weak_from_this());
  }
  ++pending_servers_;
  SendOn(path, server, tx.bytes);
  server_txs_.emplace(id, std::move(tx));
}

void IceTransportImpl::ForgetTx(const stun::TxId& id) {
  if (settings_.udp_mux) settings_.udp_mux->impl->routes.RemoveTransaction(id);
}

void IceTransportImpl::ServerAnswer(std::map<stun::TxId, ServerTx>::iterator it,
                                    const stun::Message& m) {
  const int path = it->second.path;
  ForgetTx(it->first);
  server_txs_.erase(it);
  auto mapped = m.XorAddress(stun::kXorMappedAddress);
  if (!mapped) mapped = m.PlainAddress(stun::kMappedAddress);
  const Address base = paths_[path].local;
  if (m.cls() == stun::Class::kSuccess && mapped && *mapped != base &&
      std::find(srflx_.begin(), srflx_.end(), *mapped) == srflx_.end()) {
    srflx_.push_back(*mapped);
    Candidate c = HostCandidate(*mapped, Protocol::kUdp, 65535);
    c.type = CandidateType::kServerReflexive;
    c.priority = CandidatePriority(c.type, Protocol::kUdp, TcpType::kNone, 65535);
    c.foundation = CandidateFoundation(c.type, base.Ip(), Protocol::kUdp);
    c.related_address = base.Ip();
    c.related_port = base.port;
    Emit(c, path);
  }
  GatherDone();
}

void IceTransportImpl::StartTurn(const Address& server, const IceServer& creds) {
  auto own = OpenOwn(server.v6 ? *Address::Parse("::", 0) : *Address::Parse("0.0.0.0", 0), true);
  if (!own) return;
  const int index = static_cast<int>(turns_.size());
  const int id = NewPathId();
  Path p;
  p.kind = Path::kTurn;
  p.own = own;
  p.turn = index;
  paths_[id] = p;
  TurnClient::Config cfg;
  cfg.username = creds.username;
  cfg.password = creds.credential;
  // As many tries as fit in the server's deadline.
  cfg.max_transmissions = 1;
  for (auto total = cfg.rto; total * 2 + cfg.rto <= settings_.server_timeout;
       total = total * 2 + cfg.rto) {
    ++cfg.max_transmissions;
  }
  TurnClient::Hooks hooks;
  const int fd = own->sock.native_handle();
  hooks.send = [fd, server](std::vector<uint8_t> b) { SendDatagram(fd, server, b); };
  hooks.allocated = [this, index, id](const Address& relayed, const Address& mapped) {
    Turn& t = turns_[index];
    Candidate c = HostCandidate(relayed, Protocol::kUdp, 65535);
    c.type = CandidateType::kRelay;
    c.priority = CandidatePriority(c.type, Protocol::kUdp, TcpType::kNone,
                                   static_cast<uint16_t>(65535 - index));
    c.foundation = CandidateFoundation(c.type, t.server.Ip(), Protocol::kUdp);
    c.related_address = mapped.Ip();
    c.related_port = mapped.port;
    Emit(c, id);
    if (!t.gathered) {
      t.gathered = true;
      GatherDone();
    }
  };
  hooks.failed = [this, index](std::string) {
    Turn& t = turns_[index];
    t.failed = true;
    if (!t.gathered) {
      t.gathered = true;
      GatherDone();
    }
  };
  turns_.push_back({std::make_unique<TurnClient>(cfg, std::move(hooks)), own, server, id});
  ++pending_servers_;
  StartOwn(own, id);
  turns_.back().client->Start(Clock::now());
}

void IceTransportImpl::GatherDone() {
  if (pending_servers_ == 0 || --pending_servers_ > 0) return;
  agent_->EndOfLocalCandidates();
  if (on_candidate_) on_candidate_(std::nullopt);
}

Candidate IceTransportImpl::HostCandidate(const Address& a, Protocol proto, uint16_t pref) const {
  Candidate c;
  c.address = a.Ip();
  c.port = a.port;
  c.protocol = proto;
  c.tcp_type = proto == Protocol::kTcp ? TcpType::kPassive : TcpType::kNone;
  c.priority = CandidatePriority(CandidateType::kHost, proto, c.tcp_type, pref);
  c.foundation = CandidateFoundation(CandidateType::kHost, c.address, proto);
  return c;
}

void IceTransportImpl::StepServerTxs(Clock::time_point now, Clock::time_point& wake) {
  for (auto it = server_txs_.begin(); it != server_txs_.end();) {
    ServerTx& tx = it->second;
    if (now >= tx.next) {
      if (now >= tx.deadline || tx.sent >= 7) {
        ForgetTx(it->first);
        it = server_txs_.erase(it);
        GatherDone();
        continue;
      }
      ++tx.sent;
      tx.rto *= 2;
      tx.next = std::min(now + tx.rto, tx.deadline);
      SendOn(tx.path, tx.server, tx.bytes);
    }
    wake = std::min(wake, tx.next);
    ++it;
  }
}

}  // namespace vidaro::rtc::transport_internal
