// Hardware-acceleration probes of the transcoder.

#include "relay/modules/hardware/hardware.h"

#include <map>
#include <mutex>

#include "app/log.h"
#include "relay/pkg/shell/command.h"
#include "relay/pkg/shell/shell.h"

namespace vidaro::hardware {
namespace {

using namespace std::chrono_literals;

// A test encode that hangs must not hold the caller for ever.
constexpr auto kProbeLimit = 10s;

// The mutex guards the map and stays held while a probe runs, so a second caller waits for the
// answer instead of starting its own test encode.
struct Cache {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> engines;  // codec -> engine, never cleared
};

Cache& EngineCache() {
  static Cache c;
  return c;
}

// The field after the n-th separator, up to the next one. A separator at position 0 counts as
// missing.
std::string Cut(std::string_view s, char sep, int n) {
  // With n = 1, "-c:v libx264 -g 50" loses "-c:v " and the rest is cut at its first space, which
  // leaves "libx264".
  for (; n > 0; --n) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos || at == 0) return "";
    s.remove_prefix(at + 1);
  }
  const size_t end = s.find(sep);
  return std::string(end == std::string_view::npos || end == 0 ? s : s.substr(0, end));
}

// Splits only at spaces and knows no quotes, so no argument may contain a space; the program is
// passed whole. Success means the command ended without an error within kProbeLimit.
bool Run(const std::string& program, std::string_view args) {
  std::vector<std::string> argv = {program};
  for (size_t start = 0; start <= args.size();) {
    size_t end = args.find(' ', start);
    if (end == std::string_view::npos) end = args.size();
    // Doubled or trailing spaces give empty pieces, which are dropped so the program gets no empty
    // arguments.
    if (end > start) argv.emplace_back(args.substr(start, end - start));
    start = end + 1;
  }
  return shell::Command::Output(std::move(argv), kProbeLimit).ok();
}

bool AnyFilter(const ffmpeg::Args& a, std::string_view prefix) {
  for (const auto& f : a.filters) {
    if (f.starts_with(prefix)) return true;
  }
  return false;
}

// Every filter beginning `from` gets `to` in place of that beginning and `suffix` after it.
void Rename(ffmpeg::Args& a, std::string_view from, std::string_view to,
            std::string_view suffix = "") {
  for (auto& f : a.filters) {
    if (f.starts_with(from)) f = std::string(to) + f.substr(from.size()) + std::string(suffix);
  }
}

void Transposes(ffmpeg::Args& a, std::string_view to) {
  for (auto& f : a.filters) {
    // ParseQuery writes a half turn as this one string. It must be tested before the general
    // prefix, which it also matches: "transpose_vaapi=" has to become "transpose_vaapi=4", not
    // "transpose_vaapi=1,transpose=1".
    if (f == "transpose=1,transpose=1") {
      f = std::string(to) + "4";
    } else if (f.starts_with("transpose=")) {
      f = std::string(to) + f.substr(10);
    }
  }
}

