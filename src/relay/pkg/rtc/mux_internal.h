#ifndef VIDARO_PKG_RTC_MUX_INTERNAL_H_
#define VIDARO_PKG_RTC_MUX_INTERNAL_H_

// What the shared ports and the transports tell each other (private to this folder).

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/pkg/rtc/address.h"
#include "relay/pkg/rtc/gather.h"
#include "relay/pkg/rtc/ice_transport.h"
#include "relay/pkg/rtc/stun.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vidaro::rtc {

// Path numbers are unique in the process, so a TCP connection can name itself.
int NewPathId();

// sockaddr forms of an Address.
socklen_t ToSockaddr(const Address& a, sockaddr_storage& out);
Address FromSockaddr(const sockaddr* sa);
// One datagram on a socket descriptor, without waiting (a full buffer drops it, as the
// network would).
void SendDatagram(int fd, const Address& to, std::span<const uint8_t> bytes);

class TcpConn;

// A transport as the muxes see it. Called on a socket's thread, never under a mux lock.
class MuxClient {
 public:
  virtual ~MuxClient() = default;
  // `socket` is the index of the mux socket (UDP) or the connection's path (TCP).
  virtual void OnMuxPacket(bool tcp, int socket, const Address& from,
                           std::span<const uint8_t> bytes) = 0;
  virtual void OnTcpConnection(std::shared_ptr<TcpConn> conn, const Address& from,
                               std::vector<uint8_t> first) = 0;
};

// A passive ICE-TCP connection: RFC 4571 frames both ways.
class TcpConn {
 public:
  virtual ~TcpConn() = default;
  virtual int path() const = 0;
  virtual Address local() const = 0;
  virtual void Send(std::span<const uint8_t> frame) = 0;  // any thread; bounded queue
  virtual void Close() = 0;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct TxIdHash {
  size_t operator()(const stun::TxId& t) const noexcept {
    uint64_t h;
    std::memcpy(&h, t.data(), sizeof h);
    return static_cast<size_t>(h);
  }
};

// The routing tables both muxes share in form: ufrag, then remote address, then (for STUN
// answers from servers) transaction id.
class MuxRoutes {
 public:
  void AddUfrag(const std::string& ufrag, std::weak_ptr<MuxClient> c);
  void RemoveClient(const MuxClient* c);
  void BindAddress(const Address& a, std::weak_ptr<MuxClient> c);
  void AddTransaction(const stun::TxId& tx, std::weak_ptr<MuxClient> c);
  void RemoveTransaction(const stun::TxId& tx);
  std::shared_ptr<MuxClient> ByUfrag(std::string_view ufrag) const;
  // Who a datagram from `from` is for; nothing is allocated for one nobody knows.
  std::shared_ptr<MuxClient> Route(const Address& from, std::span<const uint8_t> p) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<MuxClient>, StringHash, std::equal_to<>> ufrags_;
  std::unordered_map<Address, std::weak_ptr<MuxClient>, AddressHash> addresses_;
  std::unordered_map<stun::TxId, std::weak_ptr<MuxClient>, TxIdHash> transactions_;
};

struct UdpMux::Impl {
  virtual ~Impl() = default;
  MuxRoutes routes;
  // Per socket: its descriptor and the addresses it stands for now (several when bound to a
  // wildcard address, none when its address has gone from the machine).
  struct Socket {
    int fd = -1;
    std::vector<Address> advertised;
  };
  // The sockets after following the machine's addresses as `interfaces` lists them (a
  // gathering's own list): with a fixed port on every address, a socket is opened on each new
  // address; each socket then stands for the addresses it has now. A socket keeps its index
  // and descriptor until the mux closes. Any thread.
  virtual std::vector<Socket> Refresh(const std::vector<LocalInterface>& interfaces) = 0;
  virtual int Fd(int index) const = 0;
  // The context the port reads on first: transports on this port run their strands there,
  // so a datagram reaches its transport without waking another thread.
  virtual boost::asio::io_context& Context() const = 0;
  virtual void Close() = 0;
  uint16_t port = 0;
};

struct TcpMux::Impl {
  virtual ~Impl() = default;
  MuxRoutes routes;
  Address bound;  // the listener's address (unspecified: every address)
  virtual void Close() = 0;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_MUX_INTERNAL_H_
