/*
 * Checks that the splitter cuts a byte stream into whole JPEG pictures, however the reads fall.
 * Split feeds a stream chunk by chunk and drains Next after each Feed, while the other tests drive
 * Feed and Next by hand to see when a picture leaves and what stays pending. The fake pictures
 * carry end and start markers inside a segment, so a plain search for FF D9 would cut them too
 * early.
 */
#include "relay/pkg/magic/jpeg_splitter.h"

#include <gtest/gtest.h>

#include "jpeg_test_data.h"
#include "support/bytes.h"

namespace vidaro::magic {
namespace {

using Bytes = std::vector<uint8_t>;
using tiltara::testing::Cat;
using testing::FakeJpeg;

// Feeds `stream` in chunks of the given sizes (the last size repeats) and collects pictures.
std::vector<Bytes> Split(const Bytes& stream, std::vector<size_t> chunks) {
  JpegSplitter s;
  std::vector<Bytes> out;
  size_t at = 0, k = 0;
  while (at < stream.size()) {
    size_t n = std::min(chunks[std::min(k++, chunks.size() - 1)], stream.size() - at);
    s.Feed({stream.data() + at, n});
    at += n;
    // One chunk can complete several pictures, so Next is called until it gives an empty result.
    for (;;) {
      auto r = s.Next();
      EXPECT_TRUE(r.ok());
      if (!r.ok() || !*r) break;
      out.push_back(std::move(**r));
    }
  }
  return out;
}

TEST(JpegSplitter, OnePicturePerResultHoweverReadsFall) {
  const Bytes a = FakeJpeg(1), b = FakeJpeg(2, 300), c = FakeJpeg(3, 5);
  const Bytes stream = Cat({a, b, c});
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
  };
  // In the last case the first read ends on the FF of b's quantisation table marker, then size 1
  // repeats, so the two length bytes arrive apart.
  const Case kCases[] = {
      {"all_at_once", {stream.size()}},
      {"byte_by_byte", {1}},
      {"odd_chunks", {7, 3, 100, 2}},
      {"cut_inside_eoi", {a.size() - 1, 1, b.size() + 1}},
      {"cut_inside_segment_length", {a.size() + 13, 1}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Split(stream, k.chunks), (std::vector<Bytes>{a, b, c}));
  }
}

TEST(JpegSplitter, PictureLeavesAsSoonAsItEnds) {
  JpegSplitter s;
  const Bytes a = FakeJpeg(9);
  s.Feed({a.data(), a.size() - 2});
  auto r = s.Next();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  s.Feed({a.data() + a.size() - 2, 2});
  r = s.Next();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, a);
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(JpegSplitter, DropsNoiseAndBrokenPictures) {
  const Bytes a = FakeJpeg(1), b = FakeJpeg(2);
  Bytes broken = FakeJpeg(3);
  broken.resize(broken.size() - 10);  // cut inside its scan, followed at once by a new one
  // The last FF stands right before a picture's own FF D8, so the start must be found after a run
  // of two FF bytes.
  const Bytes noise = {0x00, 0x12, 0xFF, 0x00, 0xFF};
  EXPECT_EQ(Split(Cat({noise, a, noise, broken, b}), {5}), (std::vector<Bytes>{a, b}));
}

// One 64 KiB read of broken starts (FF D8 00 again and again), then a picture: one pass over
// the bytes, no recursion per broken start.
TEST(JpegSplitter, ReadFullOfBrokenStartsIsOnePass) {
  Bytes broken;
  for (int i = 0; i < 21845; ++i) broken.insert(broken.end(), {0xFF, 0xD8, 0x00});
  const Bytes a = FakeJpeg(4);
  JpegSplitter s;
  s.Feed(broken);
  auto r = s.Next();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_LE(s.Pending(), 3u);  // the last start may still be open
  s.Feed(a);
  r = s.Next();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, a);
  EXPECT_EQ(s.Pending(), 0u);
  // The starts fill 21845 * 3 = 65535 bytes, so the first read of 65536 also takes the FF of the
  // first picture and its D8 comes with the next.
  EXPECT_EQ(Split(Cat({broken, a, broken, a}), {65536}), (std::vector<Bytes>{a, a}));
}

TEST(JpegSplitter, PictureThatNeverEndsIsRefused) {
  JpegSplitter s(1024);
  Bytes head = FakeJpeg(1);
  head.resize(head.size() - 2);
  s.Feed(head);
  Bytes endless(4096, 0x11);
  bool failed = false;
  for (int i = 0; i < 4 && !failed; ++i) {
    s.Feed(endless);
    auto r = s.Next();
    if (!r.ok()) {
      failed = true;
      EXPECT_NE(r.error().text().find("larger than 1024"), std::string::npos);
    } else {
      EXPECT_FALSE(*r);
    }
  }
  EXPECT_TRUE(failed);
  // The head and one block are already 167 + 4096 = 4263 bytes, so this bound needs buffered bytes
  // to be dropped.
  EXPECT_LE(s.Pending(), 4096u);
}

}  // namespace
}  // namespace vidaro::magic
