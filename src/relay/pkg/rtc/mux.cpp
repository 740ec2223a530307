// The shared UDP and TCP ports. Each socket reads on the I/O context it was opened on and hands
// a datagram to its transport there (MuxClient, never under a lock of the mux); the tables of
// the muxes (mux_routes.cpp) are guarded by their own mutexes, taken for a lookup or a change
// and never held while a transport is called.
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/core/socket.h"
#include "relay/pkg/rtc/mux_internal.h"
#include "relay/pkg/rtc/receive_batch.h"

namespace vidaro::rtc {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::Tcp;
using core::Udp;

namespace {

using core::kTuple;
constexpr auto kFirstFrameTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(40);  // consent checks come every few seconds
constexpr size_t kMaxUnclaimed = 128;  // TCP connections not yet named, on the whole port
// A page opens one connection per peer connection, tens of them, and on a busy machine opens
// them all before it sends the first check on any: a host may hold that many at once.
constexpr size_t kMaxUnclaimedPerHost = 64;
// A peer sends its first check as soon as its connection is up; a connection still silent
// after this is the first to give way when its host or the port is full.
constexpr auto kSilentGrace = std::chrono::seconds(2);
constexpr size_t kMaxQueuedBytes = 1 << 20;

Address FromEndpoint(const asio::ip::address& a, uint16_t port) {
  Address out;
  out.port = port;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out.ip.data(), b.data(), 4);
  } else if (a.to_v6().is_v4_mapped()) {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out.ip.data(), b.data() + 12, 4);
  } else {
    out.v6 = true;
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out.ip.data(), b.data(), 16);
  }
  return out;
}

void SpawnLogged(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});  // loops end on their own errors
}

}  // namespace

// ---- UDP ----

namespace {

class UdpMuxImpl : public UdpMux::Impl, public std::enable_shared_from_this<UdpMuxImpl> {
 public:
  // kEvery: a fixed port on every local address, one socket per address, opened as addresses
  // come. kWildcard: one socket on the unspecified address, standing for every IPv4 address
  // the machine has at the time. kOne: one socket on one address.
  enum class Mode { kEvery, kWildcard, kOne };
  UdpMuxImpl(Mode m, uint16_t p, GatherFilters f)
      : mode(m), fixed_port(p), filters(std::move(f)), context(&core::IoContext()) {}

  const Mode mode;
  const uint16_t fixed_port;
  const GatherFilters filters;
  asio::io_context* context;  // the first socket's
  std::atomic<bool> closed{false};

  // Opens a socket on ip:port for `bound` (the address it stands for in kEvery and kOne).
  tiltara::Status Add(const Address& bound, uint16_t p) {
    auto s = core::ListenUdp(bound.Ip(), p);
    if (!s) return s.error();
    auto sock = std::make_shared<Udp::socket>(std::move(*s));
    boost::system::error_code ec;
    sock->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    const auto local = sock->local_endpoint(ec);
    int index;
    {
      std::lock_guard lock(mu);
      if (closed) {
        sock->close(ec);
        return tiltara::Error("listen udp: closed");
      }
      if (socks.empty()) context = &static_cast<asio::io_context&>(sock->get_executor().context());
      if (mode != Mode::kEvery) port = local.port();  // before the mux is handed out
      index = static_cast<int>(socks.size());
      Entry e;
      e.sock = sock;
      e.bound = bound;
      e.bound.port = local.port();
      socks.push_back(std::move(e));
    }
    SpawnLogged(sock->get_executor(), Receive(shared_from_this(), sock, index));
    return {};
  }

  std::vector<Socket> Refresh(const std::vector<LocalInterface>& interfaces) override {
    const auto udp = SelectAddresses(interfaces, filters, "udp");
    if (mode == Mode::kEvery) {
      for (const auto& i : udp) {
        bool have;
        {
          std::lock_guard lock(mu);
          have = std::any_of(socks.begin(), socks.end(),
                             [&](const Entry& e) { return e.bound.Ip() == i.address.Ip(); });
        }
        // An address that cannot be bound yet (taken, or still settling) is tried again by
        // the next gathering.
        if (!have) (void)Add(i.address, fixed_port);
      }
    }
    std::lock_guard lock(mu);
    std::vector<Socket> out;
    for (const auto& e : socks) {
      Socket s;
      s.fd = e.sock->native_handle();
      for (const auto& i : udp) {
        if (mode == Mode::kWildcard ? !i.address.v6 : i.address.Ip() == e.bound.Ip()) {
          Address a = i.address;
          a.port = e.bound.port;
          s.advertised.push_back(a);
        }
      }
      if (mode == Mode::kOne) s.advertised = {e.bound};
      out.push_back(std::move(s));
    }
    return out;
  }

