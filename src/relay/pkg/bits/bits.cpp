// Bit reading (fixed widths and Exp-Golomb codes) and bit writing.
#include "relay/pkg/bits/bits.h"

namespace vidaro::bits {

// Reads and writes bit fields and Exp-Golomb codes. ReadBit and ReadByte lean on each other: at a
// byte boundary, when bits_ is 0, ReadBit fetches its next byte through ReadByte, and off a
// boundary ReadByte gathers eight single bits. The wider reads are built from these two, so the
// end of input is noticed in ReadByte; only ReadBytesView checks the length itself.
uint8_t Reader::ReadBit() {
  if (bits_ == 0) {
    byte_ = ReadByte();
    bits_ = 7;
  } else {
    --bits_;
  }
  return (byte_ >> bits_) & 1;
}

uint32_t Reader::ReadBits(int n) { return static_cast<uint32_t>(ReadBits64(n)); }

uint64_t Reader::ReadBits64(int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | ReadBit();
  return v;
}

uint8_t Reader::ReadByte() {
  if (bits_ != 0) return static_cast<uint8_t>(ReadBits64(8));
  if (pos_ >= buf_.size()) {
    Ended = true;
    return 0;
  }
  return buf_[pos_++];
}

uint16_t Reader::ReadUint16() {
  uint16_t v = ReadByte();
  return static_cast<uint16_t>((v << 8) | ReadByte());
}

uint32_t Reader::ReadUint24() {
  uint32_t v = ReadUint16();
  return (v << 8) | ReadByte();
}

uint32_t Reader::ReadUint32() {
  uint32_t v = ReadUint16();
  return (v << 16) | ReadUint16();
}

std::span<const uint8_t> Reader::ReadBytesView(size_t n) {
  // A view cannot start inside a byte, so off a boundary the result is empty too, but Ended is set
  // only when bytes are short.
  if (bits_ != 0 || buf_.size() - pos_ < n) {
    if (buf_.size() - pos_ < n) Ended = true;
    return {};
  }
  auto v = buf_.subspan(pos_, n);
  pos_ += n;
  return v;
}

std::vector<uint8_t> Reader::ReadBytes(size_t n) {
  if (bits_ == 0) {
    auto v = ReadBytesView(n);
    return {v.begin(), v.end()};
  }
  std::vector<uint8_t> out;
  // Off a byte boundary the bytes are read one by one; stop early once the input is gone.
  for (size_t i = 0; i < n && !Ended; ++i) out.push_back(ReadByte());
  return out;
}

uint32_t Reader::ReadUEGolomb() {
  int zeros = 0;
  while (zeros < 32 && ReadBit() == 0 && !Ended) ++zeros;
  if (zeros == 32) return static_cast<uint32_t>(ReadBits64(32) - 1);
  // For 00101 the loop counts two zeros and consumes the 1; the remaining 01 gives 1 + 4 - 1 = 4.
  return static_cast<uint32_t>(ReadBits64(zeros) + (uint64_t{1} << zeros) - 1);
}

int32_t Reader::ReadSEGolomb() {
  uint32_t k = ReadUEGolomb();
  // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
  if (k & 1) return static_cast<int32_t>((uint64_t{k} + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

void Writer::WriteBit(uint8_t b) {
  // The new byte starts as zero because bits are only ever ORed in.
  if (bits_ == 0) {
    buf_.push_back(0);
    bits_ = 8;
  }
  --bits_;
  buf_.back() |= static_cast<uint8_t>((b & 1) << bits_);
}

void Writer::WriteBits8(uint8_t v, int n) {
  for (int i = n - 1; i >= 0; --i) WriteBit((v >> i) & 1);
}

}  // namespace vidaro::bits
