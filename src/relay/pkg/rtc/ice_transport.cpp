// An ICE agent on the network layer: paths (mux sockets, own sockets, TCP connections, TURN
// allocations), gathering, STUN server transactions, and the packet transport for the layers
// above, all on one strand.
#include "relay/pkg/rtc/ice_transport.h"

// GCC 12 takes an awaitable frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/core/socket.h"
#include "relay/pkg/rtc/demux.h"
#include "relay/pkg/rtc/mux_internal.h"
#include "relay/pkg/rtc/receive_batch.h"
#include "relay/pkg/rtc/send_batch.h"
#include "relay/pkg/rtc/turn.h"

namespace vidaro::rtc {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::Udp;

namespace {

using core::kTuple;
using Strand = asio::strand<asio::io_context::executor_type>;

// The servers a remote may name (an offer's ICE server list) are asked from every local
// address: only the first few are used.
constexpr size_t kMaxServerUrls = 8;

struct ServerUrl {
  bool turn = false;
  std::string host;
  uint16_t port = 3478;
  bool udp = true;
};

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

// A UDP socket of one transport (host candidates without a mux, TURN allocations).
struct OwnSocket {
  explicit OwnSocket(Udp::socket s) : sock(std::move(s)) {}
  Udp::socket sock;
  Address local;
};

class IceTransportImpl;

class StrandTimerImpl : public StrandTimer {
 public:
  explicit StrandTimerImpl(Strand strand) : timer_(strand) {}
  void Set(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const uint64_t gen = ++gen_;
    timer_.expires_after(delay);
    timer_.async_wait([this, gen, fn = std::move(fn),
                       alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
      if (ec || alive.expired() || gen != gen_) return;
      fn();
    });
  }
  void Cancel() override {
    ++gen_;
    timer_.cancel();
  }
  ~StrandTimerImpl() override {
    ++gen_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  uint64_t gen_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class IceTransportImpl : public IceTransport,
                         public MuxClient,
                         public std::enable_shared_from_this<IceTransportImpl> {
 public:
  IceTransportImpl(const IceSettings& settings, std::vector<IceServer> servers, bool controlling)
      : settings_(settings),
        servers_(std::move(servers)),
        strand_(asio::make_strand(settings.udp_mux ? settings.udp_mux->impl->Context()
                                                   : core::IoContext())),
        timer_(strand_),
        controlling_(controlling) {
    IceAgentConfig cfg = settings.agent;
    cfg.local = NewIceCredentials();
    cfg.controlling = controlling;
    credentials_ = cfg.local;
    IceAgent::Hooks hooks;
    hooks.send = [this](int path, const Address& to, std::vector<uint8_t> b) {
      SendOn(path, to, b);
    };
    hooks.state = [this](TransportState s) {
      if (s == TransportState::kFailed || s == TransportState::kClosed) {
        std::lock_guard lock(route_mu_);
        route_.reset();
      }
      if (on_state_) on_state_(s);
    };
    hooks.selected = [this](const CandidatePair& pair, int path, const Address& remote) {
      SetRoute(path, remote);
      if (on_selected_) on_selected_(pair);
    };
    hooks.authenticated = [this](int path, const Address& from) {
      authenticated_path_ = path;
      BindRemote(path, from);
    };
    agent_ = std::make_unique<IceAgent>(cfg, std::move(hooks));
  }

  void Init() {
    if (settings_.udp_mux)
      settings_.udp_mux->impl->routes.AddUfrag(credentials_.ufrag, weak_from_this());
    if (settings_.tcp_mux)
      settings_.tcp_mux->impl->routes.AddUfrag(credentials_.ufrag, weak_from_this());
  }

  ~IceTransportImpl() override {
    Unregister();
    CloseSockets();  // an owner that never called Close leaves no socket behind
  }

  // ---- IceTransport ----
  IceCredentials LocalCredentials() const override { return credentials_; }
  bool Controlling() const override { return controlling_.load(); }

  void SetRemoteCredentials(std::string ufrag, std::string pwd) override {
    Run([ufrag = std::move(ufrag), pwd = std::move(pwd)](IceTransportImpl& t) mutable {
      t.agent_->SetRemoteCredentials(std::move(ufrag), std::move(pwd));
    });
  }
  void AddRemoteCandidate(Candidate c) override {
    Run([c = std::move(c)](IceTransportImpl& t) { t.agent_->AddRemoteCandidate(c); });
  }
  void EndOfRemoteCandidates() override {
    Run([](IceTransportImpl& t) { t.agent_->EndOfRemoteCandidates(); });
  }
  void OnLocalCandidate(std::function<void(const std::optional<Candidate>&)> fn) override {
    Run([fn = std::move(fn)](IceTransportImpl& t) mutable { t.on_candidate_ = std::move(fn); },
        false);
  }
  void Gather() override {
    Run([](IceTransportImpl& t) { t.DoGather(); }, false);
  }

  // ---- PacketTransport ----
  tiltara::Status Send(std::span<const uint8_t> packet) override {
    std::shared_ptr<const Route> r;
    {
      std::lock_guard lock(route_mu_);
      r = route_;
    }
    if (!r) return tiltara::Error("ice: no selected pair");
    if (r->fd >= 0) {
      if (!r->shared || !HoldDatagram(r->fd, r->to, packet)) SendDatagram(r->fd, r->to, packet);
    } else if (r->tcp) {
      r->tcp->Send(packet);
    } else {
      Run([path = r->path, to = r->to, b = std::vector<uint8_t>(packet.begin(), packet.end())](
              IceTransportImpl& t) { t.SendOn(path, to, b); },
          false);
    }
    return {};
  }
  void OnReceive(std::function<void(std::span<const uint8_t>)> fn) override {
    Run([fn = std::move(fn)](IceTransportImpl& t) mutable { t.on_receive_ = std::move(fn); },
        false);
  }
  void OnStateChange(std::function<void(TransportState)> fn) override {
    Run([fn = std::move(fn)](IceTransportImpl& t) mutable { t.on_state_ = std::move(fn); }, false);
  }
  void OnSelectedPair(std::function<void(const CandidatePair&)> fn) override {
    Run([fn = std::move(fn)](IceTransportImpl& t) mutable { t.on_selected_ = std::move(fn); },
        false);
  }
  void Post(std::function<void()> fn) override {
    asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)] { fn(); });
  }
  std::unique_ptr<StrandTimer> NewTimer() override {
    return std::make_unique<StrandTimerImpl>(strand_);
  }
  void Close() override {
    Run([](IceTransportImpl& t) { t.DoClose(); }, false);
  }

