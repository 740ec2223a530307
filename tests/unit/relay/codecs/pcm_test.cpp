/*
 * Checks audio conversion, from single G.711 samples up to a back-channel that feeds a live
 * process. The early tests pin exact output for the sample codecs, resamplers, transcoders,
 * repacking and FLAC framing; the later ones rely on the same sample values when they read what a
 * child process wrote. Packets go into a handler and the results are gathered in a vector or a
 * file. Resamplers and packet handlers carry state between calls, so the order of calls within a
 * test matters.
 */
#include "relay/pkg/pcm/pcm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "relay/core/node.h"

#include "relay/pkg/pcm/stream.h"
#include "relay/pkg/shell/command.h"

namespace vidaro::pcm {
namespace {

using Bytes = std::vector<uint8_t>;

core::Codec Make(const char* name, uint32_t rate, uint8_t channels = 1) {
  core::Codec c;
  c.Name = name;
  c.ClockRate = rate;
  c.Channels = channels;
  return c;
}

// PayloadType 8 and SSRC 77 are there for the RepackG711 test, which expects them on the packets
// it gets out. Sequence number and timestamp are left unset, so those a test expects come from the
// handler itself.
core::PacketPtr Payload(Bytes b) {
  auto p = std::make_shared<core::Packet>();
  p->PayloadType = 8;
  p->SSRC = 77;
  p->Payload = std::move(b);
  return p;
}

// A-law has no code for zero: its smallest samples are 8 and -8, so PCM 0 encodes to 0xD5 and
// decodes again as 8. µ-law has 0xFF for 0, and its neighbour 0x7F gives -1.
TEST(Pcm, G711Values) {
  EXPECT_EQ(PCMUtoPCM(0xFF), 0);
  EXPECT_EQ(PCMUtoPCM(0x7F), -1);
  EXPECT_EQ(PCMAtoPCM(0xD5), 8);
  EXPECT_EQ(PCMAtoPCM(0x55), -8);
  EXPECT_EQ(PCMtoPCMU(0), 0xFF);
  EXPECT_EQ(PCMtoPCMA(0), 0xD5);
  EXPECT_EQ(PCMUtoPCM(0x00), -32124);
  EXPECT_EQ(PCMAtoPCM(0xAA), 32256);
  // The extremes encode without overflow and every code decodes back to itself.
  EXPECT_EQ(PCMtoPCMU(-32768), 0x00);
  EXPECT_EQ(PCMtoPCMA(32767), 0xAA);
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(PCMtoPCMA(PCMAtoPCM(static_cast<uint8_t>(c))), c);
    if (c != 0x7F) {
      EXPECT_EQ(PCMtoPCMU(PCMUtoPCM(static_cast<uint8_t>(c))), c);
    }
  }
}

TEST(Pcm, FlipEndianDropsAnOddByte) {
  EXPECT_EQ(FlipEndian(Bytes{1, 2, 3, 4, 5}), (Bytes{2, 1, 4, 3}));
  EXPECT_EQ(FlipEndian(Bytes{1}), Bytes{});
}

TEST(Pcm, ResamplersReturnWhatTheyProduce) {
  Downsample down(2.75625f);  // 44100 to 16000
  // 441 samples / 2.75625 = 160 per call, so 16000 over 100 calls. The ratio has no exact binary
  // form, and the total over many calls shows drift that one call would hide.
  size_t total = 0;
  for (int i = 0; i < 100; ++i) total += down(std::vector<int16_t>(441, 100)).size();
  EXPECT_EQ(total, 16000u);
  Upsample up(2.75625f);
  total = 0;
  for (int i = 0; i < 100; ++i) total += up(std::vector<int16_t>(160, 1)).size();
  EXPECT_EQ(total, 44100u);
  // The instance keeps an unfinished group between calls: 1 and 3 average to 2, and the 5 waits
  // for the next call, where it is paired with -8. The two calls must therefore share one
  // resampler.
  Downsample two(2);
  EXPECT_EQ(two(std::vector<int16_t>{1, 3, 5}), (std::vector<int16_t>{2}));
  EXPECT_EQ(two(std::vector<int16_t>{-8}), (std::vector<int16_t>{-1}));  // (5 - 8) / 2 toward 0
}

TEST(Pcm, Transcode) {
  // L16 16 kHz mono to PCMA 8 kHz: 320 samples give 160 bytes, each the mean of two.
  Bytes l16;
  // L16 is big-endian, so the high byte goes first: 1000 is 03 E8 and 3000 is 0B B8. Alternating
  // them makes each pair average to 2000.
  for (int i = 0; i < 320; ++i) {
    const int16_t v = static_cast<int16_t>(i % 2 ? 3000 : 1000);
    l16.push_back(static_cast<uint8_t>(v >> 8));
    l16.push_back(static_cast<uint8_t>(v));
  }
  // The first argument is the target format, the second the source.
  auto to_alaw = Transcode(Make("PCMA", 8000), Make("L16", 16000));
  ASSERT_TRUE(to_alaw);
  EXPECT_EQ(to_alaw(l16), Bytes(160, PCMtoPCMA(2000)));

  // PCMU 8 kHz to L16 16 kHz stereo: 160 bytes give 1280.
  auto to_l16 = Transcode(Make("L16", 16000, 2), Make("PCMU", 8000));
  // 160 µ-law samples become 320 at the doubled rate and 640 with the second channel, at two bytes
  // each: 1280.
  Bytes out = to_l16(Bytes(160, 0x80));
  ASSERT_EQ(out.size(), 1280u);
  const int16_t v = PCMUtoPCM(0x80);
  EXPECT_EQ(out[0], static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  EXPECT_EQ(out[1], static_cast<uint8_t>(v));

  // Stereo PCML in: the channels are averaged.
  auto mono = Transcode(Make("PCML", 8000), Make("PCML", 8000, 2));
  // PCML is little-endian: 10 and 20 average to 15. The trailing 7 is no whole stereo frame and is
  // dropped.
  EXPECT_EQ(mono(Bytes{10, 0, 20, 0, 7}), (Bytes{15, 0}));

  // A codec that can't be converted, as target or as source, gives an empty function, so callers
  // must test the result before calling it.
  EXPECT_FALSE(Transcode(Make("OPUS", 48000), Make("PCMA", 8000)));
  EXPECT_FALSE(
      TranscodeHandler(Make("PCMA", 8000), Make("AAC", 8000), [](const core::PacketPtr&) {}));
}

TEST(Pcm, TranscodeHandlerTimestamps) {
  std::vector<core::PacketPtr> got;
  auto h = TranscodeHandler(Make("L16", 8000), Make("PCMA", 8000),
                            [&](const core::PacketPtr& p) { got.push_back(p); });
  h(Payload(Bytes(160, 0xD5)));
  h(Payload(Bytes(160, 0xD5)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Timestamp, 320u);
  EXPECT_EQ(got[1]->Timestamp, 640u);
  EXPECT_EQ(got[1]->Payload.size(), 320u);
}

TEST(Pcm, RepackG711) {
  for (bool zero : {false, true}) {
    SCOPED_TRACE(zero);
    std::vector<core::PacketPtr> got;
    auto h = RepackG711(zero, [&](const core::PacketPtr& p) { got.push_back(p); });
    // 800 bytes are short of 1024 and wait. The second payload makes 1600, so one packet goes out
    // and 576 bytes stay; the third makes 1376, so another goes out and 352 stay.
    h(Payload(Bytes(800, 1)));
    EXPECT_EQ(got.size(), 0u);
    h(Payload(Bytes(800, 2)));
    h(Payload(Bytes(800, 3)));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->SequenceNumber, 0);
    EXPECT_EQ(got[1]->SequenceNumber, 1);
    EXPECT_EQ(got[0]->Timestamp, 0u);
    EXPECT_EQ(got[1]->Timestamp, zero ? 0u : 1024u);
    EXPECT_EQ(got[1]->Payload.size(), 1024u);
    EXPECT_EQ(got[1]->PayloadType, 8);
    EXPECT_EQ(got[1]->SSRC, 77u);
    EXPECT_TRUE(got[1]->Marker);
    // Payloads larger than a packet never pile up.
    h(Payload(Bytes(5000, 4)));
    // The 352 bytes left over plus 5000 make 5352: five packets of 1024, with 232 kept for later.
    EXPECT_EQ(got.size(), 2u + 5);
  }
}

TEST(Pcm, FLACFrames) {
  EXPECT_FALSE(FLACEncoder("PCMU", 11025, [](const core::PacketPtr&) {}));
  std::vector<core::PacketPtr> got;
  auto h = FLACEncoder("PCMU", 8000, [&](const core::PacketPtr& p) { got.push_back(p); });
  ASSERT_TRUE(h);
  for (int i = 0; i < 7500; ++i) h(Payload(Bytes(160, 0xFF)));  // 1,200,000 samples before
  h(Payload(Bytes(160, 0xFF)));
  // An empty payload yields no frame, so the count stays at 7501.
  h(Payload({}));
  ASSERT_EQ(got.size(), 7501u);
  const Bytes& first = got[0]->Payload;
  // The block size is stored less one, 160 as 159, in two bytes. The eighth byte is the header's
  // checksum; it is compared with itself, so only the seven bytes before it are pinned.
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 8),
            (Bytes{0xFF, 0xF9, 0x74, 0x08, 0x00, 0x00, 159, first[7]}));
  // Four fixed header bytes, one for sample number 0, two for the block size, one checksum byte,
  // one subframe byte, 160 uncompressed 16-bit samples and a two-byte checksum.
  EXPECT_EQ(first.size(), 4 + 1 + 2 + 1 + 1 + 320 + 2u);
  const Bytes& last = got.back()->Payload;
  // 1,200,000 in four bytes: 11110100 10100100 10111110 10000000
  EXPECT_EQ(Bytes(last.begin() + 4, last.begin() + 8), (Bytes{0xF4, 0xA4, 0xBE, 0x80}));
}

