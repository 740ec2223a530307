// Probe reads with a time limit.

#include "relay/pkg/magic/probe_read.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstring>
#include <mutex>

#include "relay/core/net.h"
#include "relay/core/read_buffer.h"

namespace vidaro::magic {
namespace {

// Closes the stream when a read outlives its limit; a read that ended first wins.
struct Watch {
  // Guards both flags, so that either the timer or the finished read takes effect, not both.
  std::mutex mu;
  bool done = false;
  bool fired = false;
};

}  // namespace

core::MediaPtr RecvMedia(const char* kind, core::CodecPtr codec) {
  auto m = std::make_shared<core::Media>();
  m->Kind = kind;
  m->Direction = core::kDirectionRecvonly;
  m->Codecs.push_back(std::move(codec));
  return m;
}

RecordReader::RecordReader(std::shared_ptr<core::ReadBuffer> rd, size_t block)
    : rd_(std::move(rd)), buf_(block) {}

core::IoResult ReadWithin(core::Reader& r, const std::shared_ptr<core::Closer>& closer,
                          core::MutableBytes dst, std::chrono::milliseconds limit,
                          const char* what) {
  // Shared with the timer's handler, which may still run after this function has returned.
  auto watch = std::make_shared<Watch>();
  auto timer = std::make_shared<boost::asio::steady_timer>(core::IoContext(), limit);
  timer->async_wait([watch, closer](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(watch->mu);
    if (watch->done) return;
    watch->fired = true;
    (void)closer->Close();  // wakes the read below
  });
  core::IoResult got = r.Read(dst);
  {
    // Once done is set under the lock, the handler can no longer set fired, so the check below
    // needs no lock.
    std::lock_guard lock(watch->mu);
    watch->done = true;
  }
  // A timer must not be used from two threads at once, so the cancel runs on its own executor; the
  // capture keeps the timer alive until then.
  boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  if (watch->fired) {
    // The cast truncates: a limit of 1500 ms is reported as "1s".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return {0, Error(std::string(what) + ": no data within " + std::to_string(secs) + "s",
                     ErrorKind::kTimeout)};
  }
  return got;
}

core::IoResult RecordReader::ReadSome(core::MutableBytes dst) {
  // A zero limit, the default, reads directly without a timer.
  if (limit_.count() <= 0) return rd_->Read(dst);
  return ReadWithin(*rd_, rd_, dst, limit_, what_);
}

// Bytes copied before a failure have left the buffer, so a record that failed halfway cannot be
// read again.
Status RecordReader::ReadFull(core::MutableBytes dst) {
  size_t got = 0;
  while (got < dst.size()) {
    if (pos_ == end_) {
      core::IoResult r = ReadSome(buf_);
      pos_ = 0;
      end_ = r.n;
      if (r.n == 0) return r.status.ok() ? Status(core::Eof()) : r.status;
      // Bytes that came with an error are used; the error comes back on the next read.
    }
    // With 4 bytes left and 10 wanted, this copies 4, refills the block and then copies the other
    // 6.
    const size_t n = std::min(dst.size() - got, end_ - pos_);
    std::memcpy(dst.data() + got, buf_.data() + pos_, n);
    pos_ += n;
    got += n;
  }
  return {};
}

}  // namespace vidaro::magic
