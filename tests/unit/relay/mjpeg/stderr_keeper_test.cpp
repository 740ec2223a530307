// The kept standard error of a process: its first bytes, with the secrets it names masked
// however the text arrives and wherever it stops.
#include "relay/modules/exec/stderr_keeper.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vidaro::exec {
namespace {

void Write(StderrKeeper& k, std::string_view text) {
  k.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

TEST(StderrKeeper, KeepsTheFirstBytes) {
  StderrKeeper k;
  const std::string head(100, 'a');
  Write(k, head);
  EXPECT_EQ(k.String(), head);
  Write(k, std::string(300, 'b') + "\n" + std::string(199, 'c'));  // 600 bytes in all
  EXPECT_EQ(k.String(), head + std::string(300, 'b') + "\n" + std::string(111, 'c') + "...");

  StderrKeeper lines;
  const std::string line = std::string(49, 'd') + "\n";
  for (int i = 0; i < 12; ++i) Write(lines, line);
  const std::string s = lines.String();
  EXPECT_EQ(s.size(), StderrKeeper::kKeep + 3);
  EXPECT_TRUE(s.starts_with(line + line));
  EXPECT_TRUE(s.ends_with("d...")) << s;
}

// The lines a process may write with a secret in them, and the secret each one holds (its
// first three characters appear nowhere else in the line).
struct Secret {
  std::string line;
  std::string secret;
};
const Secret kSecrets[] = {
    {"[rtsp @ 0x55d0] method DESCRIBE failed: 401 rtsp://admin:Qz7xKv9@10.0.0.5:554/ch1\n",
     "Qz7xKv9"},
    {"rtsp://admin:Wq4@rT8@cam/x: Connection refused\n", "Wq4@rT8"},
    {"http://cam/videostream.cgi?loginuse=admin&loginpas=Jh3Lp0&resolution=32: I/O error\n",
     "Jh3Lp0"},
    {"http://cam/a.cgi?user=u&pw=Zx8Cv1&channel=1: Server returned 403\n", "Zx8Cv1"},
    {"http://cam/b.cgi?userpwd=Mn2Bv5&x=1 failed\n", "Mn2Bv5"},
    {"wifi passphrase=Kj9Hg6 rejected\n", "Kj9Hg6"},
    {"source ffmpeg:rtsp://cam/1#password=Yt5 Re3#video=mjpeg\n", "Yt5 Re3"},
    {"input ffmpeg%3Artsp%3A%2F%2Fadmin%3APo1Iu7%40cam%2Fs\n", "Po1Iu7"},
    // A line end or another control character between the password and its "@".
    {"rtsp://admin:Qz7xKv9\r@10.0.0.5/ch1: refused\n", "Qz7xKv9"},
    {"rtsp://admin:Qz7xKv9\n@10.0.0.5/ch1: refused\n", "Qz7xKv9"},
    {"rtsp://admin:Qz7xKv9\t@10.0.0.5/ch1: refused\n", "Qz7xKv9"},
};

// What the keeper and its line sink show must hold no start of a secret.
void ExpectMasked(const Secret& s, const std::vector<std::string>& writes) {
  std::string lines;
  StderrKeeper k([&lines](std::string_view line) { lines += line; });
  StderrKeeper plain;
  for (const std::string& w : writes) {
    Write(k, w);
    Write(plain, w);
    for (const std::string& text : {k.String(), plain.String(), lines}) {
      ASSERT_EQ(text.find(s.secret.substr(0, 3)), std::string::npos) << text;
    }
  }
}

// A line ends in the middle of an address or a parameter: the process was read half way
// through it, or died there, or the line was too long or past the bytes kept.
TEST(StderrKeeper, NoStartOfASecretWhereverTheTextStops) {
  for (const Secret& s : kSecrets) {
    SCOPED_TRACE(s.line);
    const std::string& line = s.line;
    for (size_t cut = 0; cut <= line.size(); ++cut) {
      SCOPED_TRACE(cut);
      const std::string head = line.substr(0, cut), tail = line.substr(cut);
      ExpectMasked(s, {head, tail});
      ExpectMasked(s, {"banner\n" + head, tail, line});
      // The bytes kept end here.
      ExpectMasked(s, {std::string(StderrKeeper::kKeep - 1, 'b') + "\n" + head, tail});
      ExpectMasked(s, {std::string(StderrKeeper::kKeep - cut, 'b') + head, tail});
      // The longest line ends here.
      ExpectMasked(s, {std::string(StderrKeeper::kLongestLine - cut, ' ') + head, tail, line});
    }
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
      std::vector<std::string> writes;
      for (size_t at = 0; at < line.size();) {
        const size_t n = std::uniform_int_distribution<size_t>(1, 9)(random);
        writes.push_back(line.substr(at, n));
        at += n;
      }
      ExpectMasked(s, writes);
    }
  }
}

// The line sink gets each line once it has ended, masked as a whole.
TEST(StderrKeeper, LinesEndedGoToTheSink) {
  std::vector<std::string> lines;
  StderrKeeper k([&lines](std::string_view line) { lines.emplace_back(line); });
  Write(k, "frame=1\rrtsp://admin:pw@cam/1: refu");
  EXPECT_EQ(lines, (std::vector<std::string>{"frame=1\r"}));
  Write(k, "sed\n" + std::string(600, 'x') + "\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"frame=1\r", "rtsp://admin:***@cam/1: refused\n",
                                             std::string(600, 'x') + "\n"}));
  // A line that ends inside an address goes on with the next: the "@" may be there.
  lines.clear();
  Write(k, "rtsp://admin:Qz7xKv9\r@10.0.0.5/ch1: refused\nrtsp://cam:554\nframe=  2 fps=0\r");
  EXPECT_EQ(lines, (std::vector<std::string>{"rtsp://admin:***@10.0.0.5/ch1: refused\n",
                                             "rtsp://cam:554\nframe=  2 fps=0\r"}));
}

}  // namespace
}  // namespace vidaro::exec