  // ---- MuxClient (socket threads) ----
  void OnMuxPacket(bool tcp, int socket, const Address& from, std::span<const uint8_t> p) override {
    // On the port's own thread this runs at once, unless the strand is busy elsewhere.
    asio::dispatch(strand_, [self = shared_from_this(), tcp, socket, from,
                             b = std::vector<uint8_t>(p.begin(), p.end())] {
      if (self->closed_) return;
      int path = socket;
      if (!tcp) {
        auto it = self->mux_paths_.find(socket);
        if (it == self->mux_paths_.end()) return;
        path = it->second;
      } else if (b.empty()) {
        self->paths_.erase(socket);
        self->agent_->RemovePath(socket);
        self->Step();
        return;
      }
      self->OnPacket(path, from, b);
    });
  }
  void OnTcpConnection(std::shared_ptr<TcpConn> conn, const Address& from,
                       std::vector<uint8_t> first) override {
    asio::post(strand_, [self = shared_from_this(), conn = std::move(conn), from,
                         first = std::move(first)] {
      if (self->closed_ || self->tcp_listener_path_ < 0 ||
          self->paths_.size() >= self->settings_.agent.max_pairs) {
        conn->Close();
        return;
      }
      Path p;
      p.kind = Path::kTcp;
      p.tcp = conn;
      self->paths_[conn->path()] = p;
      self->agent_->AddConnectionPath(conn->path(), self->tcp_listener_path_);
      self->authenticated_path_ = -1;
      self->OnPacket(conn->path(), from, first);
      if (self->authenticated_path_ != conn->path()) {  // knew the ufrag but not the password
        self->paths_.erase(conn->path());
        self->agent_->RemovePath(conn->path());
        conn->Close();
      }
    });
  }

