// JPEG over RTP (RFC 2435): tables, headers, the packetiser and the depacketiser.
#ifndef VIDARO_PKG_MJPEG_RTP_H_
#define VIDARO_PKG_MJPEG_RTP_H_

#include <array>
#include <cstdint>
#include <vector>

#include "relay/core/packet.h"

// JPEG over RTP (RFC 2435).
namespace vidaro::mjpeg {

using Table = std::array<uint8_t, 64>;  // zig-zag order

// Room the depacketiser's frame buffer starts with.
inline constexpr size_t kFrameRoom = 512 * 1024;
// The scan data of one frame: what a 24-bit fragment offset can reach.
inline constexpr size_t kMaxScanData = size_t{1} << 24;
// Largest packet payload the packetiser makes.
inline constexpr size_t kMaxPayload = 1436;

// The RFC 2435 tables for a quality factor 0..127.
void MakeTables(int q, Table& luma, Table& chroma);
// SOI, both DQT, SOF0, the standard DHT, DRI when there is a restart interval, and SOS of a
// baseline picture.
void MakeHeaders(std::vector<uint8_t>& buf, uint8_t type, int width, int height, const Table& luma,
                 const Table& chroma, uint16_t restart_interval = 0);
// The four standard Huffman tables (ITU-T T.81 K.3) as DHT segments, 432 bytes.
void MakeHuffmanHeaders(std::vector<uint8_t>& buf);

// RFC 2435 packets to whole JPEG files; a frame whose start or middle was lost is dropped.
core::HandlerFunc RTPDepay(core::HandlerFunc next);
// Whole JPEG frames (re-encoded to fit RFC 2435) to RFC 2435 packets.
core::HandlerFunc RTPPay(core::HandlerFunc next);

}  // namespace vidaro::mjpeg

#endif  // VIDARO_PKG_MJPEG_RTP_H_
