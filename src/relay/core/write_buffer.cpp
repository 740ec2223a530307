// The write buffer that holds output until its destination attaches.

#include "relay/core/write_buffer.h"

namespace vidaro::core {

namespace {
const char* kDetached = "write buffer: destination detached";
}

void WriteBuffer::Finish() {
  if (state_ != kFinished) {
    state_ = kFinished;
    done_.notify_all();
  }
}

IoResult WriteBuffer::Write(Bytes src) {
  std::lock_guard lock(mu_);
  if (!err_.ok()) return {0, err_};
  if (detached_) return {0, Error(kDetached)};
  if (writer_ == nullptr) {
    memory_.insert(memory_.end(), src.begin(), src.end());
    return {src.size(), {}};
  }
  IoResult r = writer_->Write(src);
  if (!r.status.ok()) {
    err_ = r.status;
    Finish();
    return r;
  }
  if (auto* f = dynamic_cast<Flusher*>(writer_)) f->Flush();
  return r;
}

void WriteBuffer::Reset(Writer* writer) {
  std::lock_guard lock(mu_);
  if (state_ == kCollecting) state_ = kAttached;
  if (writer_ == nullptr && !memory_.empty() && writer != nullptr && err_.ok()) {
    IoResult r = writer->Write(memory_);
    if (!r.status.ok()) {
      err_ = r.status;
      Finish();
    }
  }
  memory_.clear();
  memory_.shrink_to_fit();
  writer_ = writer;
}

IoResult WriteBuffer::WriteTo(Writer& writer) {
  Reset(&writer);
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return state_ == kFinished; });
  // The caller's writer dies after we return; nothing may reach it later.
  writer_ = nullptr;
  detached_ = true;
  return {0, err_};
}

Status WriteBuffer::Close() {
  std::lock_guard lock(mu_);
  Status s;
  // A closed destination takes nothing more, so the output is over either way.
  if (auto* c = dynamic_cast<Closer*>(writer_)) s = c->Close();
  Finish();
  return s;
}

IoResult OnceBuffer::Write(Bytes src) {
  if (!kept_) {
    chunk_.assign(src.begin(), src.end());
    kept_ = true;
  }
  return {0, Eof()};
}

IoResult OnceBuffer::WriteTo(Writer& writer) const { return writer.Write(chunk_); }

}  // namespace vidaro::core
