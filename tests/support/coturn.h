#ifndef TILTARA_TESTS_SUPPORT_COTURN_H_
#define TILTARA_TESTS_SUPPORT_COTURN_H_

// Debian's coturn on loopback for tests: a TURN server with one long-term user ("tiltara",
// "s3cret", realm "tiltara.test") on a UDP port of its own. Its pid file and user database are
// files of its own too, so that tests running at once each have their own server and none
// writes the machine's. The port is one the kernel gave out and took back, which another
// program may take first: a server that does not answer in time is ended and started again on
// another port, a few times.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tiltara::testing {

class CoturnProcess {
 public:
  CoturnProcess() = default;
  CoturnProcess(const CoturnProcess&) = delete;
  CoturnProcess& operator=(const CoturnProcess&) = delete;
  ~CoturnProcess() {
    End();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Empty once a server answers (`answers` asks it on a port); else what went wrong.
  std::string Start(const std::function<bool(uint16_t)>& answers) {
    char dir[] = "/tmp/tiltara-coturn-XXXXXX";
    if (!::mkdtemp(dir)) return "no folder for coturn";
    dir_ = dir;
    std::string tried;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreeUdpPort();
      if (!Spawn()) return "coturn's turnserver is needed";
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < end && Running()) {
        if (answers(port_)) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a probe refused at once
      }
      tried += (tried.empty() ? "" : ", ") + std::to_string(port_);
      End();
    }
    return "coturn did not answer on " + tried;
  }

  uint16_t port() const { return port_; }

 private:
  static uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  bool Spawn() {
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--lt-cred-mech",
                                     "--user=tiltara:s3cret",
                                     "--realm=tiltara.test",
                                     "--allow-loopback-peers",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--no-tcp-relay",
                                     "--pidfile=" + dir_ + "/turnserver.pid",
                                     "--userdb=" + dir_ + "/turndb",
                                     "--log-file=stdout",
                                     "--simple-log",
                                     "--min-port=49152",
                                     "--max-port=65535"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const bool ok = ::posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!ok) pid_ = -1;
    return ok;
  }

  // Reaps a server that has ended (its pid is then nobody's to signal).
  bool Running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  // SIGTERM, then SIGKILL after five seconds.
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tiltara::testing

#endif  // TILTARA_TESTS_SUPPORT_COTURN_H_
