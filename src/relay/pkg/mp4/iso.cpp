// The ISO box writer.

#include "relay/pkg/mp4/iso.h"

#include <string>

namespace vidaro::iso {

// Remembers where the box begins and writes a zero size that EndAtom fills in later. The type must
// be exactly four characters, as nothing here pads or checks it and readers expect the contents to
// start at byte 8.
void Movie::StartAtom(std::string_view type) {
  start_.push_back(b_.size());
  WriteUint32(0);
  WriteString(type);
}

// The size runs from the size field itself to the end of the buffer, so it counts the 8 header
// bytes and every nested box: a box closed with no contents gets 8. Children must be closed before
// their parent, because the last offset pushed is the one patched. Offsets are kept instead of
// pointers, since the buffer may move when it grows.
void Movie::EndAtom() {
  const size_t at = start_.back();
  start_.pop_back();
  const auto size = static_cast<uint32_t>(b_.size() - at);
  b_[at] = static_cast<uint8_t>(size >> 24);
  b_[at + 1] = static_cast<uint8_t>(size >> 16);
  b_[at + 2] = static_cast<uint8_t>(size >> 8);
  b_[at + 3] = static_cast<uint8_t>(size);
}

void Movie::WriteUint16(uint16_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 8));
  b_.push_back(static_cast<uint8_t>(v));
}

void Movie::WriteUint24(uint32_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 16));
  b_.push_back(static_cast<uint8_t>(v >> 8));
  b_.push_back(static_cast<uint8_t>(v));
}

void Movie::WriteUint32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
}

void Movie::WriteUint64(uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
}

// Writes one byte of whole part, then the fraction in 256ths: 1.5 becomes 01 80.
void Movie::WriteFloat16(double x) {
  const auto whole = static_cast<int64_t>(x);
  b_.push_back(static_cast<uint8_t>(whole));
  b_.push_back(static_cast<uint8_t>(static_cast<int64_t>((x - static_cast<double>(whole)) * 256)));
}

void Movie::WriteFloat32(double x) {
  const auto whole = static_cast<int64_t>(x);
  WriteUint16(static_cast<uint16_t>(whole));
  WriteUint16(static_cast<uint16_t>(static_cast<int64_t>((x - static_cast<double>(whole)) * 65536)));
}

// Nine 32-bit values, 36 bytes in all. PatchVideoRotate later overwrites the upper 16 bits of the
// values at bytes 0, 4, 12 and 16, so the order and widths here must stay as they are.
void Movie::WriteMatrix() {
  WriteFloat32(1);
  WriteUint32(0);
  WriteUint32(0);
  WriteUint32(0);
  WriteFloat32(1);
  WriteUint32(0);
  WriteUint32(0);
  WriteUint32(0);
  WriteUint32(0x40000000);  // 1.0 in 2.30
}

void Movie::WriteFileType() {
  StartAtom("ftyp");
  WriteString("iso5");
  WriteUint32(512);
  WriteString("iso5");
  WriteString("iso6");
  WriteString("mp41");
  EndAtom();
}

void Movie::WriteMovieHeader() {
  StartAtom("mvhd");
  FullBox(0, 0);
  WriteUint32(0);     // creation time
  WriteUint32(0);     // modification time
  WriteUint32(1000);  // timescale
  // Zero because the samples arrive later in fragments, so no length is known when the header is
  // written.
  WriteUint32(0);     // duration
  WriteFloat32(1);    // rate
  WriteFloat16(1);    // volume
  Skip(10);
  WriteMatrix();
  Skip(24);  // pre-defined
  WriteUint32(0xFFFFFFFF);  // next track id
  EndAtom();
}

void Movie::WriteTrackHeader(uint32_t track_id, bool video, uint16_t width, uint16_t height) {
  StartAtom("tkhd");
  FullBox(0, 0x000003);  // enabled, in movie
  WriteUint32(0);
  WriteUint32(0);
  WriteUint32(track_id);
  WriteUint32(0);  // reserved
  WriteUint32(0);  // duration
  // Skip grows the vector with resize, which fills the reserved bytes with zeros.
  Skip(8);
  WriteUint16(0);              // layer
  WriteUint16(video ? 0 : 1);  // alternate group
  if (video) {
    WriteUint16(0);
  } else {
    WriteFloat16(1);
  }
  WriteUint16(0);
  WriteMatrix();
  if (video) {
    // The size goes out in 16.16 form: a width of 1920 becomes 07 80 00 00.
    WriteFloat32(width);
    WriteFloat32(height);
  } else {
    WriteUint32(0);
    WriteUint32(0);
  }
  EndAtom();
}

void Movie::WriteMediaHeader(uint32_t timescale) {
  StartAtom("mdhd");
  FullBox(0, 0);
  WriteUint32(0);
  WriteUint32(0);
  WriteUint32(timescale);
  WriteUint32(0);
  // Three letters of five bits each, counted from 0x60: u is 21, n is 14 and d is 4, and 21 * 1024
  // + 14 * 32 + 4 = 0x55C4.
  WriteUint16(0x55C4);  // "und"
  WriteUint16(0);
  EndAtom();
}

void Movie::WriteMediaHandler(std::string_view handler_type, std::string_view name) {
  StartAtom("hdlr");
  FullBox(0, 0);
  WriteUint32(0);
  WriteString(handler_type);
  Skip(12);
  WriteString(name);
  // The name is a zero-terminated string, and WriteString adds no terminator.
  b_.push_back(0);
  EndAtom();
}

