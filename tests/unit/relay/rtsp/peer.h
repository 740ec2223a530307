#ifndef TESTS_UNIT_RELAY_RTSP_PEER_H_
#define TESTS_UNIT_RELAY_RTSP_PEER_H_

// A scripted peer on loopback for the connection's tests: plain blocking sockets, so the
// connection under test never talks to its own kind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace vidaro::rtsp::testing {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(const std::string& s) const {
    size_t at = 0;
    while (at < s.size()) {
      ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // Reads until `until` appears (or the peer closes, or `timeout` passes); returns all read.
  std::string ReadUntil(const std::string& until,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (buf_.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (!ReadSome(end)) break;
    }
    size_t at = buf_.find(until);
    if (at == std::string::npos) return std::exchange(buf_, {});
    std::string out = buf_.substr(0, at + until.size());
    buf_.erase(0, at + until.size());
    return out;
  }
  // Exactly n bytes (fewer when the peer closes or the time passes).
  std::string ReadN(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n && std::chrono::steady_clock::now() < end) {
      if (!ReadSome(end)) break;
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // Whether the peer closed within the time.
  bool Closed(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      timeval tv{0, 50000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n > 0) buf_.append(b, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// A listening socket on 127.0.0.1 with a port of its own.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  Fd Accept(std::chrono::seconds timeout = std::chrono::seconds(5)) {
    timeval tv{timeout.count(), 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return Fd(::accept(fd_.get(), nullptr, nullptr));
  }

 private:
  Fd fd_;
  int port_ = 0;
};

inline Fd Connect(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A connected pair: the first end for the connection under test, the second for the script.
inline std::pair<Fd, Fd> Pair() {
  Listener l;
  Fd client = Connect(l.port());
  Fd server = l.Accept();
  return {std::move(server), std::move(client)};
}

// One interleaved frame.
inline std::string Interleaved(uint8_t channel, const std::string& payload) {
  std::string s = "$";
  s += static_cast<char>(channel);
  s += static_cast<char>(payload.size() >> 8);
  s += static_cast<char>(payload.size() & 0xFF);
  return s + payload;
}

// An RTP packet: version 2, the marker, payload type, sequence number, timestamp 0, SSRC 1.
inline std::string Rtp(bool marker, uint8_t pt, uint16_t seq, const std::string& payload) {
  std::string s(12, '\0');
  s[0] = static_cast<char>(0x80);
  s[1] = static_cast<char>((marker ? 0x80 : 0) | pt);
  s[2] = static_cast<char>(seq >> 8);
  s[3] = static_cast<char>(seq & 0xFF);
  s[11] = 1;
  return s + payload;
}

}  // namespace vidaro::rtsp::testing

#endif  // TESTS_UNIT_RELAY_RTSP_PEER_H_
