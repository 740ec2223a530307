// The ICE transport's paths and send routing: the shared port's sockets, sockets of its own,
// passive TCP connections and TURN allocations as paths of the agent; what the agent and the
// layers above send goes out on the path it names, and what arrives on a path reaches the
// agent, a server transaction or the layers above.
//
// Threads: all of it runs on the transport's strand, except Send (the caller's thread: the
// DTLS and SRTP layers), OnMuxPacket and OnTcpConnection (the mux's socket threads, which hand
// over to the strand) and ReadOwn (an own socket's context, which posts to the strand).
// Locks: route_mu_ alone, a leaf; the mux's locks are taken inside its calls, never with
// route_mu_ held. More in ice_transport_internal.h.
#include "relay/pkg/rtc/ice_transport.h"

// GCC 12 takes an awaitable frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/pkg/rtc/demux.h"
#include "relay/pkg/rtc/ice_transport_internal.h"
#include "relay/pkg/rtc/receive_batch.h"
#include "relay/pkg/rtc/send_batch.h"

namespace vidaro::rtc {
namespace transport_internal {

using core::kTuple;

IceTransportImpl::IceTransportImpl(const IceSettings& settings, std::vector<IceServer> servers,
                                   bool controlling)
    : settings_(settings),
      servers_(std::move(servers)),
      strand_(asio::make_strand(settings.udp_mux ? settings.udp_mux->impl->Context()
                                                 : core::IoContext())),
      timer_(strand_) {
  IceAgentConfig cfg = settings.agent;
  cfg.local = NewIceCredentials();
  cfg.controlling = controlling;
  credentials_ = cfg.local;
  IceAgent::Hooks hooks;
  hooks.send = [this](int path, const Address& to, std::vector<uint8_t> b) { SendOn(path, to, b); };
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

void IceTransportImpl::Init() {
  if (settings_.udp_mux)
    settings_.udp_mux->impl->routes.AddUfrag(credentials_.ufrag, weak_from_this());
  if (settings_.tcp_mux)
    settings_.tcp_mux->impl->routes.AddUfrag(credentials_.ufrag, weak_from_this());
}

IceTransportImpl::~IceTransportImpl() {
  Unregister();
  CloseSockets();  // an owner that never called Close leaves no socket behind
}

tiltara::Status IceTransportImpl::Send(std::span<const uint8_t> packet) {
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

void IceTransportImpl::OnMuxPacket(bool tcp, int socket, const Address& from,
                                   std::span<const uint8_t> p) {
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

void IceTransportImpl::OnTcpConnection(std::shared_ptr<TcpConn> conn, const Address& from,
                                       std::vector<uint8_t> first) {
  asio::post(
      strand_, [self = shared_from_this(), conn = std::move(conn), from, first = std::move(first)] {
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

void IceTransportImpl::Unregister() {
  if (settings_.udp_mux) settings_.udp_mux->impl->routes.RemoveClient(this);
  if (settings_.tcp_mux) settings_.tcp_mux->impl->routes.RemoveClient(this);
}

void IceTransportImpl::SetRoute(int path, const Address& to) {
  auto r = std::make_shared<Route>();
  r->path = path;
  r->to = to;
  auto it = paths_.find(path);
  if (it == paths_.end()) return;
  const Path& p = it->second;
  if (p.kind == Path::kMuxUdp) {
    r->fd = settings_.udp_mux->impl->Fd(p.mux_socket);
    r->shared = true;
  }
  if (p.kind == Path::kOwnUdp) r->fd = p.own->sock.native_handle();
  if (p.kind == Path::kTcp) r->tcp = p.tcp;
  std::lock_guard lock(route_mu_);
  route_ = std::move(r);
}

void IceTransportImpl::BindRemote(int path, const Address& from) {
  auto it = paths_.find(path);
  if (it == paths_.end() || it->second.kind != Path::kMuxUdp) return;
  if (bound_.size() >= settings_.agent.max_pairs || !bound_.insert(from).second) return;
  settings_.udp_mux->impl->routes.BindAddress(from, weak_from_this());
}

void IceTransportImpl::SendOn(int path, const Address& to, std::span<const uint8_t> b) {
  auto it = paths_.find(path);
  if (it == paths_.end()) return;
  Path& p = it->second;
  switch (p.kind) {
    case Path::kMuxUdp:
      BindRemote(path, to);  // its answers come back by address
      SendDatagram(settings_.udp_mux->impl->Fd(p.mux_socket), to, b);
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

void IceTransportImpl::OnPacket(int path, const Address& from, std::span<const uint8_t> b) {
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

void IceTransportImpl::FromPeer(int path, const Address& from, std::span<const uint8_t> b) {
  const PacketKind kind = Classify(b);
  if (kind == PacketKind::kStun) {
    auto m = stun::Parse(b);
    if (!m) return;
    if (auto tx = server_txs_.find(m->tx()); tx != server_txs_.end()) {
      if (tx->second.server == from && tx->second.path == path) ServerAnswer(tx, *m);
      return;
    }
    agent_->HandleStun(path, from, *m, Clock::now());
    Step();
    return;
  }
  if (kind == PacketKind::kDtls || kind == PacketKind::kRtp || kind == PacketKind::kRtcp) {
    if (on_receive_ && agent_->Knows(path, from)) on_receive_(b);
  }
}

void IceTransportImpl::Step() {
  if (closed_) return;
  const auto now = Clock::now();
  Clock::time_point wake = agent_->Tick(now);
  for (auto& t : turns_) {
    if (t.client && !t.failed) wake = std::min(wake, t.client->Tick(now));
  }
  StepServerTxs(now, wake);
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

std::shared_ptr<OwnSocket> IceTransportImpl::OpenOwn(const Address& ip, bool any_port) {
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
    // Room for a burst as the shared port has (a peer's queue leaving at once when ICE is up):
    // what the default buffer drops comes again by NACK, late, or not at all.
    own->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    const auto ep = own->sock.local_endpoint(ec);
    own->local = ip;
    own->local.port = ep.port();
    return own;
  }
  return nullptr;
}

void IceTransportImpl::StartOwn(const std::shared_ptr<OwnSocket>& own, int path) {
  asio::co_spawn(own->sock.get_executor(), ReadOwn(own, weak_from_this(), path),
                 [](std::exception_ptr) {});
}

asio::awaitable<void> IceTransportImpl::ReadOwn(std::shared_ptr<OwnSocket> own,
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
                                 b = std::vector<uint8_t>(
                                     buf.begin(), buf.begin() + static_cast<long>(r.bytes))] {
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

void IceTransportImpl::CloseSockets() {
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

void IceTransportImpl::DoClose() {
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

}  // namespace transport_internal

std::shared_ptr<IceTransport> IceTransport::Create(const IceSettings& settings,
                                                   std::vector<IceServer> servers,
                                                   bool controlling) {
  auto t = std::make_shared<transport_internal::IceTransportImpl>(settings, std::move(servers),
                                                                  controlling);
  t->Init();
  return t;
}

}  // namespace vidaro::rtc
