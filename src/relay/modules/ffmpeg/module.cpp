// The "ffmpeg" source module: source rewriting, the transcoder's version and "api/ffmpeg".

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "app/log.h"
#include "relay/core/http.h"
#include "relay/core/net.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/ffmpeg/ffmpeg.h"
#include "relay/modules/streams/secret.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/ffmpeg/ffmpeg.h"
#include "relay/pkg/shell/command.h"

namespace vidaro::ffmpeg {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tiltara::Error;
using tiltara::Result;
using tiltara::Status;
using tiltara::app::Log;

// Every wait on the transcoder has a limit: a hung program must not hold start-up or a stream.
constexpr auto kProbeLimit = 10s;

// State shared by start-up, source rewriting and the version probe. Init stores the transcoder's
// path in `templates`, Version runs that program once and fills the remaining fields, and Redirect
// copies the templates for each source. The mutex is not recursive, so code holding it must not
// call Version or LibavformatVersion.
struct Module {
  std::mutex mu;  // templates' "bin" and the version cache
  Templates templates = DefaultTemplates();
  // Set before the probe runs, so a failed probe is not repeated either.
  bool probed = false;
  std::string version;
  std::string libavformat;
  Status error;
};

Module& M() {
  static Module m;
  return m;
}

// GetFfmpegPath quotes a path with a blank for use in a command line; Version passes the program
// as a separate argument, where the quotes would become part of its name.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Only writes log lines; no setting changes here. A failed or timed-out run leaves the text empty,
// which logs both encoders as unsupported.
void DetectHardwareSupport() {
  auto out = shell::Command::Output({"ffmpeg", "-hide_banner", "-encoders"}, kProbeLimit);
  std::string text = out ? *out : "";
  Log(text.find("h264_nvenc") != std::string::npos
          ? "[FFmpeg] 系统支持 NVIDIA NVENC"
          : "[FFmpeg] 系统不支持 NVIDIA NVENC，禁用 cuda 选项");
  Log(text.find("h264_qsv") != std::string::npos
          ? "[FFmpeg] 系统支持 Intel Quick Sync (QSV)"
          : "[FFmpeg] 系统不支持 Intel QSV，禁用 dxva2 选项");
}

// Empty until Version has probed, which is why Redirect calls Version first.
std::string LibavformatVersion() {
  std::lock_guard lock(M().mu);
  return M().libavformat;
}

// Playing dials the source: the stream's long job, awaited holding no thread.
boost::asio::awaitable<void> ApiFFmpeg(core::Request r, core::ResponseWriter& w) {
  // Checks go from cheap to costly: method (405), target stream (404), source (400), and only then
  // the dial, whose failure answers 500 with its text.
  if (r.method != "POST") co_return core::HttpError(w, "", 405);
  auto stream = streams::Get(r.QueryValue("dst"));
  if (!stream) co_return core::HttpError(w, "", 404);
  const std::string source = ApiSource(r.query);
  if (source.empty()) co_return core::HttpError(w, "", 400);
  if (Status st = co_await stream->PlayAsync(source); !st) {
    co_return core::HttpError(w, st.error().text(), 500);
  }
}

}  // namespace

std::string ApiSource(const core::Query& query) {
  // A missing key and an empty value look the same here; of a repeated key the first value counts.
  auto value = [&query](const char* key) {
    auto it = query.find(key);
    return it == query.end() || it->second.empty() ? std::string() : it->second.front();
  };
  // A refused "file" ends the choice with "", even when "live" or "text" is also given.
  if (auto file = value("file"); !file.empty()) {
    return streams::Validate(file).ok() ? "ffmpeg:" + file + "#audio=auto#input=file" : "";
  }
  if (auto live = value("live"); !live.empty()) {
    return streams::Validate(live).ok() ? "ffmpeg:" + live + "#audio=auto" : "";
  }
  // Text "hello" with voice "amy" gives "ffmpeg:tts?text=hello&voice=amy#audio=auto".
  if (auto text = value("text"); !text.empty()) {
    if (text.find_first_of("'\"&%$") != std::string::npos) return "";
    std::string source = "ffmpeg:tts?text=" + text;
    // Given empty, "voice" still reaches the speech input, which then picks its own.
    if (query.contains("voice")) source += "&voice=" + value("voice");
    return source + "#audio=auto";
  }
  return "";
}

