// Pictures as ANSI text, in colour or as a character ramp.

#include "relay/pkg/ascii/ascii.h"

#include <array>
#include <cstdio>

#include "relay/pkg/mjpeg/jpeg.h"

namespace vidaro::ascii {
namespace {

// Draws JPEG pictures as terminal text. The constructor clears the screen and prepares what all
// pictures share: a prefix in buf_ that moves the cursor home, the character ramp and an optional
// colour function. Each Write cuts buf_ back to that prefix, appends the picture row by row and
// sends the result in a single write. Colour escapes go through Escape, which remembers the last
// one in esc_ and drops repeats, so runs of one colour cost a single sequence.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDefaultRamp = " .::--~~==++**##%%$@";
constexpr std::string_view kBlockRamp = " ░░▒▒▓▓█";

struct Rgb8 {
  int r, g, b;
};

const std::array<Rgb8, 256>& Palette() {
  static const std::array<Rgb8, 256> p = [] {
    std::array<Rgb8, 256> t{};
    const Rgb8 base[16] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                           {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                           {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                           {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    for (int i = 0; i < 16; ++i) t[i] = base[i];
    const int level[6] = {0, 95, 135, 175, 215, 255};
    // Entries 16 to 231 are a 6x6x6 colour cube: full red is 16 + 36 * 5 = 196. The grey steps
    // after it run from 8 to 238.
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 6; ++g)
        for (int b = 0; b < 6; ++b) t[16 + 36 * r + 6 * g + b] = {level[r], level[g], level[b]};
    for (int k = 0; k < 24; ++k) t[232 + k] = {8 + 10 * k, 8 + 10 * k, 8 + 10 * k};
    return t;
  }();
  return p;
}

// Splits a ramp into its characters: bytes for plain ASCII, UTF-8 sequences otherwise.
std::vector<std::string> Characters(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    // A sequence cut off at the end of the ramp is taken as far as it goes.
    n = std::min(n, s.size() - i);
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

int xterm256color(uint8_t r, uint8_t g, uint8_t b, int n) {
  const auto& p = Palette();
  int best = 0;
  int best_d = -1;
  for (int i = 0; i < n && i < 256; ++i) {
    auto sq = [](int d) { return d * d / 4; };
    const int d = sq(p[i].r - r) + sq(p[i].g - g) + sq(p[i].b - b);
    // The strict comparison lets the lowest index win a tie: with all 256 entries, full red gives
    // 9 and not its twin 196 in the cube. A negative best_d means nothing has been compared yet.
    if (best_d < 0 || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

Writer::Writer(core::Writer& out, std::string_view color, std::string_view back,
               std::string_view text)
    : wr_(out) {
  (void)wr_.Write(core::AsBytes("\x1b[2J"));
  buf_ = "\x1b[H";
  auto pick = [&](std::string_view v, bool background) {
    if (v.empty()) return;
    if (v == "8" || v == "256" || v == "rgb") {
      color_ = MakeColor(v, background);
    } else {
      // A fixed value becomes part of the prefix, so "31" goes out as an escape ahead of each
      // picture and holds again after a reset.
      buf_ += "\x1b[" + std::string(v) + "m";
    }
  };
  pick(color, false);
  pick(back, true);
  pre_ = buf_.size();
  if (text.size() == 1) {
    ramp_ = {std::string(text)};
  } else {
    ramp_ = Characters(text.empty() ? kDefaultRamp : text == "block" ? kBlockRamp : text);
  }
  // Scales grey 0 to 255 onto ramp positions. The default ramp has 20 characters, so grey 128
  // gives 128 * 19 / 255 = 9.5, position 9. A ramp of one character gives 0, and so the same
  // character for every pixel.
  k_ = static_cast<float>(ramp_.size() - 1) / 255;
}

void Writer::Escape(const std::string& esc) {
  if (esc == esc_) return;
  buf_ += esc;
  esc_ = esc;
}

Writer::ColorFunc Writer::MakeColor(std::string_view mode, bool back) {
  if (mode == "8") {
    return [this, back](uint8_t r, uint8_t g, uint8_t b) {
      char tmp[32];
      // Full red is nearest to entry 1 of the first eight, giving code 31 for text or 41 for
      // background.
      std::snprintf(tmp, sizeof tmp, "\x1b[%dm", (back ? 40 : 30) + xterm256color(r, g, b, 8));
      Escape(tmp);
    };
  }
  if (mode == "256") {
    return [this, back](uint8_t r, uint8_t g, uint8_t b) {
      char tmp[32];
      std::snprintf(tmp, sizeof tmp, back ? "\x1b[48;5;%dm" : "\x1b[38;5;%dm",
                    xterm256color(r, g, b, 255));
      Escape(tmp);
    };
  }
  return [this, back](uint8_t r, uint8_t g, uint8_t b) {
    char tmp[32];
    std::snprintf(tmp, sizeof tmp, back ? "\x1b[48;2;%d;%d;%dm" : "\x1b[38;2;%d;%d;%dm", r, g, b);
    Escape(tmp);
  };
}

core::IoResult Writer::Write(core::Bytes picture) {
  // The size from the header first: a picture no terminal shows is never decoded.
  auto size = mjpeg::CheckSize(picture);
  if (!size) return {0, size.error()};
  // Widened before multiplying, so that large dimensions cannot overflow an int.
  if (int64_t{size->width} * size->height > kMaxPixels)
    return {0, Error("ascii: picture too large")};
  auto rgb = mjpeg::DecodeRgb(picture);
  if (!rgb) return {0, rgb.error()};
  buf_.resize(pre_);
  const uint8_t* px = rgb->pixels.data();
  for (int y = 0; y < rgb->height; ++y) {
    for (int x = 0; x < rgb->width; ++x, px += 3) {
      if (color_) color_(px[0], px[1], px[2]);
      // The standard luma weights on 16-bit components.
      const uint64_t r = px[0] * 0x101u, g = px[1] * 0x101u, b = px[2] * 0x101u;
      // Multiplying by 0x101 stretches 255 to 65535, and the weights add up to 65536. The shift by
      // 24 therefore brings the sum back to 8 bits: white gives 255, black 0.
      const auto gray = static_cast<uint32_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 24);
      size_t i = static_cast<size_t>(static_cast<float>(gray) * k_);
      if (i >= ramp_.size()) i = ramp_.size() - 1;
      buf_ += ramp_[i];
    }
    buf_ += '\n';
  }
  // Ends the picture in default colours, so later terminal output is not tinted. Recording the
  // reset in esc_ makes the next picture send its first colour again.
  if (esc_ != kReset) {
    buf_ += kReset;
    esc_ = kReset;
  }
  core::IoResult r = wr_.Write(core::AsBytes(buf_));
  if (!r.status) return {0, r.status};
  if (auto* f = dynamic_cast<core::Flusher*>(&wr_)) f->Flush();
  // Reports the JPEG bytes consumed, not the length of the text written.
  return {picture.size(), {}};
}

}  // namespace vidaro::ascii
