// JPEG over RTP (RFC 2435): depacketising and packetising.

#include "relay/pkg/mjpeg/rtp.h"

#include <algorithm>
#include <memory>
#include <random>
#include <span>

#include "relay/core/bytes.h"
#include "relay/pkg/mjpeg/jpeg.h"

namespace vidaro::mjpeg {
namespace {

// Turns RFC 2435 packets into whole JPEG files and JPEG files back into packets. On the way in,
// the file headers are not on the wire, so they are rebuilt from the type, Q and size bytes of a
// frame's first packet; scan bytes are then appended in offset order until the marker bit closes
// the frame. On the way out, the picture is encoded again, its headers are parsed and dropped, and
// the scan is cut into packets, the first also carrying the quantisation tables. Each handler
// keeps its state behind a shared pointer, so copies of a handler share it, without a lock.
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU-T T.81 K.1 and K.2, in natural order.
constexpr uint8_t kLumaBase[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                   58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                   22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                   77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                   103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
constexpr uint8_t kChromaBase[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// ITU-T T.81 K.3: code counts per length, then the symbols.
constexpr uint8_t kLumaDCBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kChromaDCBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// Shared by luma and chroma: the counts in both DC arrays add up to 12, the number of symbols
// here.
constexpr uint8_t kDCSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kLumaACBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kLumaACSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kChromaACBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kChromaACSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Big-endian, as JPEG and RTP want it; bits above the low 16 are dropped. 1080 becomes 04 38.
void Put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The segment length counts itself but not the marker: a DC table gives 2 + 1 + 16 + 12 = 31, an
// AC table 181. The high half of class_id is 0 for DC and 1 for AC, the low half is the table
// number.
void HuffmanHeader(std::vector<uint8_t>& b, uint8_t class_id, std::span<const uint8_t> bits,
                   std::span<const uint8_t> symbols) {
  b.insert(b.end(), {0xFF, 0xC4});
  Put16(b, 2 + 1 + bits.size() + symbols.size());
  b.push_back(class_id);
  b.insert(b.end(), bits.begin(), bits.end());
  b.insert(b.end(), symbols.begin(), symbols.end());
}

// Starts in the lower half of the 16-bit range, 0 to 32766, so the first wrap is at least 32768
// packets away.
uint16_t RandomStart() { return static_cast<uint16_t>(std::random_device{}() % 32767); }

// Picture sizes that do not fit the 8-bit fields, told by their cut values.
void FullSize(uint8_t wf, uint8_t hf, int& width, int& height) {
  width = wf * 8;
  height = hf * 8;
  // 2560 / 8 is 320, which leaves 64 in a byte; heights of 1440 and 1920 still fit as 180 and 240,
  // so only the width is put right.
  if (wf == 64 && (hf == 240 || hf == 180)) width = 2560;
  if (wf == 224 && hf == 14) width = 3840, height = 2160;
  if (wf == 32 && hf == 162) width = 2304;
}

// buf holds the rebuilt headers and then the scan, while fragment offsets count scan bytes alone,
// hence the separate counter. An empty buf means that no frame is open.
struct Depay {
  std::vector<uint8_t> buf;
  size_t scan = 0;        // scan-data bytes gathered for the current frame
  bool skipping = false;  // the current frame lost a fragment: wait for the next start
};

}  // namespace

void MakeTables(int q, Table& luma, Table& chroma) {
  // The lower bound keeps q = 0 from dividing by zero below; 100 to 127 give the same tables as
  // 99.
  const int factor = std::clamp(q, 1, 99);
  const int scale = q >= 50 ? 200 - factor * 2 : 5000 / factor;
  for (int i = 0; i < 64; ++i) {
    // Rounds to nearest: base 11 at q 75 (scale 50) gives (550 + 50) / 100 = 6. The clamp keeps a
    // divisor from becoming 0 at high quality or overflowing its byte at low quality.
    luma[i] = static_cast<uint8_t>(std::clamp((kLumaBase[kZigZag[i]] * scale + 50) / 100, 1, 255));
    chroma[i] =
        static_cast<uint8_t>(std::clamp((kChromaBase[kZigZag[i]] * scale + 50) / 100, 1, 255));
  }
}

// Table numbers 0 for luma and 1 for chroma must agree with the selectors 0x00, 0x11, 0x11 that
// MakeHeaders writes into SOS.
void MakeHuffmanHeaders(std::vector<uint8_t>& b) {
  HuffmanHeader(b, 0x00, kLumaDCBits, kDCSymbols);
  HuffmanHeader(b, 0x10, kLumaACBits, kLumaACSymbols);
  HuffmanHeader(b, 0x01, kChromaDCBits, kDCSymbols);
  HuffmanHeader(b, 0x11, kChromaACBits, kChromaACSymbols);
}

void MakeHeaders(std::vector<uint8_t>& b, uint8_t type, int width, int height, const Table& luma,
                 const Table& chroma, uint16_t restart_interval) {
  b.insert(b.end(), {0xFF, 0xD8});
  // Length 0x43 is 67: two length bytes, one byte for 8-bit precision and table number, and 64
  // entries. The tables are already in the zig-zag order DQT needs.
  b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
  b.insert(b.end(), luma.begin(), luma.end());
  b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, 0x01});
  b.insert(b.end(), chroma.begin(), chroma.end());
  b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08});
  // SOF0 stores the height before the width.
  Put16(b, static_cast<size_t>(height));
  Put16(b, static_cast<size_t>(width));
  // Types 64..127 are types 0..63 with restart markers: 0 and 64 are 4:2:2.
  const uint8_t luma_sampling = (type & 0x3F) == 0 ? 0x21 : 0x22;
  b.insert(b.end(), {0x03, 0x00, luma_sampling, 0x00, 0x01, 0x11, 0x01, 0x02, 0x11, 0x01});
  MakeHuffmanHeaders(b);
  // Without the interval a decoder takes the RST markers in the scan for damage.
  if (restart_interval != 0) {
    b.insert(b.end(), {0xFF, 0xDD, 0x00, 0x04});
    Put16(b, restart_interval);
  }
  b.insert(b.end(),
           {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x01, 0x11, 0x02, 0x11, 0x00, 0x3F, 0x00});
}