TEST(Pcm, FLACHeader) {
  Bytes h = FLACHeader(Make("PCMA", 8000));
  // 42 is 4 bytes, a 4-byte block header and the 34 (0x22) bytes of stream info which that header
  // announces.
  ASSERT_EQ(h.size(), 42u);
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 12),
            (Bytes{0, 0, 0, 0, 0x80, 0, 0, 0x22, 0x80, 0, 0x80, 0}));
  // 8000 in 20 bits, channels 1, 16 bits: 01F4 0 | 0 | F 0...
  EXPECT_EQ(Bytes(h.begin() + 18, h.begin() + 22), (Bytes{0x01, 0xF4, 0x00, 0xF0}));
}

TEST(Pcm, Backchannel) {
  auto cmd = std::make_shared<shell::Command>(std::vector<std::string>{"cat"});
  auto plain = NewBackchannel(cmd, "");
  ASSERT_TRUE(plain.ok());
  auto codec = (*plain)->GetMedias()[0]->Codecs[0];
  EXPECT_EQ(codec->Name, "PCML");
  EXPECT_EQ(codec->ClockRate, 16000u);
  EXPECT_EQ((*plain)->GetMedias()[0]->Direction, "sendonly");
  EXPECT_EQ((*plain)->GetTrack(nullptr, nullptr).error().text(), "can't get track");
  auto bad = NewBackchannel(cmd, "mp3/44100");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "pcm: unsupported audio format: mp3/44100");
}

