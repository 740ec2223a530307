// The YUV4MPEG2 consumer and producer.

#include "relay/pkg/y4m/stream.h"

#include <cstring>
#include <utility>

#include "relay/core/helpers.h"
#include "relay/core/node.h"
#include "relay/core/read_buffer.h"
#include "relay/pkg/y4m/y4m.h"

namespace vidaro::y4m {
namespace {

// Writes raw video as a YUV4MPEG2 stream and reads such a stream back into packets. On the way
// out, AddTrack prepares the header line and binds a sender, whose ready signal tells the reader
// of the stream to call Take, which emits the header once and then the frames. On the way in, Open
// reads the header to learn the frame size, and Feed cuts the bytes that follow into frames of
// that size. Bytes read past the header wait in buf_ from pos_ on, shared by Open, Feed and
// TakeReadAhead.
constexpr size_t kReadSize = 65536;

}  // namespace

Consumer::Consumer() {
  FormatName = "yuv4mpegpipe";
  auto m = std::make_shared<core::Media>();
  m->Kind = core::kKindVideo;
  m->Direction = core::kDirectionSendonly;
  auto c = std::make_shared<core::Codec>();
  c->Name = "RAW";
  m->Codecs.push_back(std::move(c));
  medias.push_back(std::move(m));
}

Status Consumer::AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                          const std::shared_ptr<core::Receiver>& track) {
  (void)codec;
  const core::CodecPtr& in = track->codec();
  const std::string& fmtp = in->FmtpLine;
  {
    std::lock_guard lock(mu_);
    // The size comes from the track's own codec, not from the codec argument. Width 640, height
    // 480 and colorspace 420 give "YUV4MPEG2 W640 H480 C420".
    header_ = "YUV4MPEG2 W" + core::Between(fmtp, "width=", ";") + " H" +
              core::Between(fmtp, "height=", ";") + " C" +
              core::Between(fmtp, "colorspace=", ";") + "\n";
  }
  auto sender = core::NewSender(media, in);
  // The callback holds ready_ itself rather than the consumer, and is set before Bind so that it
  // is in place when packets start to come.
  sender->Pull([ready = ready_] { ready->Fire(); });
  sender->Bind(*track);
  AddSender(sender);
  return {};
}

Status Consumer::Stop() {
  // Set before the signal fires, so that a reader woken by it finds the stop in Take.
  stopped_ = true;
  Status s = Connection::Stop();
  ready_->Fire();
  return s;
}

void Consumer::SetReady(std::function<void()> ready) { ready_->Set(std::move(ready)); }

bool Consumer::Take(std::vector<core::Chunk>& out) {
  std::vector<core::PacketPtr> frames;
  bool open = false;
  const auto senders = GetSenders();
  // Take stands before the || so that it runs on each sender; the other way round, the first open
  // sender would keep the rest from being drained.
  for (const auto& s : senders) open = s->Take(frames) || open;
  bool took = false;
  {
    std::lock_guard lock(mu_);
    if (!header_.empty()) {
      core::Chunk c;
      c.head = std::move(header_);
      // A moved-from string has no guaranteed content, and an empty header_ is what marks the
      // header as sent.
      header_.clear();
      Send += static_cast<int64_t>(c.head.size());
      out.push_back(std::move(c));
      took = true;
    }
  }
  for (auto& p : frames) {
    core::Chunk c;
    c.head = "FRAME\n";
    // The payload's size is counted before p is moved into the chunk.
    Send += static_cast<int64_t>(c.head.size() + p->Payload.size());
    c.payload = std::move(p);
    out.push_back(std::move(c));
    took = true;
  }
  // After a stop, or once all senders have closed, a call that still took something returns true
  // and the next empty one returns false. With no senders yet, the stream counts as open.
  if (stopped_ || (!senders.empty() && !open)) return took;
  return true;
}

