// Sample entries: the one entry of a track's stsd and the codec boxes nested in it.
#include <string>

#include "relay/core/codec.h"
#include "relay/pkg/mp4/iso.h"
#include "relay/pkg/pcm/pcm.h"

namespace vidaro::iso {

namespace {

// A descriptor's tag and its size in the four-byte form, seven bits a byte. Sizes below 128
// give 80 80 80 n, as every player expects; larger ones stay correct instead of wrapping.
void Descriptor(Movie& m, uint8_t tag, uint32_t size) {
  m.WriteBytes({tag, static_cast<uint8_t>(0x80 | ((size >> 21) & 0x7F)),
                static_cast<uint8_t>(0x80 | ((size >> 14) & 0x7F)),
                static_cast<uint8_t>(0x80 | ((size >> 7) & 0x7F)),
                static_cast<uint8_t>(size & 0x7F)});
}

}  // namespace

Status Movie::WriteVideo(std::string_view codec, uint16_t width, uint16_t height, ByteView conf) {
  const char *entry, *config;
  if (codec == "H264") {
    entry = "avc1";
    config = "avcC";
  } else if (codec == "H265") {
    entry = "hev1";
    config = "hvcC";
  } else {
    return Error("unsupported iso video: " + std::string(codec));
  }
  StartAtom(entry);
  Skip(6);
  WriteUint16(1);  // data reference index
  WriteUint16(0);
  WriteUint16(0);
  Skip(12);
  WriteUint16(width);
  WriteUint16(height);
  WriteFloat32(72);
  WriteFloat32(72);
  WriteUint32(0);
  WriteUint16(1);  // frame count
  Skip(32);        // compressor name
  WriteUint16(0x0018);
  WriteUint16(0xFFFF);
  StartAtom(config);
  Write(conf);
  EndAtom();
  StartAtom("pasp");
  WriteUint32(1);
  WriteUint32(1);
  EndAtom();
  EndAtom();
  return {};
}

Status Movie::WriteAudio(std::string_view codec, uint16_t channels, uint32_t sample_rate,
                         ByteView conf) {
  const char* entry;
  if (codec == "MPEG4-GENERIC" || codec == "MPA") {
    entry = "mp4a";
  } else if (codec == "PCMA") {
    entry = "alaw";
  } else if (codec == "PCMU") {
    entry = "ulaw";
  } else if (codec == "FLAC") {
    entry = "fLaC";
  } else if (codec == "OPUS") {
    entry = "Opus";
  } else {
    return Error("unsupported iso audio: " + std::string(codec));
  }
  StartAtom(entry);
  Skip(6);
  WriteUint16(1);  // data reference index
  WriteUint16(0);  // version
  WriteUint16(0);  // revision
  WriteUint32(0);  // vendor
  WriteUint16(channels == 0 ? 1 : channels);
  WriteUint16(16);  // sample size
  WriteUint16(0);
  WriteUint16(0);
  WriteUint16(static_cast<uint16_t>(sample_rate));  // 16.16: the integer part wraps
  WriteUint16(0);
  if (codec == "MPEG4-GENERIC") {
    WriteEsdsAAC(conf);
  } else if (codec == "MPA") {
    WriteEsdsMP3();
  } else if (codec == "FLAC") {
    core::Codec c;
    c.ClockRate = sample_rate;
    StartAtom("dfLa");
    Write(pcm::FLACHeader(c));
    EndAtom();
  } else if (codec == "OPUS") {
    WriteOpus(channels, sample_rate);
  } else {
    StartAtom("chan");
    FullBox(0, 0);
    WriteUint32(65536);  // layout from the channel bitmap
    WriteUint32(4);      // centre
    WriteUint32(0);
    EndAtom();
  }
  EndAtom();
  return {};
}

void Movie::WriteEsdsAAC(ByteView conf) {
  const auto n = static_cast<uint32_t>(conf.size());
  StartAtom("esds");
  FullBox(0, 0);
  Descriptor(*this, 0x03, n + 32);
  WriteUint16(0);  // ES id
  b_.push_back(0);
  Descriptor(*this, 0x04, n + 18);
  b_.push_back(0x40);  // MPEG-4 audio
  b_.push_back(0x15);  // audio stream
  WriteUint24(0);      // buffer size
  WriteUint32(0);      // maximum bit rate
  WriteUint32(0);      // average bit rate
  Descriptor(*this, 0x05, n);
  Write(conf);
  Descriptor(*this, 0x06, 1);
  b_.push_back(2);
  EndAtom();
}

void Movie::WriteEsdsMP3() {
  StartAtom("esds");
  FullBox(0, 0);
  Descriptor(*this, 0x03, 27);
  WriteUint16(0);
  b_.push_back(0);
  Descriptor(*this, 0x04, 13);
  b_.push_back(0x6B);  // MPEG-1 audio
  b_.push_back(0x15);
  WriteUint24(0);
  WriteUint32(0);
  WriteUint32(0);
  Descriptor(*this, 0x06, 1);
  b_.push_back(2);
  EndAtom();
}

void Movie::WriteOpus(uint16_t channels, uint32_t sample_rate) {
  StartAtom("dOps");
  b_.push_back(0);  // version
  b_.push_back(static_cast<uint8_t>(channels == 0 ? 1 : channels));
  WriteUint16(0);  // pre-skip
  WriteUint32(sample_rate);
  WriteUint16(0);   // output gain
  b_.push_back(0);  // channel mapping family
  EndAtom();
}

}  // namespace vidaro::iso