TEST(Pcm, BackchannelFeedsTheProcessInput) {
  char path[] = "/tmp/backchannel-XXXXXX";
  // Only the unique name is wanted: mkstemp fills in the X's of `path` and creates the file, so
  // `written` can open it even before dd does.
  close(mkstemp(path));
  auto cmd = std::make_shared<shell::Command>(
      std::vector<std::string>{"dd", std::string("of=") + path, "status=none"});
  auto bc = NewBackchannel(cmd, "pcma/8000");
  ASSERT_TRUE(bc.ok());
  auto media = (*bc)->GetMedias()[0];
  auto codec = media->Codecs[0];
  auto receiver = core::NewReceiver(media, codec);
  ASSERT_TRUE((*bc)->AddTrack(media, codec, receiver).ok());
  // Start gets its own thread so that this one can feed audio meanwhile. Put no ASSERT between
  // here and the join: it would return early, and destroying a joinable thread ends the whole
  // program.
  std::thread run([&] { (void)(*bc)->Start(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto written = [&] {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return static_cast<int64_t>(f.tellg());
  };
  // Audio before the process runs has nowhere to go; keep sending until it arrives.
  while (written() < 400 && std::chrono::steady_clock::now() < deadline) {
    receiver->WriteRTP(Payload(Bytes(100, 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)(*bc)->Stop();
  run.join();
  std::ifstream f(path, std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(f)), {});
  unlink(path);
  ASSERT_GE(got.size(), 400u);
  EXPECT_EQ(got, Bytes(got.size(), 3));
  EXPECT_GE((*bc)->Send.load(), static_cast<int64_t>(got.size()));
  // The input pipe exists only before the process starts.
  EXPECT_FALSE((*bc)->AddTrack(media, codec, core::NewReceiver(media, codec)).ok());
}

// Runs a back-channel made from `text` on a process that writes its input to a file, feeds it
// `payload` in packets of `source` until `want` bytes have arrived, and returns the file.
Bytes FedToProcess(std::string_view text, const core::Codec& source, const Bytes& payload,
                   size_t want) {
  char path[] = "/tmp/backchannel-XXXXXX";
  close(mkstemp(path));
  auto cmd = std::make_shared<shell::Command>(
      std::vector<std::string>{"dd", std::string("of=") + path, "status=none"});
  auto bc = NewBackchannel(cmd, text);
  EXPECT_TRUE(bc.ok());
  // ASSERT can't be used in a function that returns a value, so a failed EXPECT is followed by an
  // early return with no bytes.
  if (!bc.ok()) return {};
  auto media = (*bc)->GetMedias()[0];
  auto codec = media->MatchCodec(source);
  EXPECT_NE(codec, nullptr) << source.PrintName() << " is not offered";
  if (!codec) return {};
  auto receiver = core::NewReceiver(media, codec);
  EXPECT_TRUE((*bc)->AddTrack(media, codec, receiver).ok());
  std::thread run([&] { (void)(*bc)->Start(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto written = [&] {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return static_cast<size_t>(f.tellg());
  };
  while (written() < want && std::chrono::steady_clock::now() < deadline) {
    receiver->WriteRTP(Payload(payload));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)(*bc)->Stop();
  run.join();
  std::ifstream f(path, std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(f)), {});
  unlink(path);
  return got;
}

// A browser's microphone sends G.711 at 8000 Hz (its SDP names no channel count); the process
// gets the format it asked for.
TEST(Pcm, BackchannelConvertsToTheProcessFormat) {
  struct Case {
    const char* text;
    core::Codec source;
    Bytes payload;
    Bytes unit;  // what one payload byte becomes
  };
  // A-law 0x55 is -8, or FFF8, written little-endian as F8 FF; µ-law 0x7F is -1, or FFFF. Where
  // source and target are the same codec the byte must pass through unchanged.
  const Case cases[] = {
      // A-law 0xD5 is the sample 8; at 16000 Hz each sample is written twice.
      {"", Make("PCMA", 8000, 0), Bytes(80, 0xD5), {0x08, 0x00, 0x08, 0x00}},
      {"pcml/8000", Make("PCMA", 8000, 0), Bytes(80, 0x55), {0xF8, 0xFF}},
      {"pcm/8000", Make("PCMU", 8000, 0), Bytes(80, 0x7F), {0xFF, 0xFF}},
      // µ-law silence becomes A-law silence; A-law passes at any rate it is asked for.
      {"pcma", Make("PCMU", 8000, 0), Bytes(80, 0xFF), {0xD5}},
      {"pcma", Make("PCMA", 8000, 0), Bytes(80, 0x2A), {0x2A}},
      {"pcmu/8000", Make("PCMU", 8000, 0), Bytes(80, 0x2A), {0x2A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" from " + c.source.PrintName());
    const size_t want = 4 * c.payload.size() * c.unit.size();
    Bytes got = FedToProcess(c.text, c.source, c.payload, want);
    ASSERT_GE(got.size(), want);
    // Output past `want` must still end on a whole unit, or the last step of the loop below would
    // read beyond the end.
    ASSERT_EQ(got.size() % c.unit.size(), 0u);
    for (size_t i = 0; i < got.size(); i += c.unit.size()) {
      ASSERT_EQ(Bytes(got.begin() + static_cast<ptrdiff_t>(i),
                      got.begin() + static_cast<ptrdiff_t>(i + c.unit.size())),
                c.unit)
          << "at byte " << i;
    }
  }
}

// What a browser offers for its microphone; the stream hub pairs the back-channel with it.
TEST(Pcm, BackchannelMatchesAMicrophone) {
  core::Media mic;
  mic.Kind = core::kKindAudio;
  mic.Direction = core::kDirectionRecvonly;
  for (auto c : {Make("OPUS", 48000, 2), Make("G722", 8000, 0), Make("PCMU", 8000, 0),
                 Make("PCMA", 8000, 0)}) {
    mic.Codecs.push_back(std::make_shared<core::Codec>(c));
  }
  auto cmd = std::make_shared<shell::Command>(std::vector<std::string>{"cat"});
  for (const char* text : {"", "pcma", "pcma/8000", "pcmu", "pcml/16000", "pcm/48000", "s16le"}) {
    SCOPED_TRACE(text);
    auto bc = NewBackchannel(cmd, text);
    ASSERT_TRUE(bc.ok());
    auto pair = core::MatchMedia(*(*bc)->GetMedias()[0], mic);
    ASSERT_TRUE(pair.has_value());
    // The process's own format when the browser sends it, else A-law, converted.
    const std::string own = (*bc)->GetMedias()[0]->Codecs[0]->Name;
    // The microphone lists PCMU ahead of PCMA, so A-law winning for the PCM formats shows that the
    // back-channel's own order decides.
    EXPECT_EQ(pair->consumer->Name, own == "PCMU" ? "PCMU" : "PCMA");
  }
}

}  // namespace
}  // namespace vidaro::pcm