// Changes the arguments for codec fragment i. The decoder options go in front of the input because
// ffmpeg applies options to the file that follows them.
void Apply(ffmpeg::Args& a, size_t i, const std::string& engine, const std::string& codec,
           const ffmpeg::Templates& templates) {
  auto prefix = [&](std::string_view p) { a.input = std::string(p) + a.input; };
  const std::string fragment(ffmpeg::Lookup(templates, codec + "/" + engine));
  if (engine == "cuda") {
    // Text and rotation run in software here, so with either of them the frames are decoded to
    // nv12 in system memory and hwupload returns them to the GPU.
    if (!AnyFilter(a, "drawtext=") && !AnyFilter(a, "transpose=")) {
      prefix("-hwaccel cuda -hwaccel_output_format cuda ");
      Rename(a, "scale=", "scale_cuda=");
    } else {
      prefix("-hwaccel cuda -hwaccel_output_format nv12 ");
      a.AddFilter("hwupload");
    }
  } else if (engine == "dxva2") {
    prefix("-hwaccel dxva2 -hwaccel_output_format dxva2_vld ");
    Rename(a, "scale=", "scale_qsv=");
    // The decoder delivers DXVA2 surfaces while the scaler and encoder are Quick Sync ones, so the
    // frames are mapped to a derived QSV device.
    a.InsertFilter("hwmap=derive_device=qsv,format=qsv");
  } else if (engine == "rkmpp") {
    if (!AnyFilter(a, "drawtext=")) {
      prefix("-hwaccel rkmpp -hwaccel_output_format drm_prime -afbc rga ");
      Rename(a, "scale=", "scale_rkrga=", ":force_original_aspect_ratio=0");
      Transposes(a, "vpp_rkrga=transpose=");
      // Without filters the drm_prime frames can go from decoder to encoder directly, and no
      // upload step is added.
      if (!a.filters.empty()) a.InsertFilter("format=drm_prime|nv12,hwupload");
    } else {
      prefix("-hwaccel rkmpp -hwaccel_output_format nv12 -afbc rga ");
      a.AddFilter("hwupload");
    }
  } else if (engine == "vaapi") {
    if (AnyFilter(a, "drawtext=")) {
      prefix("-hwaccel vaapi -hwaccel_output_format nv12 -hwaccel_flags allow_profile_mismatch ");
      a.AddFilter("hwupload");
    } else {
      prefix("-hwaccel vaapi -hwaccel_output_format vaapi -hwaccel_flags allow_profile_mismatch ");
      if (codec == "h264") {
        // H.264 output gets its colour matrix, range and pixel format from exactly one scale
        // filter: the first existing one, or a new one when there is none. "scale=640:-1" ends as
        // "scale_vaapi=640:-1:out_color_matrix=bt709:out_range=tv:format=nv12".
        constexpr std::string_view kColour = "out_color_matrix=bt709:out_range=tv:format=nv12";
        bool done = false;
        for (auto& f : a.filters) {
          if (!done && f.starts_with("scale=")) {
            f += ":" + std::string(kColour);
            done = true;
          }
        }
        if (!done) a.AddFilter("scale=" + std::string(kColour));
      }
      // Must follow the colour step, which looks for and adds filters under the plain "scale="
      // name.
      Rename(a, "scale=", "scale_vaapi=");
      Transposes(a, "transpose_vaapi=");
      a.InsertFilter("format=vaapi|nv12,hwupload");
    }
  } else if (engine == "v4l2m2m") {
  } else if (engine == "videotoolbox") {
    prefix("-hwaccel videotoolbox -hwaccel_output_format videotoolbox_vld ");
  } else {
    return;  // an engine we do not know changes nothing
  }
  // Reached only for the engines named above; for v4l2m2m this replacement of the encoder fragment
  // is the whole change.
  a.codecs[i] = fragment;
}

}  // namespace

// Tries the engines in order and takes the first that works, so cuda wins over dxva2. Two tests
// that hang can take about 20 s together. Another codec name gives "software" without starting a
// process.
std::string ProbeHardware(const std::string& program, const std::string& codec) {
  auto test = [&](std::string_view device, std::string_view encoder) {
    // Encodes one second of a generated picture and discards the result, so the test needs no
    // files and fails if either the device or the encoder is unavailable.
    return Run(program, "-init_hw_device " + std::string(device) +
                            " -f lavfi -i testsrc2 -t 1 -c " + std::string(encoder) +
                            " -f null -");
  };
  if (codec == "h264") {
    if (test("cuda", "h264_nvenc")) return "cuda";
    if (test("dxva2", "h264_qsv")) return "dxva2";
  } else if (codec == "h265") {
    if (test("cuda", "hevc_nvenc")) return "cuda";
    if (test("dxva2", "hevc_qsv")) return "dxva2";
  } else if (codec == "mjpeg") {
    if (test("dxva2", "mjpeg_qsv")) return "dxva2";
  }
  // Apply does not know this name and leaves the arguments alone, yet it is not empty, so
  // MakeHardware caches it and does not probe again.
  return "software";
}

