// A reader whose first read is bounded in time; later reads pass straight through.
#include "relay/modules/http/first_bytes.h"

#include "relay/pkg/magic/probe_read.h"

namespace vidaro::http {
namespace {

class FirstBytes : public core::Reader, public core::Closer {
 public:
  FirstBytes(std::shared_ptr<core::Reader> reader, std::shared_ptr<core::Closer> closer,
             const char* what)
      : reader_(std::move(reader)), closer_(std::move(closer)), what_(what) {}

  core::IoResult Read(core::MutableBytes dst) override {
    // Without a closer a stalled read could not be broken off, so such a reader is passed through
    // unbounded.
    if (got_ || !closer_) return reader_->Read(dst);
    core::IoResult r = magic::ReadWithin(*reader_, closer_, dst, magic::kProbeReadLimit, what_);
    // A read that brings no bytes leaves the limit in force for the next one.
    got_ = r.n > 0;
    return r;
  }
  Status Close() override { return closer_ ? closer_->Close() : Status(); }

 private:
  std::shared_ptr<core::Reader> reader_;
  std::shared_ptr<core::Closer> closer_;
  // Only the pointer is kept, so the text must outlive this reader, as a string literal does.
  const char* what_;
  bool got_ = false;
};

}  // namespace

std::shared_ptr<core::Reader> LimitFirstBytes(std::shared_ptr<core::Reader> reader,
                                              const char* what) {
  // Taken before the reader is moved; it is null when the reader cannot be closed.
  auto closer = std::dynamic_pointer_cast<core::Closer>(reader);
  return std::make_shared<FirstBytes>(std::move(reader), std::move(closer), what);
}

}  // namespace vidaro::http
