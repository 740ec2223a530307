// The ISO base media boxes of a fragmented MP4, written into one buffer.
#ifndef VIDARO_PKG_MP4_ISO_H_
#define VIDARO_PKG_MP4_ISO_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "relay/core/io.h"

// The ISO base media boxes of a fragmented MP4: one buffer, a stack of open boxes whose sizes
// are patched when they close. Every integer is big-endian.
namespace vidaro::iso {

using ByteView = std::span<const uint8_t>;

class Movie {
 public:
  // An empty movie with `capacity` bytes reserved, so that a known-size segment never grows.
  explicit Movie(size_t capacity) { b_.reserve(capacity); }

  void StartAtom(std::string_view type);
  // Closes the innermost open box; one without a matching StartAtom is a caller's fault.
  void EndAtom();
  void Skip(size_t n) { b_.resize(b_.size() + n); }
  void WriteUint16(uint16_t v);
  void WriteUint24(uint32_t v);
  void WriteUint32(uint32_t v);
  void WriteUint64(uint64_t v);
  void WriteBytes(std::initializer_list<uint8_t> bytes) { b_.insert(b_.end(), bytes); }
  void Write(ByteView bytes) { b_.insert(b_.end(), bytes.begin(), bytes.end()); }
  void WriteString(std::string_view text) { b_.insert(b_.end(), text.begin(), text.end()); }
  // 8.8 and 16.16 fixed point, both halves truncated.
  void WriteFloat16(double x);
  void WriteFloat32(double x);
  void WriteMatrix();

  void WriteFileType();
  void WriteMovieHeader();
  // The video form carries the picture size; the audio form a volume and no size.
  void WriteTrackHeader(uint32_t track_id, bool video, uint16_t width, uint16_t height);
  void WriteMediaHeader(uint32_t timescale);
  void WriteMediaHandler(std::string_view handler_type, std::string_view name);
  void WriteVideoMediaInfo();
  void WriteAudioMediaInfo();
  void WriteDataInfo();
  // stbl whose stsd holds the one entry `entry` writes; the sample tables stay empty.
  Status WriteSampleTable(const std::function<Status()>& entry);
  Status WriteVideoTrack(uint32_t track_id, std::string_view codec, uint32_t timescale,
                         uint16_t width, uint16_t height, ByteView conf);
  Status WriteAudioTrack(uint32_t track_id, std::string_view codec, uint32_t timescale,
                         uint16_t channels, ByteView conf);
  void WriteTrackExtend(uint32_t track_id);
  // moof with one sample; its data offset points into the mdat that follows (the movie holds
  // only this fragment).
  void WriteMovieFragment(uint32_t seq, uint32_t track_id, uint32_t duration, uint32_t size,
                          uint32_t flags, uint64_t time, int32_t composition_offset);
  void WriteData(ByteView sample);

  // Sample entries; an unknown codec name is refused.
  Status WriteVideo(std::string_view codec, uint16_t width, uint16_t height, ByteView conf);
  Status WriteAudio(std::string_view codec, uint16_t channels, uint32_t sample_rate, ByteView conf);
  void WriteEsdsAAC(ByteView conf);
  void WriteEsdsMP3();
  void WriteOpus(uint16_t channels, uint32_t sample_rate);

  std::vector<uint8_t>& Bytes() { return b_; }

 private:
  void FullBox(uint8_t version, uint32_t flags) {
    b_.push_back(version);
    WriteUint24(flags);
  }

  std::vector<uint8_t> b_;
  std::vector<size_t> start_;
};

// Sample flags of a sync sample and of one that depends on others.
inline constexpr uint32_t kSampleIsKey = 0x02000000;
inline constexpr uint32_t kSampleIsNotKey = 0x01010000;

}  // namespace vidaro::iso

#endif  // VIDARO_PKG_MP4_ISO_H_