Producer::Producer(std::shared_ptr<core::Reader> rd) : rd_(std::move(rd)) {
  if (auto c = std::dynamic_pointer_cast<core::Closer>(rd_)) Transport = c;
  input_ = core::NewReadBuffer(rd_);
}

Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader) {
  std::shared_ptr<Producer> p(new Producer(std::move(reader)));
  // The header line, read in blocks; what follows it stays for the frames.
  std::vector<uint8_t> chunk(kReadSize);
  size_t eol = std::string::npos;
  // scanned marks the part already searched, so each pass looks only at newly read bytes.
  for (size_t scanned = 0;;) {
    const void* nl = scanned < p->buf_.size()
                         ? std::memchr(p->buf_.data() + scanned, '\n', p->buf_.size() - scanned)
                         : nullptr;
    if (nl) {
      eol = static_cast<size_t>(static_cast<const uint8_t*>(nl) - p->buf_.data());
      break;
    }
    scanned = p->buf_.size();
    if (scanned > kMaxSize) return Error("y4m: header line longer than 64 MiB");
    core::IoResult r = p->rd_->Read(chunk);
    p->buf_.insert(p->buf_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(r.n));
    // Bytes that arrive together with an error are searched first; the status matters only when a
    // read brings nothing.
    if (r.n > 0) continue;
    if (!r.status) return r.status.error();
    return core::Eof();
  }
  // The check in the loop sees only bytes without a newline, so a line end found beyond the limit
  // in the last block is caught here.
  if (eol > kMaxSize) return Error("y4m: header line longer than 64 MiB");
  const std::string line(p->buf_.begin(), p->buf_.begin() + static_cast<ptrdiff_t>(eol));
  p->pos_ = eol + 1;
  const std::string fmtp = ParseHeader(line);
  const uint64_t size = GetSize(fmtp);
  if (size == 0) return Error("y4m: unsupported format: " + line);
  // Compared while still 64 bits wide, before the cast to size_t could cut it on a 32-bit
  // platform.
  if (size > kMaxSize) return Error("y4m: frame larger than 64 MiB: " + line);
  p->frame_size_ = static_cast<size_t>(size);
  p->FormatName = "yuv4mpegpipe";
  p->SDP = line;
  auto c = std::make_shared<core::Codec>();
  c->Name = "RAW";
  c->ClockRate = 90000;
  c->FmtpLine = fmtp;
  c->PayloadType = core::kPayloadTypeRaw;
  auto m = std::make_shared<core::Media>();
  m->Kind = core::kKindVideo;
  m->Direction = core::kDirectionRecvonly;
  m->Codecs.push_back(std::move(c));
  p->medias.push_back(std::move(m));
  return p;
}

std::vector<uint8_t> Producer::TakeReadAhead() {
  std::vector<uint8_t> out(buf_.begin() + static_cast<ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  // The bytes in buf_ were read earlier, so they go ahead of what the base class still holds.
  std::vector<uint8_t> more = FedProducer::TakeReadAhead();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

Status Producer::Feed(core::Bytes bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  constexpr size_t kFrameLine = 6;  // "FRAME\n"
  const size_t unit = kFrameLine + frame_size_;
  // A frame of 460800 bytes needs 460806 with its line; anything shorter stays in buf_ for the
  // next call. The first call also uses what Open left behind.
  while (buf_.size() - pos_ >= unit) {
    const auto at = buf_.begin() + static_cast<ptrdiff_t>(pos_);
    pos_ += unit;
    Recv += static_cast<int64_t>(frame_size_);
    auto receivers = GetReceivers();
    // pos_ has already moved on, so frames nobody receives are dropped and the next one still
    // starts at the right byte.
    if (receivers.empty()) continue;
    auto pkt = std::make_shared<core::Packet>();
    pkt->Version = 0;
    pkt->Timestamp = core::Now90000();
    pkt->Payload.assign(at + kFrameLine, at + static_cast<ptrdiff_t>(unit));
    receivers.front()->WriteRTP(pkt);
  }
  // Used bytes are removed once, after the loop, which keeps `at` valid inside it and avoids
  // shifting the buffer for each frame.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
  pos_ = 0;
  return {};
}

}  // namespace vidaro::y4m
