// What the shared ports and the transports share: the routing tables that name the transport a
// datagram or a connection is for, the sockaddr forms of an address, path numbers and the one
// datagram send. No sockets are read here; the ports' reading is in mux.cpp.
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "relay/pkg/rtc/mux_internal.h"

namespace vidaro::rtc {

int NewPathId() {
  static std::atomic<int> next{1};
  return next.fetch_add(1);
}

socklen_t ToSockaddr(const Address& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&out);
  s->sin_family = AF_INET;
  s->sin_port = htons(a.port);
  std::memcpy(&s->sin_addr, a.ip.data(), 4);
  return sizeof(sockaddr_in);
}

Address FromSockaddr(const sockaddr* sa) {
  Address a;
  if (sa->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    a.port = ntohs(s->sin6_port);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&s->sin6_addr, kMapped, 12) == 0) {
      std::memcpy(a.ip.data(), reinterpret_cast<const uint8_t*>(&s->sin6_addr) + 12, 4);
    } else {
      a.v6 = true;
      std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    }
  } else {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    a.port = ntohs(s->sin_port);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
  }
  return a;
}

void SendDatagram(int fd, const Address& to, std::span<const uint8_t> bytes) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(to, ss);
  (void)::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&ss), len);
}

void MuxRoutes::AddUfrag(const std::string& ufrag, std::weak_ptr<MuxClient> c) {
  std::lock_guard lock(mu_);
  ufrags_[ufrag] = std::move(c);
}

void MuxRoutes::RemoveClient(const MuxClient* c) {
  std::lock_guard lock(mu_);
  auto is = [c](const std::weak_ptr<MuxClient>& w) {
    auto s = w.lock();
    return !s || s.get() == c;
  };
  std::erase_if(ufrags_, [&](const auto& kv) { return is(kv.second); });
  std::erase_if(addresses_, [&](const auto& kv) { return is(kv.second); });
  std::erase_if(transactions_, [&](const auto& kv) { return is(kv.second); });
}

void MuxRoutes::BindAddress(const Address& a, std::weak_ptr<MuxClient> c) {
  std::lock_guard lock(mu_);
  addresses_[a] = std::move(c);
}

void MuxRoutes::AddTransaction(const stun::TxId& tx, std::weak_ptr<MuxClient> c) {
  std::lock_guard lock(mu_);
  transactions_[tx] = std::move(c);
}

void MuxRoutes::RemoveTransaction(const stun::TxId& tx) {
  std::lock_guard lock(mu_);
  transactions_.erase(tx);
}

std::shared_ptr<MuxClient> MuxRoutes::ByUfrag(std::string_view ufrag) const {
  std::lock_guard lock(mu_);
  auto it = ufrags_.find(ufrag);
  return it == ufrags_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<MuxClient> MuxRoutes::Route(const Address& from, std::span<const uint8_t> p) const {
  if (stun::LooksLikeStun(p)) {
    if (p[0] & 0x01) {  // an answer: the transaction first (servers answer several transports)
      // Some agents echo the request's USERNAME in their answers; its first half is then
      // their own ufrag, not ours, so answers never route by it.
      stun::TxId tx;
      std::memcpy(tx.data(), p.data() + 8, 12);
      std::lock_guard lock(mu_);
      if (auto it = transactions_.find(tx); it != transactions_.end()) return it->second.lock();
    } else if (const std::string_view user = stun::PeekUsername(p); !user.empty()) {
      const size_t colon = user.find(':');
      return ByUfrag(user.substr(0, colon));
    }
  }
  std::lock_guard lock(mu_);
  auto it = addresses_.find(from);
  return it == addresses_.end() ? nullptr : it->second.lock();
}

}  // namespace vidaro::rtc