 private:
  struct Route {
    int path = -1;
    Address to;
    int fd = -1;
    // The shared port's socket lives as long as its mux; a socket of this transport's own can
    // be closed on the strand while another thread sends, so its datagrams are never held in
    // a batch (which would send on the descriptor later).
    bool shared = false;
    std::shared_ptr<TcpConn> tcp;
  };
  struct Path {
    enum Kind { kMuxUdp, kOwnUdp, kTcpListener, kTcp, kTurn } kind = kMuxUdp;
    int mux_socket = -1;
    std::shared_ptr<OwnSocket> own;
    std::shared_ptr<TcpConn> tcp;
    int turn = -1;
    Address local;
  };
  struct Turn {
    std::unique_ptr<TurnClient> client;
    std::shared_ptr<OwnSocket> socket;
    Address server;
    int path = -1;
    bool gathered = false;
    bool failed = false;
  };
  struct ServerTx {
    int path = -1;
    Address server;
    std::vector<uint8_t> bytes;
    int sent = 1;
    std::chrono::milliseconds rto{250};
    Clock::time_point next{};
    Clock::time_point deadline{};
  };

  template <class Fn>
  void Run(Fn fn, bool step = true) {
    asio::post(strand_, [self = shared_from_this(), fn = std::move(fn), step]() mutable {
      if (self->closed_) return;
      fn(*self);
      if (step) self->Step();
    });
  }

  void Unregister() {
    if (settings_.udp_mux) settings_.udp_mux->impl->routes.RemoveClient(this);
    if (settings_.tcp_mux) settings_.tcp_mux->impl->routes.RemoveClient(this);
  }

  void SetRoute(int path, const Address& to) {
    auto r = std::make_shared<Route>();
    r->path = path;
    r->to = to;
    auto it = paths_.find(path);
    if (it == paths_.end()) return;
    const Path& p = it->second;
    if (p.kind == Path::kMuxUdp) {
      r->fd = settings_.udp_mux->impl->Sockets()[p.mux_socket].fd;
      r->shared = true;
    }
    if (p.kind == Path::kOwnUdp) r->fd = p.own->sock.native_handle();
    if (p.kind == Path::kTcp) r->tcp = p.tcp;
    std::lock_guard lock(route_mu_);
    route_ = std::move(r);
  }

  void BindRemote(int path, const Address& from) {
    auto it = paths_.find(path);
    if (it == paths_.end() || it->second.kind != Path::kMuxUdp) return;
    if (bound_.size() >= settings_.agent.max_pairs || !bound_.insert(from).second) return;
    settings_.udp_mux->impl->routes.BindAddress(from, weak_from_this());
  }

  void SendOn(int path, const Address& to, std::span<const uint8_t> b) {
    auto it = paths_.find(path);
    if (it == paths_.end()) return;
    Path& p = it->second;
    switch (p.kind) {
      case Path::kMuxUdp:
        BindRemote(path, to);  // its answers come back by address
        SendDatagram(settings_.udp_mux->impl->Sockets()[p.mux_socket].fd, to, b);
        break;
      case Path::kOwnUdp:
        SendDatagram(p.own->sock.native_handle(), to, b);
        break;
      case Path::kTcp:
        p.tcp->Send(b);
        break;
      case Path::kTurn:
        turns_[p.turn].client->SendTo(to, b, Clock::now());
        break;
      case Path::kTcpListener:
        break;
    }
  }

  void OnPacket(int path, const Address& from, std::span<const uint8_t> b) {
    auto it = paths_.find(path);
    if (it == paths_.end()) return;
    if (it->second.kind == Path::kTurn) {
      Turn& t = turns_[it->second.turn];
      if (from != t.server) return;
      t.client->Handle(b, Clock::now(), [&](const Address& peer, std::span<const uint8_t> d) {
        FromPeer(path, peer, d);
      });
      Step();
      return;
    }
    FromPeer(path, from, b);
  }

  void FromPeer(int path, const Address& from, std::span<const uint8_t> b) {
    const PacketKind kind = Classify(b);
    if (kind == PacketKind::kStun) {
      auto m = stun::Parse(b);
      if (!m) return;
      if (auto tx = server_txs_.find(m->tx()); tx != server_txs_.end()) {
        if (tx->second.server == from && tx->second.path == path) ServerAnswer(tx, *m);
        return;
      }
      agent_->HandleStun(path, from, *m, Clock::now());
      controlling_ = agent_->controlling();
      Step();
      return;
    }
    if (kind == PacketKind::kDtls || kind == PacketKind::kRtp || kind == PacketKind::kRtcp) {
      if (on_receive_ && agent_->Knows(path, from)) on_receive_(b);
    }
  }