  int Fd(int index) const override {
    std::lock_guard lock(mu);
    return index >= 0 && static_cast<size_t>(index) < socks.size()
               ? socks[static_cast<size_t>(index)].sock->native_handle()
               : -1;
  }

  asio::io_context& Context() const override {
    std::lock_guard lock(mu);
    return *context;
  }

  static asio::awaitable<void> Receive(std::shared_ptr<UdpMuxImpl> self,
                                       std::shared_ptr<Udp::socket> socket, int index) {
    std::vector<uint8_t> buf(kReceiveRoom);
    Udp::socket& sock = *socket;
    const int fd = sock.native_handle();
    (void)EnableReceiveOffload(fd);
    for (;;) {
      auto [ec] = co_await sock.async_wait(Udp::socket::wait_read, kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || self->closed) co_return;
        continue;
      }
      // What is waiting, up to a bound so that one busy port does not hold its thread.
      for (int reads = 0; reads < kReadsPerWake && !self->closed; ++reads) {
        const int err = ReadDatagrams(fd, buf, [&](const Address& from, std::span<const uint8_t> p) {
          if (auto c = self->routes.Route(from, p)) c->OnMuxPacket(false, index, from, p);
        });
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        // Other errors (ICMP, a datagram too large) end that read only: the socket goes on.
      }
    }
  }

  void Close() override {
    if (closed.exchange(true)) return;
    std::lock_guard lock(mu);
    for (auto& e : socks) {
      asio::post(e.sock->get_executor(), [s = e.sock] {
        boost::system::error_code ec;
        s->close(ec);
      });
    }
  }

 private:
  struct Entry {
    std::shared_ptr<Udp::socket> sock;
    Address bound;  // with its port
  };
  mutable std::mutex mu;
  std::vector<Entry> socks;  // only ever appended to while open
};

}  // namespace

tiltara::Result<std::shared_ptr<UdpMux>> UdpMux::Listen(const std::string& host, uint16_t port,
                                                        const GatherFilters& filters) {
  using Mode = UdpMuxImpl::Mode;
  auto ifaces = ListInterfaces();
  std::vector<LocalInterface> udp;
  if (ifaces) udp = SelectAddresses(*ifaces, filters, "udp");
  const bool unspecified = host.empty() || host == "0.0.0.0";
  std::shared_ptr<UdpMuxImpl> impl;
  if (unspecified && port != 0) {
    // The addresses of the moment; later ones get their sockets as gatherings find them.
    impl = std::make_shared<UdpMuxImpl>(Mode::kEvery, port, filters);
    impl->port = port;
    for (const auto& i : udp) {
      if (auto st = impl->Add(i.address, port); !st) {
        impl->Close();
        return st.error();
      }
    }
  } else {
    auto bound = Address::Parse(host.empty() ? "0.0.0.0" : host, 0);
    if (!bound) return tiltara::Error("listen udp " + host + ": not an address");
    impl = std::make_shared<UdpMuxImpl>(bound->IsUnspecified() ? Mode::kWildcard : Mode::kOne,
                                        port, filters);
    if (auto st = impl->Add(*bound, port); !st) return st.error();
  }
  auto mux = std::make_shared<UdpMux>();
  mux->impl = impl;
  return mux;
}

UdpMux::~UdpMux() {
  if (impl) impl->Close();
}
uint16_t UdpMux::port() const { return impl->port; }
void UdpMux::Close() { impl->Close(); }

// ---- TCP ----

namespace {

class TcpMuxImpl;

class TcpConnImpl : public TcpConn, public std::enable_shared_from_this<TcpConnImpl> {
 public:
  TcpConnImpl(Tcp::socket s, std::weak_ptr<TcpMuxImpl> mux)
      : sock_(std::move(s)), mux_(std::move(mux)), path_(NewPathId()) {
    boost::system::error_code ec;
    const auto l = sock_.local_endpoint(ec);
    local_ = FromEndpoint(l.address(), l.port());
    const auto r = sock_.remote_endpoint(ec);
    remote_ = FromEndpoint(r.address(), r.port());
  }
  int path() const override { return path_; }
  Address local() const override { return local_; }

  void Send(std::span<const uint8_t> frame) override {
    if (frame.size() > 0xffff) return;
    std::vector<uint8_t> b(2 + frame.size());
    b[0] = static_cast<uint8_t>(frame.size() >> 8);
    b[1] = static_cast<uint8_t>(frame.size());
    std::memcpy(b.data() + 2, frame.data(), frame.size());
    asio::post(sock_.get_executor(), [self = shared_from_this(), b = std::move(b)]() mutable {
      if (self->closed_ || self->queued_ + b.size() > kMaxQueuedBytes) return;
      self->queued_ += b.size();
      self->queue_.push_back(std::move(b));
      if (!self->writing_) {
        self->writing_ = true;
        SpawnLogged(self->sock_.get_executor(), WriteLoop(self));
      }
    });
  }

