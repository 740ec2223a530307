// Bit readers and writers, most significant bit first, for parameter sets and headers.
#ifndef VIDARO_PKG_BITS_BITS_H_
#define VIDARO_PKG_BITS_BITS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vidaro::bits {

// Reads bits most significant first from bytes it does not own. Reading past the end gives
// zeros and sets Ended, which is never cleared, so a parser checks it once at the end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> buf) : buf_(buf) {}

  bool Ended = false;

  uint8_t ReadBit();
  uint32_t ReadBits(int n);
  uint8_t ReadBits8(int n) { return static_cast<uint8_t>(ReadBits64(n)); }
  uint16_t ReadBits16(int n) { return static_cast<uint16_t>(ReadBits64(n)); }
  uint64_t ReadBits64(int n);
  uint8_t ReadByte();
  uint16_t ReadUint16();
  uint32_t ReadUint24();
  uint32_t ReadUint32();
  // At a byte boundary a view into the input; otherwise a copy. Empty (with Ended set and the
  // position kept) when fewer than n bytes are left.
  std::vector<uint8_t> ReadBytes(size_t n);
  std::span<const uint8_t> ReadBytesView(size_t n);
  uint32_t ReadUEGolomb();
  int32_t ReadSEGolomb();
  // The bytes from the next whole-byte position on.
  std::span<const uint8_t> Left() const { return buf_.subspan(pos_); }

 private:
  std::span<const uint8_t> buf_;
  uint8_t byte_ = 0;
  int bits_ = 0;  // unread bits of byte_
  size_t pos_ = 0;
};

inline Reader NewReader(std::span<const uint8_t> buf) { return Reader(buf); }

// Writes bits most significant first; a partly filled last byte is padded with zeros.
class Writer {
 public:
  void WriteBit(uint8_t b);
  void WriteBits8(uint8_t v, int n);
  const std::vector<uint8_t>& Bytes() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
  int bits_ = 0;  // free bits of the last byte
};

inline Writer NewWriter() { return Writer(); }

}  // namespace vidaro::bits

#endif  // VIDARO_PKG_BITS_BITS_H_