void MakeHardware(ffmpeg::Args& args, std::string engine, const ffmpeg::Templates& templates,
                  const Prober& probe) {
  for (size_t i = 0; i < args.codecs.size(); ++i) {
    // Skips fragments too short to name an encoder handled here: "-c:v copy" has 9 characters,
    // "-c:v mjpeg" has 10.
    if (args.codecs[i].size() < 10) continue;
    std::string codec = Cut(args.codecs[i], ' ', 1);
    if (codec == "libx264") {
      codec = "h264";
    } else if (codec == "libx265") {
      codec = "h265";
    } else if (codec != "mjpeg") {
      continue;
    }
    // A named engine bypasses both probe and cache. H.265 starts no probe, and Apply ignores an
    // engine that is still empty.
    if (engine.empty() && codec != "h265") {
      Cache& c = EngineCache();
      std::unique_lock lock(c.mu);  // one probe per codec, shared by concurrent callers
      // The lookup creates an empty entry for a new codec, and empty means not probed yet.
      engine = c.engines[codec];
      if (engine.empty()) {
        engine = probe(args.bin, codec);
        c.engines[codec] = engine;
      }
    }
    Apply(args, i, engine, codec, templates);
  }
}

ffmpeg::Args ParseQuery(const core::Query& query, const ffmpeg::Templates& templates) {
  ffmpeg::Args a;
  a.bin = std::string(ffmpeg::Lookup(templates, "bin"));
  a.global = std::string(ffmpeg::Lookup(templates, "global"));
  a.input = "-i -";
  a.AddCodec(std::string(ffmpeg::Lookup(templates, "mjpeg")));
  a.output = std::string(ffmpeg::Lookup(templates, "output/mjpeg"));

  // The first key has priority, and the pointer refers into the query. A key present with an empty
  // value still counts as found.
  auto first = [&](std::string_view k1, std::string_view k2) -> const std::string* {
    for (std::string_view k : {k1, k2}) {
      if (k.empty()) continue;
      auto it = query.find(std::string(k));
      if (it != query.end() && !it->second.empty()) return &it->second.front();
    }
    return nullptr;
  };
  // Signed decimal numbers only (-2: the side that keeps the aspect ratio, rounded to even):
  // the values become part of one filter argument.
  auto number = [](const std::string* v) {
    // A missing side becomes -1, which the scale filter derives from the other side: "w=640" alone
    // gives "scale=640:-1".
    if (!v) return -1;
    std::string_view digits = *v;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    int n = 0;
    for (char c : digits) {
      // The bound is checked before the multiplication, so n stays at or below 1000009 and cannot
      // overflow. Text such as "12a" gives 0.
      if (c < '0' || c > '9' || n > 100000) return 0;
      n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
  };
  const int width = number(first("width", "w"));
  const int height = number(first("height", "h"));
  if (width > 0 || height > 0) {
    a.AddFilter("scale=" + std::to_string(width) + ":" + std::to_string(height));
  }
  // Rotation follows scaling, so width and height describe the picture before the turn: 640x360
  // with rotate=90 comes out as 360x640. Other angles are ignored.
  if (const std::string* r = first("rotate", "")) {
    if (*r == "90") {
      a.AddFilter("transpose=1");
    } else if (*r == "180") {
      a.AddFilter("transpose=1,transpose=1");
    } else if (*r == "-90" || *r == "270") {
      a.AddFilter("transpose=2");
    }
  }
  // An empty value is ignored, so a query never starts a probe.
  if (const std::string* hw = first("hw", "hardware"); hw && !hw->empty()) {
    MakeHardware(a, *hw, templates);
  }
  return a;
}

// The path is put in after the split, so spaces or quotes in it cannot break it into several
// arguments. Only the first "-i -" is replaced.
std::vector<std::string> TranscodeArgs(std::string_view command_line, const std::string& input) {
  std::vector<std::string> argv = shell::QuoteSplit(command_line);
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-i" && argv[i + 1] == "-") {
      argv[i + 1] = input;
      break;
    }
  }
  return argv;
}

}  // namespace vidaro::hardware
