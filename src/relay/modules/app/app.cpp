// The application module: version, command line, relay information and exit hooks.

#include "relay/modules/app/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app/log.h"
#include "relay/modules/app/flags.h"

#ifndef VIDARO_VCS_REVISION
#define VIDARO_VCS_REVISION ""
#endif
#ifndef VIDARO_VCS_MODIFIED
#define VIDARO_VCS_MODIFIED "false"
#endif
#ifndef VIDARO_VCS_TIME
#define VIDARO_VCS_TIME ""
#endif

namespace vidaro::app {

namespace {

// mu does not cover version: SetVersion and Version touch it bare, so it has to be set before
// other threads can read it.
struct State {
  std::mutex mu;  // info and hooks
  std::string version;
  std::map<std::string, nlohmann::json> info;  // sorted keys, as the API answers them
  std::vector<std::function<void()>> exit_hooks;
};

// The first call builds the state, and the language makes that safe even if two threads arrive
// together; it also works from another file's static initialiser.
State& S() {
  static State* s = new State();  // used by exits from any thread, so never destroyed
  return *s;
}

std::string ReadRevision() {
  std::string rev = VIDARO_VCS_REVISION;
  // Cuts a long revision to seven characters: "0123456789" becomes "0123456", and "mod.0123456" if
  // the modified flag is "true". One of seven or fewer stays whole.
  if (rev.size() >= 8) rev.resize(7);
  if (std::string(VIDARO_VCS_MODIFIED) == "true") rev = "mod." + rev;
  return rev;
}

const char* Os() {
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

void SetVersion(std::string version) { S().version = std::move(version); }
std::string Version() { return S().version; }
std::string UserAgent() { return "vidaro/" + S().version; }
std::string Platform() { return std::string(Os()) + "/" + Arch(); }

void SetInfo(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(S().mu);
  S().info[key] = std::move(value);
}

nlohmann::json InfoWithHost(const std::string& host) {
  std::lock_guard lock(S().mu);
  // The host stays in the shared record until the next call replaces it; storing and copying under
  // one lock means each caller gets back the host it passed.
  S().info["host"] = host;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : S().info) j[k] = v;
  return j;
}

Logger GetLogger(std::string_view) { return Logger(Level::kInfo); }

void OnExit(std::function<void()> hook) {
  std::lock_guard lock(S().mu);
  S().exit_hooks.push_back(std::move(hook));
}

void Exit(int status) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(S().mu);
    // The hooks run from a copy with mu released, so a hook may itself call SetInfo or OnExit
    // without deadlocking. A hook added while these run is not called.
    hooks = S().exit_hooks;
  }
  for (const auto& h : hooks) h();
  // _Exit does not flush stdio buffers, so text still held there would be lost without these two
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads keep running; skip static destructors they might still use.
  std::_Exit(status);
}

void Init(const std::vector<std::string>& args) {
  FlagParse parsed = ParseFlags(args);
  if (parsed.outcome == FlagParse::kHelp) {
    std::fputs(kUsage, stdout);
    Exit(0);
  }
  if (parsed.outcome == FlagParse::kError) {
    std::fputs((parsed.error + "\n").c_str(), stdout);
    std::fputs(kUsage, stdout);
    Exit(2);
  }
  const Flags& flags = parsed.flags;
  const std::string revision = ReadRevision();
  if (flags.version) {
    tiltara::app::Log("vidaro version " + Version() + " " + revision + " " + Os() + " " + Arch());
    Exit(0);
  }
  // A process whose parent is process 1 passes this test and starts normally even with the daemon
  // switch.
  if (flags.daemon && getppid() != 1) {
    tiltara::app::Log("Daemon mode is not supported on Linux");
    Exit(1);
  }
  SetInfo("version", Version());
  SetInfo("revision", revision);
  std::string joined;
  // The space goes in only once something is joined: "a" and "b" give "a b".
  for (const auto& c : flags.config) joined += (joined.empty() ? "" : " ") + c;
  tiltara::app::Log("33333... " + joined);

  Logger log = GetLogger("app");
  log.Info().Str("version", Version()).Str("platform", Platform()).Str("revision", revision).Msg(
      "vidaro");
  log.Debug().Str("version", "gcc " __VERSION__).Str("vcs.time", VIDARO_VCS_TIME).Msg("build");
}

}  // namespace vidaro::app
