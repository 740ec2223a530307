#ifndef VIDARO_PKG_RTC_ICE_TRANSPORT_INTERNAL_H_
#define VIDARO_PKG_RTC_ICE_TRANSPORT_INTERNAL_H_

// The ICE transport's one class, shared by its two halves (private to this folder):
// ice_transport.cpp holds the paths (mux sockets, own sockets, TCP connections, TURN
// allocations), the routing of what is sent and received on them, and closing;
// ice_gather.cpp holds gathering (host, server-reflexive and relay candidates) and the STUN
// server transactions.
//
// Threads: everything of a transport runs on its strand (on the UDP mux's context when there
// is one, so a datagram reaches it without waking another thread): the calls of its owner are
// posted there in call order, the muxes' socket threads hand it datagrams and TCP connections
// there (MuxClient), its own sockets' read loops post there, lookups of server names come back
// there, and every callback to the owner is made from there. Send alone runs on the caller's
// thread (the DTLS and SRTP layers), reading the selected route under route_mu_ and writing on
// its descriptor or connection directly.
//
// Locks: route_mu_ guards the selected route and is a leaf: nothing else is locked under it.
// The muxes' locks (routing tables, sockets, TCP places) and the lookup table's are taken by
// the mux or lookup code alone, for a table change or a lookup, and never while the mux calls
// a transport; no lock of the transport is held when it calls them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "relay/core/socket.h"
#include "relay/pkg/rtc/ice_transport.h"
#include "relay/pkg/rtc/mux_internal.h"
#include "relay/pkg/rtc/turn.h"

namespace vidaro::rtc::transport_internal {
namespace asio = boost::asio;
using core::Udp;
using Strand = asio::strand<asio::io_context::executor_type>;

struct ServerUrl {
  bool turn = false;
  std::string host;
  uint16_t port = 3478;
  bool udp = true;
};

// A UDP socket of one transport (host candidates without a mux, TURN allocations).
struct OwnSocket {
  explicit OwnSocket(Udp::socket s) : sock(std::move(s)) {}
  Udp::socket sock;
  Address local;
};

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
  IceTransportImpl(const IceSettings& settings, std::vector<IceServer> servers, bool controlling);
  void Init();  // after construction: the muxes learn its ufrag
  ~IceTransportImpl() override;

  // ---- IceTransport ----
  IceCredentials LocalCredentials() const override { return credentials_; }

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
  tiltara::Status Send(std::span<const uint8_t> packet) override;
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
  void OnMuxPacket(bool tcp, int socket, const Address& from, std::span<const uint8_t> p) override;
  void OnTcpConnection(std::shared_ptr<TcpConn> conn, const Address& from,
                       std::vector<uint8_t> first) override;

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

  // ---- paths and send routing ----
  void Unregister();
  void SetRoute(int path, const Address& to);
  void BindRemote(int path, const Address& from);
  void SendOn(int path, const Address& to, std::span<const uint8_t> b);
  void OnPacket(int path, const Address& from, std::span<const uint8_t> b);
  void FromPeer(int path, const Address& from, std::span<const uint8_t> b);
  // Runs the agent's timers and the servers' retransmissions and deadlines; arms the next wake.
  void Step();
  void StepServerTxs(Clock::time_point now, Clock::time_point& wake);

  // ---- gathering and STUN server transactions (ice_gather.cpp) ----
  void Emit(const Candidate& c, int path);
  void DoGather();
  static asio::awaitable<void> Resolve(std::shared_ptr<IceTransportImpl> self, ServerUrl u,
                                       IceServer server, std::vector<int> udp_paths);
  void StartServerTx(int path, const Address& server);
  void ForgetTx(const stun::TxId& id);
  void ServerAnswer(std::map<stun::TxId, ServerTx>::iterator it, const stun::Message& m);
  void StartTurn(const Address& server, const IceServer& creds);
  void GatherDone();
  Candidate HostCandidate(const Address& a, Protocol proto, uint16_t pref) const;

  // ---- own sockets and closing ----
  std::shared_ptr<OwnSocket> OpenOwn(const Address& ip, bool any_port = false);
  void StartOwn(const std::shared_ptr<OwnSocket>& own, int path);
  static asio::awaitable<void> ReadOwn(std::shared_ptr<OwnSocket> own,
                                       std::weak_ptr<IceTransportImpl> weak, int path);
  void CloseSockets();
  void DoClose();

  IceSettings settings_;
  std::vector<IceServer> servers_;
  Strand strand_;
  asio::steady_timer timer_;
  Clock::time_point armed_{};
  std::unique_ptr<IceAgent> agent_;
  IceCredentials credentials_;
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

}  // namespace vidaro::rtc::transport_internal

#endif  // VIDARO_PKG_RTC_ICE_TRANSPORT_INTERNAL_H_
