// The transcoder's command line: the template table, the argument model and its text form.
#include "relay/pkg/ffmpeg/ffmpeg.h"

#include <cstdint>

#include "relay/pkg/tcp/url.h"

namespace vidaro::ffmpeg {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;

// Builds a transcoder command line from a source text such as "address#video=h264". ParseArgs
// splits the text at the first '#', lets InputTemplate place the address, turns each video option
// into a codec fragment from the template table and picks the output; Args::String then joins the
// parts with blanks. Nothing is escaped in that join, so text from the source must either name a
// table entry or pass CheckArgument, which refuses whatever could split into further arguments.
// ParseVersion separately extracts version texts from the program's banner.
const Templates& DefaultTemplates() {
  static const Templates table = {
      {"bin", "./ffmpeg/bin/ffmpeg.exe"},
      {"global", "-hide_banner -v error"},
      {"myinput",
       "-hide_banner -hwaccel auto -rtsp_transport udp -an -fflags nobuffer -flags low_delay "
       "-i {input}"},
      {"output", "-muxdelay 0 -rtsp_transport tcp -f rtsp {output}"},
      {"output/mjpeg", "-q 3 -f mjpeg -"},
      {"output/h264",
       "-c:v libx264 -g 50 -profile:v high -level:v 4.1 -preset:v superfast -tune:v zerolatency "
       "-pix_fmt:v yuv420p -f h264 -"},
      {"h264", "-c:v copy"},
      {"h265",
       "-an -c:a copy -codec:v libx264 -g:v 50 -r 25 -preset:v veryfast -profile:v main "
       "-level:v 4.1 -threads 1 -max_delay 100000 -flush_packets 1 -b:v 2000k -maxrate 2500k "
       "-bufsize 5000k"},
      {"mjpeg", "-c:v mjpeg"},
      {"h264/cuda", "-c:v h264_nvenc -g 50 -bf 0 -profile:v high -level:v auto -preset:v p2 -tune:v ll"},
      {"h265/cuda", "-c:v hevc_nvenc -g 50 -bf 0 -profile:v main -level:v auto"},
      {"h264/dxva2", "-c:v h264_qsv -g 50 -bf 0 -profile:v high -level:v 4.1 -async_depth:v 1"},
      {"h265/dxva2", "-c:v hevc_qsv -g 50 -bf 0 -profile:v main -level:v 5.1 -async_depth:v 1"},
      {"mjpeg/dxva2", "-c:v mjpeg_qsv"},
  };
  return table;
}

// A missing key and an empty template look the same to callers. The result points into the table,
// so it must not outlive the entry.
std::string_view Lookup(const Templates& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

// Repeated keys collect their values in order: "video=h264#video=mjpeg#x" gives video two values
// and x one empty value. Each key present thus has at least one value, which the front() calls in
// InputTemplate and ParseArgs rely on.
Options ParseOptions(std::string_view text) {
  Options out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('#', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    size_t eq = piece.find('=');
    // Only the first '=' separates, so a value may contain more of them. A piece that starts with
    // '=' is kept whole as a key.
    if (eq != std::string_view::npos && eq > 0) {
      out[std::string(piece.substr(0, eq))].emplace_back(piece.substr(eq + 1));
    } else {
      out[std::string(piece)].emplace_back();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

namespace {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  // from must not be empty, or start would never move on.
  for (size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text.substr(start, at - start)).append(to);
  }
  out.append(text.substr(start));
  return out;
}

// The text may be the camera's address: its password is masked.
Error WouldAddArguments(std::string_view what, std::string_view text) {
  return Error("ffmpeg: " + std::string(what) +
               " would add arguments: " + tcp::MaskCredentials(text));
}

// Table keys that name codec fragments; the program, the global options and the input and
// output templates are no codecs.
bool IsCodecKey(std::string_view key) {
  return key != "bin" && key != "global" && key != "myinput" && key != "output" &&
         !key.starts_with("output/");
}

const std::vector<std::string>* Values(const Options& options, std::string_view key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

}  // namespace

std::string Args::String() const {
  std::string s = bin;
  if (!global.empty()) s.append(" ").append(global);
  s.append(" ");
  // The versions are compared as text, character by character, not as numbers.
  if (input.starts_with("-re ") && std::string_view(version) >= kBurstLibavformat) {
    s.append("-readrate_initial_burst 0.001 ");
  }
  s.append(input);
  const bool multi = video > 1 || audio > 1;
  int v = 0, a = 0;
  for (const std::string& codec : codecs) {
    s.append(" ");
    // With several outputs of a kind, each codec gets its own stream number and its own map of the
    // first input stream. As the second video, "-c:v libx264 -profile:v high" becomes "-map 0:v:0?
    // -c:v:1 libx264 -profile:v:1 high". The question mark lets ffmpeg go on when the input has no
    // such stream.
    if (multi && codec.size() > 4 && codec.starts_with("-c:v ")) {
      s.append("-map 0:v:0? ").append(ReplaceAll(codec, ":v ", ":v:" + std::to_string(v++) + " "));
    } else if (multi && codec.size() > 4 && codec.starts_with("-c:a ")) {
      s.append("-map 0:a:0? ").append(ReplaceAll(codec, ":a ", ":a:" + std::to_string(a++) + " "));
    } else {
      s.append(codec);
    }
  }
  // ffmpeg takes the filters as one comma-separated chain, and the quotes keep that chain a single
  // argument.
  if (!filters.empty()) {
    s.append(" -vf \"");
    for (size_t i = 0; i < filters.size(); ++i) {
      if (i) s.append(",");
      s.append(filters[i]);
    }
    s.append("\"");
  }
  s.append(" ").append(output);
  return s;
}

Status CheckArgument(std::string_view what, std::string_view text) {
  bool bad = text.starts_with('-');
  // Reading the bytes as unsigned matters: as signed chars, UTF-8 bytes would be negative and be
  // refused as control characters. An empty text passes.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'') bad = true;
  }
  if (bad) return WouldAddArguments(what, text);
  return {};
}

Result<std::string> InputTemplate(const Templates& table, std::string_view kind,
                                  std::string_view address, const Options& options) {
  std::string tmpl;
  const auto* input = Values(options, "input");
  // Only the first input option counts. It is tried as a table key, then as a literal template; an
  // empty one falls back to the template for kind.
  if (input && !input->front().empty()) {
    tmpl = std::string(Lookup(table, input->front()));
    if (tmpl.empty()) {
      // A literal template from the source text: it must stay one argument.
      if (Status st = CheckArgument("input template", input->front()); !st) return st.error();
      tmpl = input->front();
    }
    // A template without the address would stand on its own (an extra output file).
    if (tmpl.find("{input}") == std::string::npos) {
      return WouldAddArguments("input template", input->front());
    }
  } else {
    tmpl = std::string(Lookup(table, kind));
    if (tmpl.empty()) tmpl = "-i {input}";  // no template for this kind: the plain input
  }
  if (size_t at = tmpl.find("{input}"); at != std::string::npos) {
    // Only the first placeholder is filled, and 7 is its length. The address goes in as given, so
    // the caller must have checked it, as ParseArgs does.
    tmpl.replace(at, 7, address);
  }
  return tmpl;
}

Result<Args> ParseArgs(std::string_view text, const Templates& table, std::string bin,
                       std::string version) {
  Args args;
  args.bin = std::move(bin);
  args.global = std::string(Lookup(table, "global"));
  args.output = std::string(Lookup(table, "output/mjpeg"));
  args.version = std::move(version);

  Options options;
  std::string_view address = text;
  // Points into options, which therefore has to stay unchanged until the output is chosen below.
  const std::vector<std::string>* videos = nullptr;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    options = ParseOptions(text.substr(hash + 1));
    address = text.substr(0, hash);
    videos = Values(options, "video");
    const auto* audios = Values(options, "audio");
    args.video = videos ? static_cast<int>(videos->size()) : 0;
    args.audio = audios ? static_cast<int>(audios->size()) : 0;
  }

  // Only an address with a scheme in front of "://" fills in the input; otherwise it stays empty.
  if (size_t at = address.find("://"); at != std::string_view::npos && at > 0) {
    if (Status st = CheckArgument("address", address); !st) return st.error();
    auto input = InputTemplate(table, "rtsp", address, options);
    if (!input) return input.error();
    args.input = "-allowed_media_types video " + *input;
  }

  if (videos) {
    for (const std::string& value : *videos) {
      // "copy" works without a table entry. Other values need a nonempty entry that is also a
      // codec key, so "video=output/h264" is refused rather than pasting an output template among
      // the codecs.
      if (value == "copy") {
        args.AddCodec("-c:v copy");
      } else if (auto entry = Lookup(table, value); !entry.empty() && IsCodecKey(value)) {
        args.AddCodec(std::string(entry));
      } else {
        // Anything else would stand alone on the command line: an extra output file.
        return WouldAddArguments("video option", value);
      }
    }
  }
  if (args.audio == 0) args.AddCodec("-an");

  // The first video option alone decides the output, by its part before the slash: "mjpeg/dxva2"
  // selects output/mjpeg. Other codecs, and a text with no video option, get output/h264.
  std::string_view first = videos ? std::string_view(videos->front()) : std::string_view();
  if (size_t slash = first.find('/'); slash != std::string_view::npos && slash > 0) {
    first = first.substr(0, slash);
  }
  if (first == "raw") {
    args.output = std::string(Lookup(table, "output/raw"));
  } else if (first == "mjpeg") {
    args.output = std::string(Lookup(table, "output/mjpeg"));
  } else {
    args.output = std::string(Lookup(table, "output/h264"));
  }
  return args;
}

VersionInfo ParseVersion(std::string_view output) {
  VersionInfo v;
  // A text this short is not taken for a banner, and both fields stay empty.
  if (output.size() <= 100) return v;
  // "ffmpeg version " is 15 characters long, so the version is the word from there to the next
  // blank. With a three-character version the blank is at 18 and substr takes 18 - 15 = 3.
  if (size_t blank = output.find(' ', 15); blank != std::string_view::npos && blank > 15) {
    v.ffmpeg = std::string(output.substr(15, blank - 15));
  }
  // The library name has 11 characters and is followed by 4 of padding, so the number starts at at
  // + 15. The bound matters because substr throws when its start lies past the end; a shorter rest
  // is simply taken as it is.
  if (size_t at = output.find("libavformat"); at != std::string_view::npos && at > 0 &&
                                              at + 15 <= output.size()) {
    v.libavformat = std::string(output.substr(at + 15, 10));
  }
  return v;
}

}  // namespace vidaro::ffmpeg
