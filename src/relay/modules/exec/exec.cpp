// The "exec" source: runs a command line and reads the stream it writes to its standard
// output, or takes the stream it publishes to the relay's RTSP server.
#include "relay/modules/exec/exec.h"

#include <charconv>
#include <chrono>
#include <csignal>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "relay/core/cancel.h"
#include "relay/core/connection.h"
#include "relay/core/helpers.h"
#include "relay/core/json_text.h"
#include "relay/core/registry.h"
#include "relay/modules/app/app.h"
#include "relay/modules/exec/path_waiters.h"
#include "relay/modules/exec/stderr_keeper.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/secret.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/magic/producers.h"
#include "relay/pkg/pcm/stream.h"
#include "relay/pkg/rtsp/conn.h"
#include "relay/pkg/shell/command.h"
#include "relay/pkg/tcp/auth.h"

namespace vidaro::exec {
namespace {

using namespace std::chrono_literals;
using shell::Command;

// How long a started program may take to write its first bytes (a transcoder dialing a camera
// that never answers must not hold the stream forever).
constexpr auto kFirstBytes = 30s;
// How long a started program may take to publish to the RTSP server.
constexpr auto kPublish = 30s;

using Waiters = PathWaiters<std::shared_ptr<rtsp::Conn>>;

Waiters& PathWaitersOf() {
  static Waiters* waiters = new Waiters();  // the server's connection tasks use it to the end
  return *waiters;
}

const app::Logger& Events() {
  static const app::Logger logger = app::GetLogger("exec");
  return logger;
}

// The process's standard output as a reader; closing it stops the process. When the output
// ends because the process failed, the read error carries the process's own error text.
class PipeReader : public core::Reader, public core::Closer {
 public:
  PipeReader(std::shared_ptr<Command> cmd, std::shared_ptr<StderrKeeper> keeper)
      : cmd_(std::move(cmd)), keeper_(std::move(keeper)),
        first_deadline_(Command::Clock::now() + kFirstBytes) {}

  core::IoResult Read(core::MutableBytes dst) override {
    auto deadline = got_bytes_ ? Command::Clock::time_point::max() : first_deadline_;
    auto n = cmd_->ReadStdout(dst, deadline);
    if (!n) {
      if (n.error().kind() == ErrorKind::kTimeout) {
        return {0, Error("exec/pipe: no output within " + std::to_string(kFirstBytes.count()) +
                         "s\n" + keeper_->String())};
      }
      return {0, n.error()};
    }
    if (*n > 0) {
      got_bytes_ = true;
      return {*n, {}};
    }
    // End of output: a process that failed says why.
    if (cmd_->WaitUntil(Command::Clock::now() + 2s)) {
      if (Status st = cmd_->Wait(); !st) {
        return {0, Error("exec/pipe: " + st.error().text() + "\n" + keeper_->String())};
      }
    }
    return {0, core::Eof()};
  }

  Status Close() override { return cmd_->Close(); }

