#ifndef TILTARA_TESTS_UNIT_DEVICE_TEST_SUPPORT_H_
#define TILTARA_TESTS_UNIT_DEVICE_TEST_SUPPORT_H_

// Loopback peers, a pseudo-terminal and a recording window context for the device tests.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/context.h"

namespace tiltara::device::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Waits up to `limit` for `ok()` to hold, polling; for states with no event to wait on.
inline bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Records every emitted event.
class FakeContext : public shell::Context {
 public:
  void EmitEvent(const std::string& name, nlohmann::json args) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, std::move(args)});
    cv_.notify_all();
  }

  struct Event {
    std::string name;
    nlohmann::json args;
  };

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // The hex texts of all "DataTransmission" events, joined.
  std::string Joined() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : events_) out += e.args.at(0).get<std::string>();
    return out;
  }
  // Waits until the joined hex text has at least `chars` characters.
  bool WaitChars(size_t chars, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.args.at(0).get_ref<const std::string&>().size();
      return n >= chars;
    });
  }
  bool WaitCount(size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

inline std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline bool Readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A UDP socket on 127.0.0.1 (port 0 unless given) that talks to one peer port.
class UdpPeer {
 public:
  UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = Loopback(0);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("bind");
    }
  }
  uint16_t port() const { return LocalPort(fd_.get()); }
  void Send(uint16_t to, const Bytes& b) {
    sockaddr_in a = Loopback(to);
    ::sendto(fd_.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram and the port it came from, or nothing within `limit`.
  std::optional<std::pair<Bytes, uint16_t>> Receive(std::chrono::milliseconds limit = 5s) {
    if (!Readable(fd_.get(), limit)) return std::nullopt;
    Bytes b(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(fd_.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return std::make_pair(std::move(b), ntohs(from.sin_port));
  }

 private:
  Fd fd_;
};

// A TCP listener on 127.0.0.1, port 0.
class TcpListener {
 public:
  explicit TcpListener(int backlog = 8) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a = Loopback(0);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), backlog) != 0) {
      throw std::runtime_error("listen");
    }
  }
  uint16_t port() const { return LocalPort(fd_.get()); }
  Fd Accept(std::chrono::milliseconds limit = 5s) {
    if (!Readable(fd_.get(), limit)) return Fd();
    return Fd(::accept(fd_.get(), nullptr, nullptr));
  }

 private:
  Fd fd_;
};

// A plain client connection to a loopback port (fills a listener's queue in the tests).
inline Fd ConnectLoopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(port);
  ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

inline bool WriteAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads from a stream until `want` bytes have arrived or `limit` passes.
inline Bytes ReadSome(int fd, size_t want, std::chrono::milliseconds limit = 5s) {
  Bytes out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) break;
    uint8_t buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// A pseudo-terminal pair; the link opens the slave by name, the test talks on the master. The
// test keeps its own slave descriptor so the master never sees a hang-up.
class Pty {
 public:
  Pty() {
    int m = -1, s = -1;
    char name[256] = {};
    if (::openpty(&m, &s, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    master_ = Fd(m);
    slave_ = Fd(s);
    name_ = name;
  }
  const std::string& name() const { return name_; }
  int master() const { return master_.get(); }
  void CloseMaster() { master_.Reset(); }
  bool Write(const Bytes& b) {
    return ::write(master_.get(), b.data(), b.size()) == ssize_t(b.size());
  }

 private:
  Fd master_, slave_;
  std::string name_;
};

// Threads of this process now.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace tiltara::device::testing

#endif  // TILTARA_TESTS_UNIT_DEVICE_TEST_SUPPORT_H_