// Frames are rebuilt strictly in order: a fragment that is missing, repeated or late breaks the
// match between its offset and scan, and the rest of that frame is dropped up to the next offset
// of 0.
core::HandlerFunc RTPDepay(core::HandlerFunc next) {
  auto st = std::make_shared<Depay>();
  st->buf.reserve(kFrameRoom);
  return [next = std::move(next), st](const core::PacketPtr& p) {
    std::span<const uint8_t> b = p->Payload;
    if (b.size() < 8) return;
    const uint32_t offset = core::Get24(&b[1]);
    const uint8_t type = b[4], q = b[5];
    const bool restarts = type >= 64 && type <= 127;
    // Types 64 to 127 put a 4-byte restart header after the main 8 bytes; only its first two
    // bytes, the interval, are used.
    size_t at = restarts ? 12 : 8;
    if (b.size() < at) return;
    const uint16_t restart_interval = restarts ? static_cast<uint16_t>(b[8] << 8 | b[9]) : 0;
    if (offset == 0) {  // a new frame; whatever was gathered lost its end
      st->buf.clear();
      st->scan = 0;
      st->skipping = false;
      Table luma, chroma;
      if (q >= 128) {
        // Returning here leaves buf empty, so the remaining fragments of the frame are refused
        // too.
        if (b.size() < at + 4) return;
        const size_t len = size_t{b[at + 2]} << 8 | b[at + 3];
        if (len < 64 || b.size() < at + 4 + len) return;
        // FFmpeg sends one table when luma and chroma share it; both components use it then.
        std::copy_n(&b[at + 4], 64, luma.begin());
        // With a length of 64 this reads the luma table again; from 128 on it reads the second
        // one. The skip below uses the full stated length, so extra table bytes never reach the
        // scan.
        std::copy_n(&b[at + 4 + (len >= 128 ? 64 : 0)], 64, chroma.begin());
        at += 4 + len;
      } else {
        MakeTables(q, luma, chroma);
      }
      int width = 0, height = 0;
      FullSize(b[6], b[7], width, height);
      MakeHeaders(st->buf, type, width, height, luma, chroma, restart_interval);
    } else if (st->buf.empty() || st->skipping || offset != st->scan) {
      // A fragment whose frame start or predecessor was lost.
      st->buf.clear();
      st->skipping = true;
      return;
    }
    std::span<const uint8_t> data = b.subspan(at);
    if (st->scan + data.size() > kMaxScanData) {
      st->buf.clear();
      st->skipping = true;
      return;
    }
    st->buf.insert(st->buf.end(), data.begin(), data.end());
    st->scan += data.size();
    if (!p->Marker) return;
    const size_t n = st->buf.size();
    // The end marker is added only when the sender left it out, so a file does not end with two.
    if (n < 2 || st->buf[n - 2] != 0xFF || st->buf[n - 1] != 0xD9) {
      st->buf.insert(st->buf.end(), {0xFF, 0xD9});
    }
    // Copying the frame's last packet keeps its timestamp and its marker bit; only the payload is
    // replaced.
    auto out = std::make_shared<core::Packet>(*p);
    out->Payload = std::move(st->buf);
    // The old allocation has gone with the packet, so the next frame gets a new one. Until it
    // starts, the empty buf turns away stray fragments.
    st->buf = {};
    st->buf.reserve(kFrameRoom);
    st->scan = 0;
    next(out);
  };
}

