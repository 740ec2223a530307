/*
 * Exercises the Y4M support from header text to rewritten stream. ParseHeader turns a header line
 * into an fmtp string, and GetSize and NewImage both work from that string, giving a frame's byte
 * count and a view onto its planes. Open is fed from memory through MemReader, first with input it
 * must refuse, then with two small frames that travel from producer to track to consumer and into
 * a sink. In that last test the track has to be attached before Start, which runs through the
 * whole input.
 */
#include "relay/pkg/y4m/y4m.h"

#include <gtest/gtest.h>

#include <cstring>

#include "relay/core/node.h"
#include "relay/pkg/y4m/stream.h"

namespace vidaro::y4m {
namespace {

using Bytes = std::vector<uint8_t>;

class MemReader : public core::Reader {
 public:
  explicit MemReader(std::string b) : b_(std::move(b)) {}
  core::IoResult Read(core::MutableBytes dst) override {
    // The end is reported by a separate call with zero bytes, so data and EOF never arrive
    // together.
    if (at_ == b_.size()) return {0, core::Eof()};
    size_t n = std::min(dst.size(), b_.size() - at_);
    std::memcpy(dst.data(), b_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

 private:
  std::string b_;
  size_t at_ = 0;
};

TEST(Y4m, ParseHeaderAndSize) {
  struct Case {
    const char* line;
    const char* fmtp;
    uint64_t size;
  };
  // A size of 0 marks a header without a usable frame size. Subsampling explains the others: 5x1
  // in 4:2:0 has 5 luma bytes and two 3x1 chroma planes, 5 + 3 + 3 = 11, while 3x3 in 4:2:2 halves
  // only the width, 9 + 2 * (2 * 3) = 21.
  const Case kCases[] = {
      {"YUV4MPEG2 W640 H480 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG",
       "width=640;height=480;colorspace=420jpeg", 460800},
      {"YUV4MPEG2 W4 H2 C422", "width=4;height=2;colorspace=422", 16},
      {"YUV4MPEG2 W4 H2 C444", "width=4;height=2;colorspace=444", 24},
      {"YUV4MPEG2 W3 H3 Cmono", "width=3;height=3;colorspace=mono", 9},
      // Odd sides: the subsampled planes are rounded up (FFmpeg's 3x3 4:2:0 frame is 17 bytes).
      {"YUV4MPEG2 W3 H3 F25:1 C420jpeg", "width=3;height=3;colorspace=420jpeg", 17},
      {"YUV4MPEG2 W5 H1 C420mpeg2", "width=5;height=1;colorspace=420mpeg2", 11},
      {"YUV4MPEG2 W3 H3 C422", "width=3;height=3;colorspace=422", 21},
      {"YUV4MPEG2 W3 H3 C444", "width=3;height=3;colorspace=444", 27},
      {"YUV4MPEG2 W640 H480 C420paldv", "width=640;height=480;colorspace=420paldv", 0},
      {"YUV4MPEG2 W640 H480", "width=640;height=480", 0},
      {"YUV4MPEG2 H480 C420jpeg W640", "width=640", 0},  // W after H and C loses them
      {"YUV4MPEG2 W-4 H2 Cmono", "width=-4;height=2;colorspace=mono", 0},
      {"YUV4MPEG2 W99999999999 H2 Cmono", "width=99999999999;height=2;colorspace=mono", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseHeader(c.line), c.fmtp);
    EXPECT_EQ(GetSize(ParseHeader(c.line)), c.size);
  }
}

TEST(Y4m, NewImage) {
  // 36 bytes: 24 of luma, then two 3x2 chroma planes of 6, which puts cb at offset 24 and cr at
  // 30.
  Bytes frame(6 * 4 * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  auto make = NewImage("width=6;height=4;colorspace=420mpeg2");
  ASSERT_TRUE(make);
  auto img = make(frame);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->sampling, Image::Sampling::k420);
  EXPECT_EQ(img->y.data(), frame.data());  // wrapped, not copied
  EXPECT_EQ(img->cb.data(), frame.data() + 24);
  EXPECT_EQ(img->cr.data(), frame.data() + 30);
  EXPECT_EQ(img->c_stride, 3);
  EXPECT_FALSE(make(Bytes(35)));  // a short frame is no picture

  // Odd sides: each chroma plane has a rounded-up row and column.
  Bytes odd(17);
  // 9 luma bytes plus two 2x2 chroma planes make 17, so cr starts at 9 + 4 = 13. The buffer is a
  // named variable because the image points into it.
  auto img3 = NewImage("width=3;height=3;colorspace=420jpeg")(odd);
  ASSERT_TRUE(img3);
  EXPECT_EQ(img3->y.size(), 9u);
  EXPECT_EQ(img3->cb.data(), odd.data() + 9);
  EXPECT_EQ(img3->cr.data(), odd.data() + 13);
  EXPECT_EQ(img3->cr.size(), 4u);
  EXPECT_EQ(img3->c_stride, 2);
  EXPECT_FALSE(NewImage("width=3;height=3;colorspace=420jpeg")(Bytes(16)));

  const Bytes grey = {5, 5, 5, 5};
  auto mono = NewImage("width=2;height=2;colorspace=mono")(grey);
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->sampling, Image::Sampling::kGray);
  EXPECT_EQ(mono->y.data(), grey.data());
  EXPECT_TRUE(HasSameColor(*mono));
  // An unsupported colorspace is refused when the factory is requested, before there is a frame.
  EXPECT_FALSE(NewImage("width=2;height=2;colorspace=411"));
}

TEST(Y4m, OpenRefusesUnsupportedAndHugeInput) {
  auto bad = Open(std::make_shared<MemReader>("YUV4MPEG2 W640 H480 C420paldv\nFRAME\n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "y4m: unsupported format: YUV4MPEG2 W640 H480 C420paldv");
  // 8192 * 8192 * 3 is 192 MiB. No frame follows the header, so the declared size alone must
  // trigger the refusal.
  auto huge = Open(std::make_shared<MemReader>("YUV4MPEG2 W8192 H8192 C444\n"));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().text().find("64 MiB"), std::string::npos);
  // This header never reaches a newline, so the size limit has to end the search for one.
  auto endless =
      Open(std::make_shared<MemReader>("YUV4MPEG2 " + std::string((64 << 20) + 70000, 'X')));
  ASSERT_FALSE(endless.ok());
  EXPECT_NE(endless.error().text().find("64 MiB"), std::string::npos);
}

TEST(Y4m, ProducerFramesAndConsumerOutput) {
  // The literal is split after \x04 because a following F would be read as part of the hex escape.
  // The second frame header ends in X instead of a newline, and its pixels must still come
  // through.
  std::string in =
      "YUV4MPEG2 W2 H2 F25:1 Cmono\nFRAME\n\x01\x02\x03\x04"
      "FRAMEX\x05\x06\x07\x08";
  auto prod = Open(std::make_shared<MemReader>(in));
  ASSERT_TRUE(prod.ok());
  EXPECT_EQ((*prod)->SDP, "YUV4MPEG2 W2 H2 F25:1 Cmono");
  auto media = (*prod)->GetMedias()[0];
  auto codec = media->Codecs[0];
  EXPECT_EQ(codec->Name, "RAW");
  EXPECT_EQ(codec->FmtpLine, "width=2;height=2;colorspace=mono");
  auto track = (*prod)->GetTrack(media, codec);
  ASSERT_TRUE(track.ok());

  auto cons = std::make_shared<Consumer>();
  ASSERT_TRUE(cons->AddTrack(cons->GetMedias()[0], codec, *track).ok());
  EXPECT_TRUE(core::IsEof((*prod)->Start()));
  // Only pixels count: two 2x2 mono frames of 4 bytes each.
  EXPECT_EQ((*prod)->Recv.load(), 8);

  class Sink : public core::Writer {
   public:
    core::IoResult Write(core::Bytes b) override {
      out.append(b.begin(), b.end());
      return {b.size(), {}};
    }
    std::string out;
  } sink;
  // Each sender is closed and waited for before the consumer stops, and the output is collected
  // last.
  for (const auto& s : cons->GetSenders()) {
    s->Close();
    s->Wait();
  }
  (void)cons->Stop();
  (void)cons->WriteTo(sink);
  // The header is rebuilt from the codec's fmtp line, which has no frame rate, so F25:1 is gone.
  // Both frames get a regular FRAME line.
  EXPECT_EQ(sink.out, std::string("YUV4MPEG2 W2 H2 Cmono\nFRAME\n\x01\x02\x03\x04"
                                  "FRAME\n\x05\x06\x07\x08"));
}

}  // namespace
}  // namespace vidaro::y4m
