// Cuts what an RTSP transport reads into requests, responses and interleaved frames, in order.
#ifndef VIDARO_PKG_RTSP_READER_H_
#define VIDARO_PKG_RTSP_READER_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relay/core/io.h"
#include "relay/pkg/tcp/message.h"

namespace vidaro::rtsp {

// One interleaved binary frame ("$", channel, 16-bit length, payload).
struct Frame {
  uint8_t channel = 0;
  std::vector<uint8_t> payload;
};
// A frame as the reader holds it: the payload points into the reader's buffer and stays valid
// until the next Push.
struct FrameView {
  uint8_t channel = 0;
  core::Bytes payload;
};
// Bytes that start neither a frame nor a known message: the "RTSP wrong input" event. The
// reader then resynchronises on its own.
struct WrongInput {};
// A whole request whose address does not parse: the peer is answered "400 Bad Request" (with
// its CSeq) and the connection goes on. `request` has all but the address.
struct BadRequest {
  tcp::Request request;
};

using Item = std::variant<tcp::Request, tcp::Response, Frame, WrongInput, BadRequest>;
using ItemView = std::variant<tcp::Request, tcp::Response, FrameView, WrongInput, BadRequest>;

// The read loop's input side over bytes: fed what the transport read, it hands out requests,
// responses and frames in order. Errors end the connection: a malformed or oversized message,
// a frame longer than its channel allows, an exhausted resynchronisation ("RTSP wrong input").
class InterleavedReader {
 public:
  static constexpr size_t kResyncMaxLength = 1500;  // a candidate frame longer is rejected
  static constexpr uint8_t kResyncMaxChannel = 20;  // a candidate channel this high is rejected
  static constexpr int kResyncMaxRejected = 10;

  explicit InterleavedReader(tcp::MessageLimits limits = {});

  // The largest payload accepted on a channel (every channel allows 65535 until told else).
  void SetChannelLimit(uint8_t channel, uint16_t max_length);

  void Push(core::Bytes chunk);
  // The next item; nothing when more input is needed.
  Result<std::optional<Item>> Next();
  // As Next, with a frame's payload left in place (no copy): a read loop that handles every
  // whole item of one read before it reads again.
  Result<std::optional<ItemView>> NextView();
  // Bytes held and not yet handed out.
  size_t Buffered() const { return buf_.size() - pos_; }
  // Blank lines (allowed between messages, and skipped) are all that came since the last item.
  bool OnlyBlankLines() const { return blank_ && Buffered() == 0; }

 private:
  enum class Phase { kMessage, kSeek, kChannel, kLength, kPayload };

  Result<std::optional<ItemView>> Step();
  Result<std::optional<ItemView>> StartFrame(uint8_t channel, uint16_t length);
  bool MayComplete(size_t have);

  tcp::MessageLimits limits_;
  std::array<uint16_t, 256> channel_limits_;
  std::string buf_;
  size_t pos_ = 0;
  Phase phase_ = Phase::kMessage;
  int rejected_ = 0;
  uint8_t channel_ = 0;
  uint16_t length_ = 0;
  // An incomplete message is read again only when it can have grown complete (its body is in,
  // or a blank line arrived), so a peer sending a byte at a time costs no rereading.
  size_t wait_size_ = 0;     // whole size once the header block is in
  size_t wait_scan_ = 0;     // bytes already searched, from pos_
  bool parsed_once_ = false;  // the first line has been checked
  bool blank_ = false;        // blank lines were skipped since the last item

};

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_READER_H_
