#include "relay/pkg/magic/producers.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "jpeg_test_data.h"
#include "relay/core/node.h"
#include "relay/pkg/mjpeg/consumer.h"
#include "support/bytes.h"

namespace vidaro::magic {
namespace {

using Bytes = std::vector<uint8_t>;
using tiltara::testing::Cat;

class MemoryReader : public core::Reader {
 public:
  explicit MemoryReader(Bytes data, size_t chunk = 1000) : data_(std::move(data)), chunk_(chunk) {}
  core::IoResult Read(core::MutableBytes dst) override {
    if (pos_ >= data_.size()) return {0, core::Eof()};
    size_t n = std::min({dst.size(), data_.size() - pos_, chunk_});
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A picture whose quantisation table comes first (FF D8 FF DB), as found behind noise.
Bytes DqtJpeg() {
  Bytes j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  for (int i = 0; i < 64; ++i) j.push_back(1);
  j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34,
                     0xFF, 0xD9});
  return j;
}

// Runs the producer by `run` and returns the payloads its only track delivered.
std::vector<Bytes> Collect(core::Producer& prod, const std::function<Status()>& run, Status* end) {
  auto media = prod.GetMedias().front();
  auto track = prod.GetTrack(media, media->Codecs.front());
  EXPECT_TRUE(track.ok());
  auto sender = core::NewSender(media, media->Codecs.front());
  std::mutex mu;
  std::vector<Bytes> got;
  sender->Handler = [&](const core::PacketPtr& p) {
    std::lock_guard lock(mu);
    got.push_back(p->Payload);
  };
  sender->HandleRTP(**track);
  *end = run();
  sender->Close();
  sender->Wait();
  return got;
}

// Runs the producer to the end of its input and returns the payloads its only track delivered.
std::vector<Bytes> Drain(core::Producer& prod, Status* end) {
  return Collect(prod, [&] { return prod.Start(); }, end);
}

// As a network source runs: detection reads what it needs, then the rest arrives pushed in
// pieces of `piece` bytes, read-ahead first.
std::vector<Bytes> Push(const Bytes& in, size_t piece, Status* end) {
  auto input = std::make_shared<MemoryReader>(in, 65536);
  auto prod = Open(input);
  if (!prod) {
    *end = prod.error();
    return {};
  }
  auto* fed = dynamic_cast<core::FedProducer*>(prod->get());
  EXPECT_NE(fed, nullptr);
  if (!fed) return {};
  return Collect(**prod, [&]() -> Status {
    if (Status s = fed->Ready(); !s) return s;
    if (Status s = fed->Feed(fed->TakeReadAhead()); !s) return s;
    Bytes buf(piece);
    for (;;) {
      core::IoResult r = input->Read(buf);
      if (Status s = fed->Feed({buf.data(), r.n}); !s) return s;
      if (!r.status) return r.status;
    }
  }, end);
}

// A transport packet of `pid` with a PSI section (program number 1, version 0, no CRC check).
Bytes TsSection(uint16_t pid, uint8_t table_id, const Bytes& body) {
  const size_t length = 5 + body.size() + 4;
  Bytes b = {0x47, static_cast<uint8_t>(0x40 | pid >> 8), static_cast<uint8_t>(pid), 0x10, 0,
             table_id, static_cast<uint8_t>(0xB0 | length >> 8), static_cast<uint8_t>(length),
             0, 1, 0xC1, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  b.insert(b.end(), 4, 0);
  b.resize(188, 0xFF);
  return b;
}
// PAT naming the map on PID 0x1000, and the map: one stream of `type` on PID 0x100.
Bytes TsMap(uint8_t type) {
  return Cat({TsSection(0, 0, {0, 1, 0xF0, 0x00}),
              TsSection(0x1000, 2, {0xE1, 0x00, 0xF0, 0x00, type, 0xE1, 0x00, 0xF0, 0x00})});
}

// A stream that never ends: after `head`, a null packet each millisecond.
class NullPackets : public core::Reader {
 public:
  explicit NullPackets(Bytes head) : head_(std::move(head)) {}
  core::IoResult Read(core::MutableBytes dst) override {
    if (!head_.empty()) {
      const size_t n = std::min(dst.size(), head_.size());
      std::memcpy(dst.data(), head_.data(), n);
      head_.erase(head_.begin(), head_.begin() + static_cast<ptrdiff_t>(n));
      return {n, {}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Bytes null = {0x47, 0x1F, 0xFF, 0x10};
    null.resize(std::min<size_t>(188, dst.size()), 0xFF);
    std::memcpy(dst.data(), null.data(), null.size());
    return {null.size(), {}};
  }

 private:
  Bytes head_;
};

// A transport stream that shows no track within its probe names the reason.
TEST(Open, MpegtsWithoutMediaSaysWhy) {
  auto prod = Open(std::make_shared<NullPackets>(TsMap(0x1B)));
  ASSERT_FALSE(prod.ok());
  EXPECT_EQ(prod.error().text(), "mpegts: no media within 3s");
}

TEST(Open, PicksTheProducerOrSaysWhy) {
  const Bytes noise(300, 0x20);
  struct Case {
    const char* name;
    Bytes in;
    std::string format;  // format name, or the error text
    bool ok;
  };
  const Case kCases[] = {
      {"jpeg", testing::FakeJpeg(1), "mjpeg", true},
      {"jpeg_behind_noise", Cat({noise, DqtJpeg(), Bytes(4096, 0)}), "mjpeg", true},
      {"noise_only", Bytes(5000, 0x20), "magic: unsupported header: 20202020", false},
      {"short_noise", Bytes(100, 0x20), "EOF", false},
      {"multipart", Bytes{'-', '-', 'f', 'r', 'a', 'm', 'e', '\r', '\n'}, "mpjpeg", true},
      {"hevc", Cat({{0, 0, 0, 1, 0x40, 0x01, 0x0C}, Bytes(300, 0x55)}), "hevc", true},
      {"h264_slice_first", Cat({{0, 0, 0, 1, 0x21, 0x9A}, Bytes(300, 0x55)}),
       "bitstream: unsupported header: 000000fc219a5555", false},
      {"mpegts_of_unread_types", Cat({TsMap(0x02), Bytes(188 * 4, 0)}),
       "mpegts: no stream of a type that is read", false},
      // Metadata that announces neither video nor audio.
      {"flv_announcing_nothing",
       Cat({{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0, 18, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0},
            {'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}}),
       "flv: no media within 5s", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto prod = Open(std::make_shared<MemoryReader>(c.in));
    if (!c.ok) {
      ASSERT_FALSE(prod.ok());
      EXPECT_EQ(prod.error().text(), c.format);
      continue;
    }
    ASSERT_TRUE(prod.ok()) << prod.error().text();
    auto* conn = dynamic_cast<core::Connection*>(prod->get());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->FormatName, c.format);
  }
}

TEST(JpegProducer, OnePacketPerPictureNoiseNeverSent) {
  const Bytes a = DqtJpeg(), b = testing::FakeJpeg(2, 5000), c = testing::FakeJpeg(3);
  for (size_t chunk : {size_t{1}, size_t{100}, size_t{65536}}) {
    SCOPED_TRACE(chunk);
    auto prod = Open(std::make_shared<MemoryReader>(Cat({Bytes(50, 7), a, b, c}), chunk));
    ASSERT_TRUE(prod.ok());
    Status end;
    EXPECT_EQ(Drain(**prod, &end), (std::vector<Bytes>{a, b, c}));
    EXPECT_TRUE(core::IsEof(end));
  }
}

TEST(MultipartProducer, PartsAndTheirLimits) {
  const std::string body =
      "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc\r\n"
      "--frame\r\nContent-Type: image/jpeg\r\n\r\nxyz\r\n";
  auto prod = Open(std::make_shared<MemoryReader>(Bytes(body.begin(), body.end())));
  ASSERT_TRUE(prod.ok());
  Status end;
  EXPECT_EQ(Drain(**prod, &end), (std::vector<Bytes>{{'a', 'b', 'c'}}));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "multipart: no content length");
}

TEST(WavProducer, PacketsOf320Bytes) {
  Bytes wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
               7, 0, 1, 0, 0x40, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  Bytes data(700);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto prod = Open(std::make_shared<MemoryReader>(Cat({wav, data}), 33));
  ASSERT_TRUE(prod.ok()) << prod.error().text();
  auto codec = (*prod)->GetMedias().front()->Codecs.front();
  EXPECT_EQ(codec->Name, "PCMU");
  EXPECT_EQ(codec->ClockRate, 8000u);
  EXPECT_EQ(codec->Channels, 1);
  Status end;
  auto packets = Drain(**prod, &end);
  ASSERT_EQ(packets.size(), 2u);  // the last 60 bytes make no whole packet
  EXPECT_EQ(packets[0], Bytes(data.begin(), data.begin() + 320));
  EXPECT_EQ(packets[1], Bytes(data.begin() + 320, data.begin() + 640));
}

// Bytes pushed after detection, a few at a time as a socket's reads bring them, give the same
// packets as the input read on a thread: nothing detection read ahead is lost or repeated, and
// a unit split across pieces is still one packet.
TEST(FedProducer, PushedBytesGiveWhatReadingGives) {
  Bytes wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
               7, 0, 1, 0, 0x40, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  Bytes samples(1000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i);
  const std::string parts =
      "--frame\r\nContent-Length: 3\r\n\r\nabc\r\n--frame\r\nContent-Length: 4\r\n\r\n"
      "wxyz\r\n--frame\r\n";
  const Bytes hevc_head = {0, 0, 0, 1, 0x40, 0x01, 0x0C};
  struct Case {
    const char* name;
    Bytes in;
    size_t want_packets;
  };
  const Case kCases[] = {
      {"jpeg", Cat({Bytes(50, 7), DqtJpeg(), testing::FakeJpeg(2, 5000), testing::FakeJpeg(3)}), 3},
      {"multipart", Bytes(parts.begin(), parts.end()), 2},
      {"wav", Cat({wav, samples}), 3},
      {"annexb", Cat({hevc_head, Bytes(300, 0x55), {0, 0, 0, 1, 0x02, 0x01}, Bytes(200, 0x66),
                      {0, 0, 0, 1, 0x02, 0x01}, Bytes(10, 0x77)}),
       2},
      // SPS, PPS and IDR in one unit, then slices; 3-byte codes inside a unit are no cut.
      {"annexb_h264", Cat({{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 0, 1, 0x68, 0xCE},
                           {0, 0, 0, 1, 0x65}, Bytes(5000, 0x11), {0, 0, 1, 0x65}, Bytes(9, 0x12),
                           {0, 0, 0, 1, 0x41}, Bytes(70000, 0x13), {0, 0, 0, 1, 0x41},
                           Bytes(30, 0x14), {0, 0, 0, 1, 0x41}, Bytes(1, 0x15)}),
       3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto prod = Open(std::make_shared<MemoryReader>(c.in));
    ASSERT_TRUE(prod.ok()) << prod.error().text();
    Status read_end;
    const std::vector<Bytes> want = Drain(**prod, &read_end);
    EXPECT_EQ(want.size(), c.want_packets);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(piece);
      Status pushed_end;
      EXPECT_EQ(Push(c.in, piece, &pushed_end), want);
      EXPECT_EQ(pushed_end.ok(), read_end.ok());
      if (!pushed_end.ok() && !read_end.ok()) {
        EXPECT_EQ(pushed_end.error().text(), read_end.error().text());
      }
    }
  }
}

// A writer that records each write.
class Recorder : public core::Writer {
 public:
  core::IoResult Write(core::Bytes b) override {
    std::lock_guard lock(mu);
    writes.emplace_back(b.begin(), b.end());
    return {b.size(), {}};
  }
  std::mutex mu;
  std::vector<Bytes> writes;
};

std::shared_ptr<core::Receiver> H264Track() {
  auto media = std::make_shared<core::Media>();
  media->Kind = core::kKindVideo;
  media->Direction = core::kDirectionRecvonly;
  auto codec = std::make_shared<core::Codec>();
  codec->Name = "H264";
  codec->ClockRate = 90000;
  codec->PayloadType = core::kPayloadTypeRaw;
  media->Codecs.push_back(codec);
  return core::NewReceiver(media, codec);
}

core::PacketPtr Frame(Bytes avcc) {
  auto p = std::make_shared<core::Packet>();
  p->Version = 0;
  p->Payload = std::move(avcc);
  return p;
}

TEST(Keyframe, WritesOnlyKeyFramesInAnnexB) {
  auto track = H264Track();
  Keyframe kf;
  ASSERT_TRUE(kf.AddTrack(kf.GetMedias().front(), track->codec(), track).ok());
  EXPECT_EQ(kf.CodecName(), "H264");
  Recorder rec;
  std::thread writer([&] { (void)kf.WriteTo(rec); });
  // P-frames (type 1), then a key frame (SPS, then IDR), then a unit whose length overruns.
  track->WriteRTP(Frame({0, 0, 0, 2, 0x21, 0xAA}));
  track->WriteRTP(Frame({0, 0, 0, 2, 0x41, 0xBB}));
  track->WriteRTP(Frame({0, 0, 0, 9, 0x65, 0xCC}));
  track->WriteRTP(Frame({0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x65, 0xDD}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard lock(rec.mu);
      if (!rec.writes.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)kf.Stop();
  writer.join();
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(rec.writes[0], (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0xDD}));
}

TEST(MjpegConsumer, HeldPicturesGoFirstInOneWriteThenOneWriteEach) {
  auto media = std::make_shared<core::Media>();
  media->Kind = core::kKindVideo;
  media->Direction = core::kDirectionRecvonly;
  auto codec = std::make_shared<core::Codec>();
  codec->Name = "JPEG";
  codec->ClockRate = 90000;
  codec->PayloadType = core::kPayloadTypeRaw;
  media->Codecs.push_back(codec);
  auto track = core::NewReceiver(media, codec);

  mjpeg::Consumer cons;
  ASSERT_TRUE(cons.AddTrack(cons.GetMedias().front(), codec, track).ok());
  const Bytes a = testing::FakeJpeg(1), b = testing::FakeJpeg(2), c = testing::FakeJpeg(3);
  track->WriteRTP(Frame(a));
  track->WriteRTP(Frame(b));
  // Let the sender hand both to the buffer before the writer attaches.
  auto senders = cons.GetSenders();
  for (int i = 0; i < 500 && cons.Send.load() < static_cast<int64_t>(a.size() + b.size()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Recorder rec;
  std::thread writer([&] { (void)cons.WriteTo(rec); });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(rec.mu);
      if (!rec.writes.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  track->WriteRTP(Frame(c));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(rec.mu);
      if (rec.writes.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  (void)cons.Stop();
  writer.join();
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[0], Cat({a, b}));
  EXPECT_EQ(rec.writes[1], c);
}

}  // namespace
}  // namespace vidaro::magic
