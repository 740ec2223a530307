// Local tracks bound to a negotiated codec and written to, and remote tracks' packet queues.
#include "relay/pkg/rtc/pc/track.h"

#include <algorithm>
#include <cstring>

#include "relay/core/net.h"

namespace vidaro::rtc {

// An exact match anywhere in the list beats an earlier codec that shares only the MIME type,
// because the second pass picks nothing once the first has chosen.
tiltara::Result<CodecParameters> StaticRtpTrack::Bind(const TrackBindContext& context) {
  // Our codec as negotiated, or else the first of its MIME type: a peer that answers H.264
  // without a profile still decodes our constrained baseline.
  const CodecParameters* chosen = nullptr;
  for (const auto& c : context.codecs) {
    if (CodecMatches(codec_, c)) {
      chosen = &c;
      break;
    }
  }
  for (const auto& c : context.codecs) {
    if (chosen == nullptr && SameMimeType(codec_.mime_type, c.mime_type)) chosen = &c;
  }
  if (chosen == nullptr) {
    return tiltara::Error("track " + id_ + ": codec " + codec_.mime_type + " not negotiated");
  }
  // Reached only with a codec chosen, so a failed Bind leaves the earlier binding as it was. The
  // three fields change under one lock, so WriteRtp cannot pair a new stream with an old SSRC.
  std::lock_guard lock(mu_);
  writer_ = context.write_stream;
  ssrc_ = context.ssrc;
  payload_type_ = chosen->payload_type;
  return *chosen;
}

tiltara::Status StaticRtpTrack::Unbind(const TrackBindContext&) {
  std::lock_guard lock(mu_);
  // The null writer alone marks the track unbound. A WriteRtp that has already copied the pointer
  // may still send its packet after this returns.
  writer_.reset();
  return {};
}

bool StaticRtpTrack::bound() const {
  std::lock_guard lock(mu_);
  return writer_ != nullptr;
}

tiltara::Status StaticRtpTrack::WriteRtp(std::span<const uint8_t> packet) {
  std::shared_ptr<RtpWriteStream> writer;
  uint32_t ssrc;
  uint8_t pt;
  {
    std::lock_guard lock(mu_);
    writer = writer_;
    ssrc = ssrc_;
    pt = payload_type_;
  }
  if (!writer) return {};
  auto p = rtp::Parse(packet);
  if (!p.ok()) return p.error();
  rtp::Header h = p->header;
  h.ssrc = ssrc;
  h.payload_type = pt;
  return writer->WriteRtp(h, p->payload);
}

tiltara::Result<size_t> RemoteTrack::Read(std::span<uint8_t> dst,
                                          std::chrono::milliseconds timeout) {
  if (core::OnIoThread()) return tiltara::Error("remote track: blocking read on an I/O thread");
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; })) {
    return tiltara::Error("remote track: read timeout", tiltara::ErrorKind::kTimeout);
  }
  // The wait also ends on Close, which clears the queue: packets unread by then are lost.
  if (queue_.empty()) return tiltara::Error("remote track: closed", tiltara::ErrorKind::kClosed);
  std::vector<uint8_t> p = std::move(queue_.front());
  queue_.pop_front();
  // The packet has left the queue whole: 1200 bytes read into 500 give 500, and the other 700 are
  // gone.
  const size_t n = std::min(p.size(), dst.size());
  std::memcpy(dst.data(), p.data(), n);
  return n;
}

void RemoteTrack::OnPacket(std::function<void(std::span<const uint8_t>)> fn) {
  // What Push queues while the queue is handed over goes out after it, never before it.
  for (;;) {
    std::deque<std::vector<uint8_t>> queued;
    {
      std::lock_guard lock(mu_);
      // The handler is set under the same lock that found the queue empty, so Push cannot queue a
      // packet in between that nobody would deliver.
      if (queue_.empty() || closed_) {
        if (!closed_) handler_ = fn;
        return;
      }
      queued.swap(queue_);
    }
    for (const auto& p : queued) fn(p);
  }
}

uint64_t RemoteTrack::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void RemoteTrack::Push(std::span<const uint8_t> packet) {
  std::function<void(std::span<const uint8_t>)> handler;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!handler_) {
      // With 512 waiting, the next packet pushes out the oldest and the size stays 512.
      if (queue_.size() >= kMaxQueued) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.emplace_back(packet.begin(), packet.end());
      cv_.notify_one();
      return;
    }
    handler = handler_;
  }
  handler(packet);
}

void RemoteTrack::Close() {
  std::function<void(std::span<const uint8_t>)> handler;  // let go of outside the lock
  // Declared after `handler`, so released before it is destroyed.
  std::lock_guard lock(mu_);
  closed_ = true;
  handler.swap(handler_);
  queue_.clear();
  // Every waiting reader must see the close, whereas a pushed packet serves just one.
  cv_.notify_all();
}

}  // namespace vidaro::rtc