std::string GetFfmpegPath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    Log("[FFmpeg] 无法获取可执行文件路径，返回默认 'ffmpeg'");
    return "ffmpeg";
  }
  const fs::path dir = exe.parent_path();
  {
    // This listing serves the log alone; failing to read the folder does not stop the search
    // below.
    std::vector<fs::directory_entry> entries;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      Log("[FFmpeg] 读取目录失败: " + ec.message());
    } else {
      Log("[FFmpeg] 目录包含 " + std::to_string(entries.size()) + " 个条目");
      for (size_t i = 0; i < entries.size() && i < 15; ++i) {
        std::error_code e2;
        bool is_dir = entries[i].is_directory(e2);
        Log("[FFmpeg] 发现: " + entries[i].path().filename().string() + " (" +
            (is_dir ? "目录" : "文件") + ")");
      }
      if (entries.size() > 15) Log("[FFmpeg] ... (共" + std::to_string(entries.size()) + "个条目)");
    }
  }
  // On this platform the program has no ".exe": the candidates are the same places without it.
  std::vector<fs::path> candidates = {dir / "ffmpeg", dir / "ffmpeg" / "ffmpeg",
                                      dir / "ffmpeg" / "bin" / "ffmpeg"};
  if (fs::is_directory(dir / "ffmpeg", ec)) {
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(dir / "ffmpeg", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      Log("[FFmpeg] ffmpeg目录下: " + name);
      // A separate error code, because the loop condition tests `ec`: one entry that cannot be
      // examined must not end the listing.
      std::error_code e2;
      if (it->is_directory(e2)) continue;
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if ((lower.find("ffmpeg") != std::string::npos || lower.find("ffprobe") != std::string::npos) &&
          !lower.ends_with(".dll")) {
        names.push_back(name);
      }
    }
    // Directory order is unspecified; sorting keeps the choice the same from run to run. The three
    // fixed places still come first.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) candidates.push_back(dir / "ffmpeg" / n);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string p = candidates[i].string();
    const std::string num = std::to_string(i + 1);
    std::error_code e2;
    // A folder named "ffmpeg" is where to look, not the program.
    if (!fs::exists(candidates[i], e2) || fs::is_directory(candidates[i], e2)) {
      Log("[FFmpeg] 路径不存在 [" + num + "]: " + p);
      continue;
    }
    if (p.find(' ') == std::string::npos) {
      Log("[FFmpeg] 找到可用路径 [" + num + "]: " + p);
      return p;
    }
    Log("[FFmpeg] 路径包含空格，已添加引号 [" + num + "]: " + p);
    return "\"" + p + "\"";
  }
  Log("[FFmpeg] 未找到ffmpeg，返回默认 'ffmpeg'");
  return "ffmpeg";
}

// The lock is held through the probe, so callers arriving meanwhile wait for it and then share its
// cached result.
Result<std::string> Version() {
  std::lock_guard lock(M().mu);
  if (!M().probed) {
    M().probed = true;
    auto out = shell::Command::Output({Unquote(M().templates["bin"]), "-version"}, kProbeLimit);
    if (!out) {
      M().version = "-";
      M().error = out.error();
    } else {
      auto v = ParseVersion(*out);
      // Output without a recognisable version still counts as success, reported as "?"; "-" marks
      // a program that could not be run.
      M().version = v.ffmpeg.empty() ? "?" : v.ffmpeg;
      M().libavformat = v.libavformat;
      if (!v.libavformat.empty() && std::string_view(v.libavformat) < kMinLibavformat) {
        M().error = Error("ffmpeg: unsupported version: " + M().version);
      }
    }
  }
  if (!M().error) return M().error.error();
  return M().version;
}

// A failed version check is only logged, and the rewrite goes on.
Result<std::string> Redirect(const std::string& source) {
  if (auto v = Version(); !v) {
    Log("[FFmpeg] FFmpeg版本检查失败: " + v.error().text());
  } else if (!v->empty()) {
    Log("当前ffmpeg版本为: " + *v);
  }
  // Copied in its own scope so the lock is released before LibavformatVersion takes the same mutex
  // below; holding it there would deadlock.
  Templates table;
  {
    std::lock_guard lock(M().mu);
    table = M().templates;
  }
  // Drops the 7 characters of "ffmpeg:", so "ffmpeg:cam#audio=auto" is parsed as "cam#audio=auto";
  // the min keeps substr from throwing on shorter text.
  auto args = ParseArgs(std::string_view(source).substr(std::min<size_t>(7, source.size())), table,
                        GetFfmpegPath(), LibavformatVersion());
  if (!args) {
    Log("[FFmpeg] " + streams::MaskCredentials(args.error().text()));
    return args.error();
  }
  Log("[FFmpeg] 解析参数完成，参数数量: " + std::to_string(args->codecs.size()));
  Log("[FFmpeg] 参数解析完成，最终输入: " + streams::MaskCredentials(args->input) +
      ", 输出: " + args->output);
  return "exec:" + args->String();
}

void Init(core::Registry& registry) {
  Log("[FFmpeg] 开始初始化FFmpeg模块");
  DetectHardwareSupport();
  registry.RedirectScheme("ffmpeg", [](const std::string& source) { return Redirect(source); });
  api::HandleFunc(registry, "api/ffmpeg", ApiFFmpeg);
  // Searched before locking, so the mutex is not held during the directory reads. The path has to
  // be stored before the first Version call, since that result is cached for good.
  std::string bin = GetFfmpegPath();
  std::lock_guard lock(M().mu);
  M().templates["bin"] = bin;
}

}  // namespace vidaro::ffmpeg