void Movie::WriteVideoMediaInfo() {
  StartAtom("vmhd");
  FullBox(0, 0x000001);
  WriteUint16(0);  // graphics mode
  Skip(6);         // opcolor
  EndAtom();
}

void Movie::WriteAudioMediaInfo() {
  StartAtom("smhd");
  FullBox(0, 0);
  WriteUint16(0);  // balance
  WriteUint16(0);
  EndAtom();
}

void Movie::WriteDataInfo() {
  StartAtom("dinf");
  StartAtom("dref");
  FullBox(0, 0);
  WriteUint32(1);
  StartAtom("url ");
  FullBox(0, 0x000001);  // media in this file
  EndAtom();
  EndAtom();
  EndAtom();
}

// The callback runs while stsd is open, so what it writes lands inside that box; it must close
// each box it opens. Its status is held back until the other tables are written and stbl is
// closed, which keeps the stack of open boxes balanced for the callers even when the entry fails.
Status Movie::WriteSampleTable(const std::function<Status()>& entry) {
  StartAtom("stbl");
  StartAtom("stsd");
  FullBox(0, 0);
  WriteUint32(1);
  Status s = entry();
  EndAtom();
  for (const char* type : {"stts", "stsc"}) {
    StartAtom(type);
    FullBox(0, 0);
    WriteUint32(0);
    EndAtom();
  }
  // stsz has two fields where the other tables have one: a common sample size, then the sample
  // count.
  StartAtom("stsz");
  FullBox(0, 0);
  WriteUint32(0);
  WriteUint32(0);
  EndAtom();
  StartAtom("stco");
  FullBox(0, 0);
  WriteUint32(0);
  EndAtom();
  EndAtom();
  return s;
}

Status Movie::WriteVideoTrack(uint32_t track_id, std::string_view codec, uint32_t timescale,
                              uint16_t width, uint16_t height, ByteView conf) {
  StartAtom("trak");
  WriteTrackHeader(track_id, true, width, height);
  StartAtom("mdia");
  WriteMediaHeader(timescale);
  WriteMediaHandler("vide", "VideoHandler");
  StartAtom("minf");
  WriteVideoMediaInfo();
  WriteDataInfo();
  Status s = WriteSampleTable([&] { return WriteVideo(codec, width, height, conf); });
  EndAtom();
  EndAtom();
  EndAtom();
  return s;
}

Status Movie::WriteAudioTrack(uint32_t track_id, std::string_view codec, uint32_t timescale,
                              uint16_t channels, ByteView conf) {
  StartAtom("trak");
  WriteTrackHeader(track_id, false, 0, 0);
  StartAtom("mdia");
  WriteMediaHeader(timescale);
  WriteMediaHandler("soun", "SoundHandler");
  StartAtom("minf");
  WriteAudioMediaInfo();
  WriteDataInfo();
  // The timescale doubles as the sample rate of the entry.
  Status s = WriteSampleTable([&] { return WriteAudio(codec, channels, timescale, conf); });
  EndAtom();
  EndAtom();
  EndAtom();
  return s;
}

void Movie::WriteTrackExtend(uint32_t track_id) {
  StartAtom("trex");
  FullBox(0, 0);
  WriteUint32(track_id);
  WriteUint32(1);  // sample description index
  // Default duration, size and flags can stay zero because the tfhd of each fragment brings its
  // own.
  WriteUint32(0);
  WriteUint32(0);
  WriteUint32(0);
  EndAtom();
}

void Movie::WriteMovieFragment(uint32_t seq, uint32_t track_id, uint32_t duration, uint32_t size,
                               uint32_t flags, uint64_t time, int32_t composition_offset) {
  StartAtom("moof");
  StartAtom("mfhd");
  FullBox(0, 0);
  WriteUint32(seq);
  EndAtom();
  StartAtom("traf");
  StartAtom("tfhd");
  // Base is the moof; default duration, size and flags present.
  FullBox(0, 0x020038);
  WriteUint32(track_id);
  // These three fields must stay in this order and match the flag bits above: 0x08 announces the
  // duration, 0x10 the size and 0x20 the flags.
  WriteUint32(duration);
  WriteUint32(size);
  WriteUint32(flags);
  EndAtom();
  StartAtom("tfdt");
  // Version 1 makes the decode time a 64-bit field, matching WriteUint64 below.
  FullBox(1, 0);
  WriteUint64(time);
  EndAtom();
  StartAtom("trun");
  const bool offset = composition_offset != 0;
  // Bit 0x001 announces the data offset and 0x800 the composition offset, which is left out when
  // it is zero.
  FullBox(0, offset ? 0x000801 : 0x000001);
  WriteUint32(1);  // sample count
  // The sample starts after the rest of this moof and the mdat header.
  WriteUint32(static_cast<uint32_t>(b_.size() + (offset ? 16 : 12)));
  if (offset) WriteUint32(static_cast<uint32_t>(composition_offset));
  EndAtom();
  EndAtom();
  EndAtom();
}

// Has to follow WriteMovieFragment directly, with a sample of the size given there, because the
// data offset counts on it.
void Movie::WriteData(ByteView sample) {
  StartAtom("mdat");
  Write(sample);
  EndAtom();
}

}  // namespace vidaro::iso