  void Close() override {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      boost::system::error_code ec;
      self->sock_.close(ec);
    });
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<TcpConnImpl> self) {
    while (!self->queue_.empty() && !self->closed_) {
      std::vector<uint8_t> b = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->queued_ -= b.size();
      asio::steady_timer t(self->sock_.get_executor(), std::chrono::seconds(10));
      auto r = co_await (asio::async_write(self->sock_, asio::buffer(b), kTuple) ||
                         t.async_wait(kTuple));
      if (r.index() == 1 || std::get<0>(std::get<0>(r))) {
        self->closed_ = true;
        boost::system::error_code ec;
        self->sock_.close(ec);
      }
    }
    self->writing_ = false;
  }

  // Reads frames: the first names the owner, the rest go to it.
  static asio::awaitable<void> ReadLoop(std::shared_ptr<TcpConnImpl> self);

  Tcp::socket sock_;
  std::weak_ptr<TcpMuxImpl> mux_;
  const int path_;
  Address local_, remote_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

class TcpMuxImpl : public TcpMux::Impl, public std::enable_shared_from_this<TcpMuxImpl> {
 public:
  explicit TcpMuxImpl(Tcp::acceptor a) : acceptor(std::move(a)) {}
  Tcp::acceptor acceptor;
  std::atomic<bool> closed{false};

  // Unclaimed connections by source: an IPv4 address, or an IPv6 /64 (one host has them all).
  static Address HostOf(Address a) {
    a.port = 0;
    if (a.v6) std::fill(a.ip.begin() + 8, a.ip.end(), 0);
    return a;
  }
  // A place among the unclaimed connections for `conn`; one that gives its place up comes back
  // as `evicted`, to be closed. A host at its share replaces its own oldest connection once
  // that one has been silent past the grace, else the newcomer is refused. A full port gives
  // up its oldest connection silent past the grace, else the oldest of the host that holds
  // the most, if that host holds more than the newcomer's: silent connections from one
  // address or many cannot keep a real peer out, nor one host's flood another's burst.
  bool TakeSlot(const std::shared_ptr<TcpConnImpl>& conn, std::shared_ptr<TcpConnImpl>& evicted);
  // False when the connection no longer holds a place (it was evicted).
  bool ReleaseSlot(const TcpConnImpl* conn);

  struct Held {
    const TcpConnImpl* raw;
    std::weak_ptr<TcpConnImpl> conn;
    std::chrono::steady_clock::time_point since;  // accepted
  };
  std::mutex hosts_mu;
  std::map<Address, std::deque<Held>> unclaimed_by_host;  // oldest first
  size_t unclaimed = 0;                                   // all of them

  static asio::awaitable<void> Accept(std::shared_ptr<TcpMuxImpl> self) {
    std::chrono::milliseconds pause{0};
    for (;;) {
      auto [ec, s] =
          co_await self->acceptor.async_accept(asio::make_strand(core::IoContext()), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || self->closed) co_return;
        // Out of descriptors or similar: a short pause, not a spin, while the table is full.
        pause = core::NextAcceptPause(pause);
        co_await core::Sleep(pause);
        continue;
      }
      pause = std::chrono::milliseconds(0);
      boost::system::error_code oec;
      s.set_option(Tcp::no_delay(true), oec);
      auto conn = std::make_shared<TcpConnImpl>(std::move(s), self);
      std::shared_ptr<TcpConnImpl> evicted;
      if (!self->TakeSlot(conn, evicted)) continue;  // dropped: closes at once
      if (evicted) evicted->Close();
      SpawnLogged(conn->sock_.get_executor(), TcpConnImpl::ReadLoop(conn));
    }
  }

  void Close() override {
    if (closed.exchange(true)) return;
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
  }
};

