// The raw ADTS stream producer.

#include "relay/pkg/aac/producer.h"

#include <algorithm>

#include "relay/core/helpers.h"
#include "relay/core/node.h"
#include "relay/core/read_buffer.h"
#include "relay/pkg/aac/aac.h"

namespace vidaro::aac {

// Turns a raw ADTS byte stream into packets of one frame each, behind a 4-byte AU-header section.
// Open peeks at the first header to build the codec and announces one audio media; Feed then takes
// chunks of any size, gathers them in acc_ and hands each completed frame to the first receiver.
Producer::Producer(std::shared_ptr<core::ReadBuffer> rd) : rd_(std::move(rd)) {
  Transport = rd_;
  input_ = rd_;
}

Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader) {
  auto rd = core::NewReadBuffer(std::move(reader));
  auto head = rd->Peek(8);
  if (!head) return head.error();
  auto codec = ADTSToCodec(*head);
  if (!codec) return Error("aac: not an ADTS stream");
  // The constructor is private and open to this friend only, so make_shared could not call it.
  std::shared_ptr<Producer> p(new Producer(std::move(rd)));
  p->FormatName = "adts";
  auto m = std::make_shared<core::Media>();
  m->Kind = core::kKindAudio;
  m->Direction = core::kDirectionRecvonly;
  m->Codecs.push_back(std::move(codec));
  p->medias.push_back(std::move(m));
  return p;
}

Status Producer::Feed(core::Bytes bytes) {
  acc_.insert(acc_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  Status st;
  while (acc_.size() - at >= kADTSHeaderSize) {
    const auto frame = std::span(acc_).subspan(at);
    const size_t n = ADTSFrameLength(frame.first(kADTSHeaderSize));
    // Without a usable length the stream is out of step for good.
    if (n < ADTSHeaderSize(frame)) {
      st = Error("aac: wrong ADTS frame length");
      break;
    }
    if (frame.size() < n) break;
    at += n;
    Recv += static_cast<int64_t>(n);
    auto receivers = GetReceivers();
    // Without a receiver the frame is still counted and consumed, so a receiver added later starts
    // with current audio and acc_ does not grow.
    if (receivers.empty()) continue;
    // 4 bytes in front for the AU-header section.
    std::vector<uint8_t> buf(4 + n);
    const uint16_t bits = static_cast<uint16_t>(n << 3);
    buf[0] = 0x00;
    buf[1] = 0x10;
    buf[2] = static_cast<uint8_t>(bits >> 8);
    buf[3] = static_cast<uint8_t>(bits);
    std::copy(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n), buf.begin() + 4);
    auto pkt = std::make_shared<core::Packet>();
    pkt->Version = 0;
    pkt->Timestamp = core::Now90000();
    pkt->Payload = std::move(buf);
    receivers.front()->WriteRTP(pkt);
  }
  // Erasing waits until after the loop because frame is a view into acc_. After a length error the
  // bad header stays in front, so the next Feed reports the error again.
  acc_.erase(acc_.begin(), acc_.begin() + static_cast<ptrdiff_t>(at));
  return st;
}

}  // namespace vidaro::aac
