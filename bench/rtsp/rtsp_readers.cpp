// Light RTSP players for the RTSP bench, in a process of their own so that the server's CPU is
// measured apart from theirs. One thread, one socket per player:
//
//   rtsp_readers rtsp://127.0.0.1:8554/bench <players> <seconds>
//   rtsp_readers raw://127.0.0.1:9000 <players> <seconds>
//
// Each player sends DESCRIBE, SETUP of the first track over interleaved TCP and PLAY, then only
// counts what arrives ("raw": connects and counts). Prints "ready" once every player plays (or
// after 20 s), counts for <seconds>, then prints "bytes=<n> players=<playing> seconds=<s>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Player {
  int fd = -1;
  // Main also sets 4 when a playing connection ends and -1 when setup fails. The ready check and
  // the final count look for exactly 3, so neither value counts as playing.
  int step = 0;  // 0 DESCRIBE sent, 1 SETUP sent, 2 PLAY sent, 3 playing
  std::string in;
  std::string session;
  std::string control;
  long long bytes = 0;
};

std::string g_url, g_host;
int g_port = 0;
bool g_raw = false;

bool ParseUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  g_raw = url.compare(0, scheme, "raw") == 0;
  std::string rest = url.substr(scheme + 3);
  std::string hostport = rest.substr(0, rest.find('/'));
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  g_host = hostport.substr(0, colon);
  g_port = std::atoi(hostport.c_str() + colon + 1);
  g_url = url;
  return true;
}

void Send(Player& p, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would end the process and every player with it.
    ssize_t n = ::send(p.fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The name must be lower case, since only the searched copy is lowered. Lowering keeps the
// offsets, so the value is cut from block with its case intact. The newline in the key ties the
// match to the start of a line. A missing header gives an empty string, which Advance reads as a
// body length of 0.
std::string Header(const std::string& block, const char* name) {
  std::string low = block;
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = std::string("\n") + name + ":";
  size_t at = low.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = block.find('\r', start);
  std::string v = block.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// The first media's control address of a description.
std::string FirstControl(const std::string& sdp) {
  size_t media = sdp.find("m=");
  if (media == std::string::npos) return g_url;
  // Searching from the media line skips a session-level a=control:* above it. A relative trackID=1
  // becomes g_url/trackID=1; a value holding :// is used as it is.
  size_t at = sdp.find("a=control:", media);
  if (at == std::string::npos) return g_url;
  size_t end = sdp.find_first_of("\r\n", at);
  std::string c = sdp.substr(at + 10, end - at - 10);
  if (c.find("://") != std::string::npos) return c;
  return g_url + "/" + c;
}

// Handles complete answers while setting up; false when the player failed.
bool Advance(Player& p, int cseq_base) {
  for (;;) {
    size_t end = p.in.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    std::string block = p.in.substr(0, end + 4);
    size_t body = static_cast<size_t>(std::atoi(Header(block, "content-length").c_str()));
    // Nothing is erased until header and body are both in, so a partial answer is parsed afresh
    // after the next read.
    if (p.in.size() < end + 4 + body) return true;
    std::string content = p.in.substr(end + 4, body);
    p.in.erase(0, end + 4 + body);
    if (block.compare(0, 12, "RTSP/1.0 200") != 0) return false;
    // With cseq_base 1, the DESCRIBE answer (step 0) makes SETUP number 2 and the SETUP answer
    // (step 1) makes PLAY number 3, following the CSeq 1 sent by main.
    const std::string cseq = std::to_string(cseq_base + p.step + 1);
    if (p.step == 0) {
      p.control = FirstControl(content);
      Send(p, "SETUP " + p.control + " RTSP/1.0\r\nCSeq: " + cseq +
                  "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    } else if (p.step == 1) {
      p.session = Header(block, "session");
      // Drops parameters after the id: abc;timeout=60 becomes abc. Without a semicolon the whole
      // value stays.
      p.session = p.session.substr(0, p.session.find(';'));
      Send(p, "PLAY " + g_url + " RTSP/1.0\r\nCSeq: " + cseq + "\r\nSession: " + p.session +
                  "\r\n\r\n");
    } else if (p.step == 2) {
      // From step 3 on, main counts what it reads without storing it, so Advance is not called
      // again for this player.
      p.step = 3;
      p.bytes += static_cast<long long>(p.in.size());  // media already behind the answer
      p.in.clear();
      return true;
    }
    p.step++;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !ParseUrl(argv[1])) {
    std::fprintf(stderr, "usage: rtsp_readers rtsp://host:port/path|raw://host:port players seconds\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  int ep = epoll_create1(0);
  std::vector<Player> players(static_cast<size_t>(count));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  inet_pton(AF_INET, g_host.c_str(), &addr.sin_addr);
  for (int i = 0; i < count; i++) {
    Player& p = players[static_cast<size_t>(i)];
    p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
    if (g_raw) {
      p.step = 3;
    } else {
      Send(p, "DESCRIBE " + g_url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    }
  }

  std::vector<char> buf(1 << 16);
  std::vector<epoll_event> events(256);
  auto ready_deadline = Clock::now() + std::chrono::seconds(20);
  bool counting = false;
  Clock::time_point stop;
  int failed = 0;
  for (;;) {
    const auto now = Clock::now();
    if (!counting) {
      int playing = 0;
      for (auto& p : players) playing += p.step == 3;
      if (playing + failed == count || now > ready_deadline) {
        // Drops what arrived before the window, so the total covers only the counted period.
        for (auto& p : players) p.bytes = 0;
        counting = true;
        stop = now + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
        std::printf("ready\n");
        // Piped output is block-buffered, so without the flush a parent waiting for this line
        // would not see it in time.
        std::fflush(stdout);
      }
    } else if (now >= stop) {
      break;
    }
    // The 50 ms timeout keeps the clock checks above running when no data arrives.
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < n; e++) {
      Player& p = players[events[static_cast<size_t>(e)].data.u32];
      ssize_t got = ::recv(p.fd, buf.data(), buf.size(), 0);
      if (got <= 0) {
        // The registration is level-triggered: an ended connection left in the set would be
        // reported by every wait and spin the loop.
        epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
        if (p.step != 3) failed++;
        p.step = p.step == 3 ? 4 : -1;
        continue;
      }
      if (p.step >= 3) {
        p.bytes += got;
        continue;
      }
      p.in.append(buf.data(), static_cast<size_t>(got));
      if (!Advance(p, 1)) {
        epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
        p.step = -1;
        failed++;
      }
    }
  }
  long long total = 0;
  int playing = 0;
  for (auto& p : players) {
    // A player that ended during the count still adds its bytes, though it is missing from the
    // playing figure.
    total += p.bytes;
    playing += p.step == 3;
    ::close(p.fd);
  }
  std::printf("bytes=%lld players=%d seconds=%g\n", total, playing, seconds);
  return 0;
}