  void Step() {
    if (closed_) return;
    const auto now = Clock::now();
    Clock::time_point wake = agent_->Tick(now);
    controlling_ = agent_->controlling();
    for (auto& t : turns_) {
      if (t.client && !t.failed) wake = std::min(wake, t.client->Tick(now));
    }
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
    if (wake == kNever) return;
    if (wake == armed_) return;
    armed_ = wake;
    timer_.expires_at(wake);
    timer_.async_wait([weak = weak_from_this(), wake](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        if (self->armed_ == wake) {
          self->armed_ = {};
          self->Step();
        }
      }
    });
  }

  // ---- gathering ----
  void Emit(const Candidate& c, int path) {
    agent_->AddLocalCandidate(c, path);
    if (on_candidate_) on_candidate_(c);
  }

  void DoGather() {
    if (gathering_) return;
    gathering_ = true;
    auto ifaces = ListInterfaces();
    std::vector<LocalInterface> list = ifaces ? *ifaces : std::vector<LocalInterface>{};
    uint16_t pref = 65535;
    std::vector<int> udp_paths;
    if (settings_.udp_mux) {
      const auto& socks = settings_.udp_mux->impl->Sockets();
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

  static asio::awaitable<void> Resolve(std::shared_ptr<IceTransportImpl> self, ServerUrl u,
                                       IceServer server, std::vector<int> udp_paths) {
    std::vector<Address> found;
    if (auto literal = Address::Parse(u.host, u.port)) {
      found.push_back(*literal);
    } else {
      Udp::resolver resolver(co_await asio::this_coro::executor);
      asio::steady_timer t(co_await asio::this_coro::executor, self->settings_.server_timeout);
      if (!u.turn) t.expires_at(self->stun_deadline_);
      auto r = co_await (resolver.async_resolve(u.host, std::to_string(u.port), kTuple) ||
                         t.async_wait(kTuple));
      if (r.index() == 0) {
        auto [ec, results] = std::get<0>(std::move(r));
        if (!ec) {
          for (const auto& e : results) {
            const auto a = e.endpoint().address();
            if (auto x = Address::Parse(a.to_string(), u.port)) found.push_back(*x);
          }
        }
      }
    }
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

  void StartServerTx(int path, const Address& server) {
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

  void ForgetTx(const stun::TxId& id) {
    if (settings_.udp_mux) settings_.udp_mux->impl->routes.RemoveTransaction(id);
  }

  void ServerAnswer(std::map<stun::TxId, ServerTx>::iterator it, const stun::Message& m) {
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

  void StartTurn(const Address& server, const IceServer& creds) {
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

  void GatherDone() {
    if (pending_servers_ == 0 || --pending_servers_ > 0) return;
    agent_->EndOfLocalCandidates();
    if (on_candidate_) on_candidate_(std::nullopt);
  }

  Candidate HostCandidate(const Address& a, Protocol proto, uint16_t pref) const {
    Candidate c;
    c.address = a.Ip();
    c.port = a.port;
    c.protocol = proto;
    c.tcp_type = proto == Protocol::kTcp ? TcpType::kPassive : TcpType::kNone;
    c.priority = CandidatePriority(CandidateType::kHost, proto, c.tcp_type, pref);
    c.foundation = CandidateFoundation(CandidateType::kHost, c.address, proto);
    return c;
  }

  std::shared_ptr<OwnSocket> OpenOwn(const Address& ip, bool any_port = false) {
    uint16_t lo = 0, hi = 0;
    if (settings_.udp_ports && !any_port) std::tie(lo, hi) = *settings_.udp_ports;
    const unsigned span = hi >= lo && hi ? hi - lo + 1u : 1u;
    unsigned start = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&start), sizeof start);
    for (unsigned k = 0; k < std::min(span, 1024u); ++k) {
      const uint16_t port = hi ? static_cast<uint16_t>(lo + (start + k) % span) : 0;
      auto s = core::ListenUdp(ip.Ip(), port);
      if (!s) continue;
      auto own = std::make_shared<OwnSocket>(std::move(*s));
      boost::system::error_code ec;
      const auto ep = own->sock.local_endpoint(ec);
      own->local = ip;
      own->local.port = ep.port();
      return own;
    }
    return nullptr;
  }

  void StartOwn(const std::shared_ptr<OwnSocket>& own, int path) {
    asio::co_spawn(own->sock.get_executor(), ReadOwn(own, weak_from_this(), path),
                   [](std::exception_ptr) {});
  }

  static asio::awaitable<void> ReadOwn(std::shared_ptr<OwnSocket> own,
                                       std::weak_ptr<IceTransportImpl> weak, int path) {
    std::vector<uint8_t> buf(kReceiveRoom);
    const int fd = own->sock.native_handle();
    (void)EnableReceiveOffload(fd);
    for (;;) {
      auto [ec] = co_await own->sock.async_wait(Udp::socket::wait_read, kTuple);
      if (ec == asio::error::operation_aborted || !own->sock.is_open()) co_return;
      if (ec) continue;
      auto self = weak.lock();
      if (!self) co_return;
      // What is waiting, up to a bound so that one busy socket does not hold its thread.
      for (int reads = 0; reads < kReadsPerWake; ++reads) {
        CoalescedRead r;
        const int err = ReadCoalesced(fd, buf, r);
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err != 0) continue;  // ICMP errors, a datagram too large: the socket goes on
        // One task per read: its datagrams reach the strand together and in order.
        asio::post(self->strand_, [self, path, r,
                                   b = std::vector<uint8_t>(buf.begin(), buf.begin() +
                                                                             static_cast<long>(r.bytes))] {
          if (self->closed_) return;
          const size_t step = r.segment == 0 ? b.size() : r.segment;
          if (b.empty()) return self->OnPacket(path, r.from, b);
          for (size_t at = 0; at < b.size() && !self->closed_; at += step) {
            self->OnPacket(path, r.from,
                           std::span<const uint8_t>(b).subspan(at, std::min(step, b.size() - at)));
          }
        });
      }
    }
  }

  void CloseSockets() {
    for (auto& [id, p] : paths_) {
      if (p.own) {
        asio::post(p.own->sock.get_executor(), [own = p.own] {
          boost::system::error_code ec;
          own->sock.close(ec);
        });
      }
      if (p.tcp) p.tcp->Close();
    }
  }

  void DoClose() {
    if (closed_) return;
    for (auto& t : turns_) {
      if (t.client) t.client->Close();
    }
    agent_->Close();  // "closed" reaches the owner
    closed_ = true;
    Unregister();
    timer_.cancel();
    CloseSockets();
    paths_.clear();
    {
      std::lock_guard lock(route_mu_);
      route_.reset();
    }
    // The owner's callbacks may hold the owner; let go of them so nothing keeps itself alive.
    on_receive_ = nullptr;
    on_state_ = nullptr;
    on_selected_ = nullptr;
    on_candidate_ = nullptr;
  }

  IceSettings settings_;
  std::vector<IceServer> servers_;
  Strand strand_;
  asio::steady_timer timer_;
  Clock::time_point armed_{};
  std::unique_ptr<IceAgent> agent_;
  IceCredentials credentials_;
  std::atomic<bool> controlling_;
  bool closed_ = false;
  bool gathering_ = false;
  Clock::time_point stun_deadline_ = kNever;  // STUN servers, their names' lookup included
  int pending_servers_ = 0;
  int tcp_listener_path_ = -1;
  int authenticated_path_ = -1;
  std::map<int, Path> paths_;
  std::map<int, int> mux_paths_;  // mux socket index -> its first path
  std::set<Address> bound_;
  std::vector<Turn> turns_;
  std::map<stun::TxId, ServerTx> server_txs_;
  std::vector<Address> srflx_;
  std::mutex route_mu_;
  std::shared_ptr<const Route> route_;
  std::function<void(std::span<const uint8_t>)> on_receive_;
  std::function<void(TransportState)> on_state_;
  std::function<void(const CandidatePair&)> on_selected_;
  std::function<void(const std::optional<Candidate>&)> on_candidate_;
};

}  // namespace

std::shared_ptr<IceTransport> IceTransport::Create(const IceSettings& settings,
                                                   std::vector<IceServer> servers,
                                                   bool controlling) {
  auto t = std::make_shared<IceTransportImpl>(settings, std::move(servers), controlling);
  t->Init();
  return t;
}

}  // namespace vidaro::rtc
