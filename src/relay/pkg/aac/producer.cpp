#include "relay/pkg/aac/producer.h"

#include "relay/core/helpers.h"
#include "relay/core/node.h"
#include "relay/core/read_buffer.h"
#include "relay/pkg/aac/aac.h"

namespace vidaro::aac {
namespace {

Status ReadFull(core::Reader& rd, core::MutableBytes dst) {
  for (size_t got = 0; got < dst.size();) {
    core::IoResult r = rd.Read(dst.subspan(got));
    got += r.n;
    if (got == dst.size()) break;
    if (!r.status) return r.status;
    if (r.n == 0) return core::Eof();
  }
  return {};
}

}  // namespace

Producer::Producer(std::shared_ptr<core::ReadBuffer> rd) : rd_(std::move(rd)) { Transport = rd_; }

Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader) {
  auto rd = core::NewReadBuffer(std::move(reader));
  auto head = rd->Peek(8);
  if (!head) return head.error();
  auto codec = ADTSToCodec(*head);
  if (!codec) return Error("aac: not an ADTS stream");
  std::shared_ptr<Producer> p(new Producer(std::move(rd)));
  p->FormatName = "adts";
  auto m = std::make_shared<core::Media>();
  m->Kind = core::kKindAudio;
  m->Direction = core::kDirectionRecvonly;
  m->Codecs.push_back(std::move(codec));
  p->medias.push_back(std::move(m));
  return p;
}

Status Producer::Start() {
  for (;;) {
    // 4 bytes in front for the AU-header section.
    std::vector<uint8_t> buf(4 + kADTSHeaderSize);
    if (Status st = ReadFull(*rd_, std::span(buf).subspan(4)); !st) return st;
    const size_t n = ADTSFrameLength(std::span(buf).subspan(4));
    // Without a usable length the stream is out of step for good.
    if (n < kADTSHeaderSize) return Error("aac: wrong ADTS frame length");
    buf.resize(4 + n);
    if (Status st = ReadFull(*rd_, std::span(buf).subspan(4 + kADTSHeaderSize)); !st) return st;
    Recv += static_cast<int64_t>(n);
    auto receivers = GetReceivers();
    if (receivers.empty()) continue;
    const uint16_t bits = static_cast<uint16_t>(n << 3);
    buf[0] = 0x00;
    buf[1] = 0x10;
    buf[2] = static_cast<uint8_t>(bits >> 8);
    buf[3] = static_cast<uint8_t>(bits);
    auto pkt = std::make_shared<core::Packet>();
    pkt->Version = 0;
    pkt->Timestamp = core::Now90000();
    pkt->Payload = std::move(buf);
    receivers.front()->WriteRTP(pkt);
  }
}

}  // namespace vidaro::aac
