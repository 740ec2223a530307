// HTTP header fields and the error answer of handlers.

#include "relay/core/http.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/core/awaitable.h"
#include "relay/core/output.h"

namespace vidaro::core {

namespace {

// Implements header lookup without regard to case, whole-body reading, and the waiting that links
// an output to whoever drains it. WriteOutput drains on a blocking thread and sleeps on a flag
// that the output's ready callback sets, while ReadyRelay passes a ready signal on whichever of
// Set and Fire comes first. The ClientGone defaults have no connection to watch, so they rest on a
// wait that only cancellation ends.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  // Removing first leaves exactly one field of that name, and it moves to the end of the order.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string Request::QueryValue(std::string_view key) const {
  auto it = query.find(std::string(key));
  if (it == query.end() || it->second.empty()) return {};
  return it->second.front();
}

void HttpError(ResponseWriter& w, std::string_view text, int status) {
  // Fields are set before WriteHeader, which fixes the status, and the body comes last.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

}  // namespace vidaro::core

namespace vidaro::core {

boost::asio::awaitable<Result<std::string>> Body::ReadAll() {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await Read(buf);
    // An error discards what was gathered, so a caller never takes a broken body for a whole one.
    // The size bound comes from Read.
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

void ReadyRelay::Set(std::function<void()> ready) {
  bool fire;
  {
    std::lock_guard lock(mu_);
    ready_ = std::make_shared<const std::function<void()>>(std::move(ready));
    // fired_ is never cleared, so a signal that came before Set still reaches the new callback, as
    // it does for every later Set.
    fire = fired_;
  }
  if (fire) (*ready_)();
}

void ReadyRelay::Fire() {
  std::shared_ptr<const std::function<void()>> f;
  {
    std::lock_guard lock(mu_);
    fired_ = true;
    // The copied pointer keeps the function alive while it runs unlocked, even if Set replaces it
    // meanwhile.
    f = ready_;
  }
  if (f) (*f)();
}

IoResult WriteOutput(Output& out, Writer& w) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
  };
  // Shared rather than on the stack, because the output may keep the callback after this function
  // has returned.
  auto wake = std::make_shared<Wake>();
  out.SetReady([wake] {
    std::lock_guard lock(wake->mu);
    wake->ready = true;
    wake->cv.notify_all();
  });
  std::vector<Chunk> chunks;
  std::vector<uint8_t> bytes;
  for (;;) {
    chunks.clear();
    const bool open = out.Take(chunks);
    if (!chunks.empty()) {
      bytes.clear();
      for (const auto& c : chunks) c.AppendTo(bytes);
      IoResult r = w.Write(bytes);
      if (!r.status.ok()) return r;
      // Goes back to Take before looking at open, so chunks delivered together with the end are
      // still written.
      continue;
    }
    if (!open) return {};
    std::unique_lock lock(wake->mu);
    // A signal that arrives between Take and this wait stays in the flag, so no wake-up is lost. A
    // stale one costs just an empty Take.
    wake->cv.wait(lock, [&] { return wake->ready; });
    wake->ready = false;
  }
}

void Chunk::AppendTo(std::vector<uint8_t>& out) const {
  out.insert(out.end(), head.begin(), head.end());
  // A chunk may have no payload; then head and tail follow each other directly.
  if (payload) out.insert(out.end(), payload->Payload.begin(), payload->Payload.end());
  out.insert(out.end(), tail.begin(), tail.end());
}

boost::asio::awaitable<void> UntilCancelled() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  // kTuple returns the cancellation as a value instead of throwing, so the callers go on to their
  // own result.
  co_await never.async_wait(kTuple);
}

boost::asio::awaitable<Status> ResponseWriter::ClientGone() {
  co_await UntilCancelled();
  co_return Error("http: client gone", ErrorKind::kClosed);
}

boost::asio::awaitable<Status> WebSocket::ClientGone() {
  co_await UntilCancelled();
  co_return Error("websocket: client gone", ErrorKind::kClosed);
}

}  // namespace vidaro::core