 private:
  std::shared_ptr<Command> cmd_;
  std::shared_ptr<StderrKeeper> keeper_;
  Command::Clock::time_point first_deadline_;
  bool got_bytes_ = false;
};

std::string FirstValue(const core::Query& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// The host of "scheme://[user@]host[:port]/...", or "".
std::string HostOf(std::string_view url) {
  size_t at = url.find("://");
  if (at == std::string_view::npos || at == 0) return "";
  std::string_view rest = url.substr(at + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t user = rest.rfind('@'); user != std::string_view::npos) rest = rest.substr(user + 1);
  if (rest.starts_with('[')) {
    size_t end = rest.find(']');
    return end == std::string_view::npos ? "" : std::string(rest.substr(1, end - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

void SetRemoteInfo(core::Info& info, const std::string& source,
                   const std::vector<std::string>& args) {
  info.SetSource(source);
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "-i") continue;
    std::string host = HostOf(args[i + 1]);
    if (!host.empty()) {
      info.SetRemoteAddr(host);
      info.SetURL(args[i + 1]);
    }
    break;
  }
}

// A whole decimal number from `min` to `max`, else none.
std::optional<int> Whole(const std::string& text, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return {};
  return v;
}

// "killsignal" and "killtimeout": what stopping the source does to the process. A value that
// names no signal or no time is refused before anything starts: counted as 0, it would leave
// a process that stopping never ends.
Status ApplyKillOptions(const core::Query& options, Command& cmd) {
  int signal = SIGKILL;
  if (auto text = FirstValue(options, "killsignal"); !text.empty()) {
    auto v = Whole(text, 1, SIGRTMAX);
    if (!v) return Error("exec: killsignal: not a signal number: " + text);
    signal = *v;
  }
  int seconds = 0;
  if (auto text = FirstValue(options, "killtimeout"); !text.empty()) {
    auto v = Whole(text, 0, std::numeric_limits<int>::max());
    if (!v) return Error("exec: killtimeout: not a number of seconds: " + text);
    seconds = *v;
  }
  cmd.SetKillSignal(signal, std::chrono::seconds(seconds));
  if (!FirstValue(options, "killsignal").empty()) {
    cmd.OnKill(
        [](int sent) { Events().Debug().Msg("[exec] kill with signal=" + std::to_string(sent)); });
  }
  return {};
}

int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t).count();
}

void DebugArgs(const Command& cmd, const char* message) {
  Events().Debug()
      .Any("args", streams::MaskCredentials(core::JsonText(nlohmann::json(cmd.Args()))))
      .Msg(message);
}

Result<std::shared_ptr<core::Producer>> HandlePipe(const std::string& source,
                                                   std::shared_ptr<Command> cmd,
                                                   std::shared_ptr<StderrKeeper> keeper) {
  cmd->PipeStdout();
  DebugArgs(*cmd, "[exec] run pipe");
  auto started = std::chrono::steady_clock::now();
  if (Status st = cmd->Start(); !st) return st.error();
  auto reader = std::make_shared<PipeReader>(cmd, keeper);
  auto prod = magic::Open(reader);
  if (!prod) {
    std::string err = prod.error().text();
    if (!err.starts_with("exec/pipe: ")) err = "exec/pipe: " + err + "\n" + keeper->String();
    return Error(err);
  }
  if (auto* info = dynamic_cast<core::Info*>(prod->get())) {
    info->SetProtocol("pipe");
    SetRemoteInfo(*info, source, cmd->Args());
  }
  Events().Debug().Int("launch_ms", MillisSince(started)).Msg("[exec] run pipe");
  return *prod;
}

// The program publishes to our own RTSP server; the connection it makes is the producer.
Result<std::shared_ptr<core::Producer>> HandleRTSP(const std::string& source,
                                                   std::shared_ptr<Command> cmd,
                                                   std::shared_ptr<StderrKeeper> keeper,
                                                   const std::string& path) {
  Waiters& waiters = PathWaitersOf();
  auto slot = waiters.Add(path);
  struct Leave {
    Waiters& waiters;
    const std::string& path;
    std::shared_ptr<Waiters::Slot> slot;
    ~Leave() { waiters.Remove(path, slot); }
  } leave{waiters, path, slot};

  DebugArgs(*cmd, "[exec] run rtsp");
  const auto started = std::chrono::steady_clock::now();
  if (Status st = cmd->Start(); !st) {
    Events().Error().Err(st).Str("source", streams::MaskCredentials(source)).Msg("[exec]");
    return st.error();
  }
  auto conn = slot->Wait(started + kPublish, [&cmd] { return cmd->Done(); });
  if (!conn) {
    // A publisher that arrived after the wait gave up is nobody's: close it.
    if (auto late = slot->Take()) (void)late->Stop();
    if (cmd->Done()) return Error("exec/rtsp\n" + keeper->String());
    Events().Error().Str("source", streams::MaskCredentials(source)).Msg("[exec] timeout");
    return Error("exec: timeout");
  }
  SetRemoteInfo(*conn, source, cmd->Args());
  conn->OnClose = [cmd] { return cmd->Close(); };
  Events().Debug().Int("launch_ms", MillisSince(started)).Msg("[exec] run rtsp");
  return std::shared_ptr<core::Producer>(conn);
}

// The server's hook: a connection that publishes to a path a source waits on is that source's.
bool WaiterHook(const std::shared_ptr<rtsp::Conn>& conn) {
  return PathWaitersOf().Offer(conn->URL.path, conn);
}

Result<std::shared_ptr<core::Producer>> ExecHandle(const std::string& source) {
  const size_t hash = source.find('#');
  const std::string command_source = source.substr(0, hash);
  const core::Query options =
      hash == std::string::npos ? core::Query() : streams::ParseQuery(source.substr(hash + 1));
  std::string command_line = command_source;
  std::string path;
  if (const size_t output = command_line.find("{output}"); output != std::string::npos) {
    const std::string port = rtsp::ServerPort();
    if (port.empty()) return Error("exec: rtsp module disabled");
    // The same command always publishes to the same path, whatever options follow it.
    path = "/" + tcp::HexMD5({command_source});
    command_line.replace(output, 8, "rtsp://127.0.0.1:" + port + path);
    Events().Debug().Msg("[EXEC] 生成RTSP路径: " + path +
                         ", 完整URL: " + streams::MaskCredentials(command_source));
  }
  Events().Debug().Msg("[EXEC] 处理模式判断: path=" + path + " (空为管道模式，非空为RTSP模式)");
  auto made = Command::New(std::string_view(command_line).substr(std::min<size_t>(5, command_line.size())));
  if (!made) return made.error();
  std::shared_ptr<Command> cmd = std::move(*made);
  // A dial stopped while it waits (first bytes, a publish) kills the process at once.
  core::OnCancel stopped([cmd] { (void)cmd->Close(); });

  // The debug log gets the process's errors a whole line at a time: a line cut where a read
  // happened to end could show part of a password.
  auto keeper = Events().Debug().enabled()
                    ? std::make_shared<StderrKeeper>([](std::string_view text) {
                        while (!text.empty() && static_cast<unsigned char>(text.front()) < 0x20) {
                          text.remove_prefix(1);
                        }
                        while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
                          text.remove_suffix(1);
                        }
                        if (!text.empty()) Events().Debug().Msg("[exec] " + std::string(text));
                      })
                    : std::make_shared<StderrKeeper>();
  cmd->SetStderr([keeper](std::span<const uint8_t> bytes) { keeper->Write(bytes); });

  if (Status st = ApplyKillOptions(options, *cmd); !st) return st.error();

  if (FirstValue(options, "backchannel") == "1") {
    // Not started here: the input pipe exists only until the process starts, so the stream
    // hub adds the consumers' tracks first and then runs it.
    auto back = pcm::NewBackchannel(cmd, FirstValue(options, "audio"));
    if (!back) return back.error();
    return std::shared_ptr<core::Producer>(std::move(*back));
  }

  auto prod = path.empty() ? HandlePipe(command_source, cmd, keeper)
                            : HandleRTSP(command_source, cmd, keeper, path);
  if (!prod) {
    (void)cmd->Close();
    // The failure is the stream's to report; at info level only the publisher's wait logs.
    Events().Debug().Msg("[EXEC] 处理失败: " + streams::MaskCredentials(prod.error().text()) +
                         "，关闭命令");
    return prod.error();
  }
  return prod;
}

}  // namespace

void Init(core::Registry& registry) {
  rtsp::HandleFunc(WaiterHook);
  rtsp::HandlePublishPath([](const std::string& path) { return PathWaitersOf().Has(path); });
  registry.HandleScheme("exec", ExecHandle);
}

}  // namespace vidaro::exec