asio::awaitable<void> TcpConnImpl::ReadLoop(std::shared_ptr<TcpConnImpl> self) {
  std::vector<uint8_t> buf;  // grown to the largest frame: a silent connection costs none
  std::shared_ptr<MuxClient> owner;
  auto mux = self->mux_.lock();  // its place was taken when it was accepted
  if (!mux) co_return;
  bool claimed = false;
  for (;;) {
    asio::steady_timer t(self->sock_.get_executor(), claimed ? kIdleTimeout : kFirstFrameTimeout);
    uint8_t head[2];
    auto r = co_await (asio::async_read(self->sock_, asio::buffer(head), kTuple) ||
                       t.async_wait(kTuple));
    if (r.index() == 1 || std::get<0>(std::get<0>(r))) break;
    const size_t len = static_cast<size_t>((head[0] << 8) | head[1]);
    if (len == 0) continue;
    if (buf.size() < len) buf.resize(len);
    t.expires_after(std::chrono::seconds(10));
    auto r2 = co_await (asio::async_read(self->sock_, asio::buffer(buf.data(), len), kTuple) ||
                        t.async_wait(kTuple));
    if (r2.index() == 1 || std::get<0>(std::get<0>(r2))) break;
    std::span<const uint8_t> frame(buf.data(), len);
    if (!claimed) {
      // Only a STUN request naming a known ufrag may claim the connection.
      const std::string_view user = stun::PeekUsername(frame);
      if (user.empty()) break;
      owner = mux->routes.ByUfrag(user.substr(0, user.find(':')));
      if (!owner) break;
      if (!mux->ReleaseSlot(self.get())) {  // evicted while this frame came: it is closing
        owner.reset();
        break;
      }
      claimed = true;
      mux.reset();
      owner->OnTcpConnection(self, self->remote_, std::vector<uint8_t>(frame.begin(), frame.end()));
      continue;
    }
    owner->OnMuxPacket(true, self->path_, self->remote_, frame);
  }
  if (!claimed && mux) mux->ReleaseSlot(self.get());
  self->closed_ = true;
  boost::system::error_code ec;
  self->sock_.close(ec);
  if (owner) owner->OnMuxPacket(true, self->path_, self->remote_, {});  // empty: the path ended
}

bool TcpMuxImpl::TakeSlot(const std::shared_ptr<TcpConnImpl>& conn,
                          std::shared_ptr<TcpConnImpl>& evicted) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(hosts_mu);
  const Address host = HostOf(conn->remote_);
  const auto none = unclaimed_by_host.end();
  auto mine = unclaimed_by_host.find(host);
  const size_t held = mine == none ? 0 : mine->second.size();
  // Every list is oldest first and never empty; an unclaimed connection has not yet sent a
  // whole first frame (one claims it or ends it at once).
  auto silent = [&](decltype(mine) it) { return now - it->second.front().since >= kSilentGrace; };
  auto victim = none;
  if (held >= kMaxUnclaimedPerHost) {
    if (!silent(mine)) return false;
    victim = mine;
  } else if (unclaimed >= kMaxUnclaimed) {
    auto most = none;
    for (auto it = unclaimed_by_host.begin(); it != none; ++it) {
      if (silent(it) && (victim == none || it->second.front().since < victim->second.front().since))
        victim = it;
      if (most == none || it->second.size() > most->second.size()) most = it;
    }
    if (victim == none) {
      if (most == none || most->second.size() <= held) return false;
      victim = most;
    }
  }
  if (victim != none) {
    evicted = victim->second.front().conn.lock();  // gone already: its place is free all the same
    victim->second.pop_front();
    if (victim->second.empty()) unclaimed_by_host.erase(victim);
    --unclaimed;
  }
  unclaimed_by_host[host].push_back({conn.get(), conn, now});
  ++unclaimed;
  return true;
}

bool TcpMuxImpl::ReleaseSlot(const TcpConnImpl* conn) {
  std::lock_guard lock(hosts_mu);
  auto it = unclaimed_by_host.find(HostOf(conn->remote_));
  if (it == unclaimed_by_host.end()) return false;
  auto& list = it->second;
  auto at = std::find_if(list.begin(), list.end(), [conn](const Held& h) { return h.raw == conn; });
  if (at == list.end()) return false;
  list.erase(at);
  if (list.empty()) unclaimed_by_host.erase(it);
  --unclaimed;
  return true;
}

}  // namespace

tiltara::Result<std::shared_ptr<TcpMux>> TcpMux::Listen(const std::string& host, uint16_t port) {
  auto a = core::ListenTcp(host, port);
  if (!a) return a.error();
  auto impl = std::make_shared<TcpMuxImpl>(std::move(*a));
  boost::system::error_code ec;
  const auto ep = impl->acceptor.local_endpoint(ec);
  impl->bound = FromEndpoint(ep.address(), ep.port());
  SpawnLogged(impl->acceptor.get_executor(), TcpMuxImpl::Accept(impl));
  auto mux = std::make_shared<TcpMux>();
  mux->impl = impl;
  return mux;
}

TcpMux::~TcpMux() {
  if (impl) impl->Close();
}
uint16_t TcpMux::port() const { return impl->bound.port; }
void TcpMux::Close() { impl->Close(); }

}  // namespace vidaro::rtc