core::HandlerFunc RTPPay(core::HandlerFunc next) {
  auto seq = std::make_shared<uint16_t>(RandomStart());
  return [next = std::move(next), seq](const core::PacketPtr& p) {
    // Needed for the header fields below: sides become multiples of 8 up to 2040, and 2040 / 8 =
    // 255 just fits a byte. A picture that fails here is dropped.
    auto jpeg = Transcode(p->Payload);
    if (!jpeg) return;
    const std::vector<uint8_t>& j = *jpeg;
    std::vector<uint8_t> tables;
    uint8_t wf = 0, hf = 0;
    size_t scan = 0;
    for (size_t i = 0; i + 1 < j.size();) {
      if (j[i] != 0xFF) return;
      const uint8_t marker = j[i + 1];
      if (marker == 0xD8) {
        i += 2;
        continue;
      }
      if (i + 4 > j.size()) return;
      const size_t len = size_t{j[i + 2]} << 8 | j[i + 3];
      // A length includes its own two bytes, so the next marker is at i + 2 + len; a smaller or
      // overrunning value would lead the walk astray.
      if (len < 2 || i + 2 + len > j.size()) return;
      const uint8_t* seg = &j[i + 4];
      if (marker == 0xC0) {
        if (len < 7 || seg[0] != 8) return;
        hf = static_cast<uint8_t>((size_t{seg[1]} << 8 | seg[2]) / 8);
        wf = static_cast<uint8_t>((size_t{seg[3]} << 8 | seg[4]) / 8);
      } else if (marker == 0xDB) {
        // One DQT may hold several tables, each behind an id byte that is left out. With len 132
        // there are 130 bytes, so t takes 1 and 66: two tables, kept in file order.
        for (size_t t = 1; t + 64 <= len - 2; t += 65)
          tables.insert(tables.end(), seg + t, seg + t + 64);
      } else if (marker == 0xDA) {
        scan = i + 2 + len;
        break;
      }
      i += 2 + len;
    }
    if (scan == 0 || wf == 0 || hf == 0) return;
    std::span<const uint8_t> data = std::span(j).subspan(scan);
    for (size_t sent = 0; sent < data.size();) {
      auto out = std::make_shared<core::Packet>();
      out->Version = 2;
      out->SequenceNumber = ++*seq;
      out->Timestamp = p->Timestamp;
      std::vector<uint8_t>& pl = out->Payload;
      // Type 1 stands for 4:2:0 without restart markers, and Q 255 announces that the tables
      // travel in the first packet.
      pl = {0,
            static_cast<uint8_t>(sent >> 16),
            static_cast<uint8_t>(sent >> 8),
            static_cast<uint8_t>(sent),
            1,
            255,
            wf,
            hf};
      if (sent == 0) {
        pl.insert(pl.end(), {0, 0});
        Put16(pl, tables.size());
        pl.insert(pl.end(), tables.begin(), tables.end());
      }
      // The inner min keeps the unsigned subtraction from wrapping. With two tables the first
      // packet holds 1436 - 140 = 1296 scan bytes and later ones 1428, so a scan of 5000 takes
      // four packets.
      const size_t n = std::min(data.size() - sent, kMaxPayload - std::min(pl.size(), kMaxPayload));
      if (n == 0) return;  // tables alone fill a packet: no room for data
      pl.insert(pl.end(), data.begin() + static_cast<ptrdiff_t>(sent),
                data.begin() + static_cast<ptrdiff_t>(sent + n));
      sent += n;
      out->Marker = sent == data.size();
      next(out);
    }
  };
}

}  // namespace vidaro::mjpeg
