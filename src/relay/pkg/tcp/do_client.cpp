// Do on the network layer's shared client. Kept apart from do.cpp, whose rules the fuzz tree
// builds without the coroutine code of the core.
#include <algorithm>
#include <atomic>

#include "relay/pkg/tcp/do.h"

#include "relay/core/blocking.h"

namespace vidaro::tcp {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rounds up, so 0.4 ms left counts as 1 ms and zero comes back only once the deadline is reached;
// Arm relies on that to tell "passed" from "nearly".
milliseconds Left(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

// Whole seconds read as seconds, the rest as milliseconds: 5000 ms gives "5s", 1500 ms gives
// "1500ms".
Error LimitPassed(milliseconds limit) {
  const std::string shown = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + "s"
                                                      : std::to_string(limit.count()) + "ms";
  return Error("http: exchange took longer than " + shown, ErrorKind::kTimeout);
}

// A response body whose reads end at the exchange's deadline, however the body trickles in:
// each read waits at most the read timeout and never past the deadline.
class LimitedBody final : public HttpBody {
 public:
  LimitedBody(std::shared_ptr<HttpBody> body, Clock::time_point deadline, milliseconds limit,
              milliseconds read_timeout)
      : body_(std::move(body)),
        deadline_(deadline),
        limit_(limit),
        read_timeout_ms_(read_timeout.count()) {}

  boost::asio::awaitable<Result<size_t>> ReadSome(core::MutableBytes dst) override {
    if (!Arm()) co_return LimitPassed(limit_);
    auto n = co_await body_->ReadSome(dst);
    // A timeout before the deadline is the ordinary read timeout and goes to the caller unchanged;
    // one at or after it means Arm had cut the wait short, so the exchange limit is named instead.
    if (!n && core::IsTimeout(n.error()) && Clock::now() >= deadline_)
      co_return LimitPassed(limit_);
    co_return n;
  }
  core::IoResult Read(core::MutableBytes dst) override {
    if (!Arm()) return {0, LimitPassed(limit_)};
    core::IoResult r = body_->Read(dst);
    // Only the status is replaced; the byte count of the inner read stays as it was.
    if (core::IsTimeout(r.status) && Clock::now() >= deadline_) r.status = LimitPassed(limit_);
    return r;
  }
  // Takes effect at the next read, when Arm caps it again, so a long value cannot stretch the
  // exchange past its deadline.
  void SetReadTimeout(milliseconds t) override { read_timeout_ms_ = t.count(); }
  Status Close() override { return body_->Close(); }

 private:
  // The next read's wait; false once the deadline has passed.
  bool Arm() {
    const milliseconds left = Left(deadline_);
    if (left <= milliseconds(0)) {
      (void)body_->Close();
      return false;
    }
    // With a read timeout of 30 s and 4 s left, this read waits at most 4 s. Set before each read
    // because the time left shrinks.
    body_->SetReadTimeout(std::min(milliseconds(read_timeout_ms_.load()), left));
    return true;
  }

  std::shared_ptr<HttpBody> body_;
  const Clock::time_point deadline_;
  const milliseconds limit_;
  std::atomic<int64_t> read_timeout_ms_;
};

boost::asio::awaitable<Result<HttpResponse>> RoundTrip(const HttpRequest& req,
                                                       Clock::time_point deadline) {
  core::HttpCall call;
  call.method = req.method;
  call.url = req.url.String();
  for (const auto& f : req.header.Fields()) {
    for (const auto& v : f.values) call.header.Add(f.name, v);
  }
  if (req.body) call.body = *req.body;
  // A Digest retry shares the deadline of the first exchange, so it may get less than the
  // request's full timeout.
  call.timeout = std::min(req.timeout, Left(deadline));
  call.read_timeout = req.read_timeout;
  call.verify_tls = !req.insecure_tls;
  auto o = co_await core::OpenHttp(std::move(call));
  if (!o) co_return o.error();
  HttpResponse res;
  res.status_code = static_cast<int>(o->status);
  res.status = std::to_string(o->status) + (o->reason.empty() ? "" : " " + o->reason);
  for (const auto& [k, v] : o->header.All()) res.header.Add(k, v);
  if (o->body) {
    res.body = std::make_shared<LimitedBody>(std::move(o->body), deadline, req.exchange_limit,
                                             req.read_timeout);
  }
  // An address that does not parse leaves the response's url empty and is no error.
  if (auto u = ParseUrl(o->url)) res.url = std::move(*u);
  // A retry overwrites the first exchange's connection here, which leaves the slot with the final
  // one.
  if (req.conn_slot) req.conn_slot->conn = std::move(o->conn);
  co_return res;
}

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> Do(HttpRequest req) {
  // Taken once, before the first exchange, so that both exchanges and the body reads count against
  // one limit.
  const auto deadline = Clock::now() + req.exchange_limit;
  const DoCredentials c = PrepareDo(req);
  auto res = co_await RoundTrip(req, deadline);
  if (!res) co_return res;
  auto again = AnswerChallenge(req, *res, c);
  if (!again) co_return again.error();
  // No Digest answer was due, so the first response is the result with its body still open.
  if (!*again) co_return res;
  // This response is not examined again: a second 401 goes to the caller as it is.
  co_return co_await RoundTrip(req, deadline);
}

Result<HttpResponse> DoBlocking(HttpRequest req) { return core::BlockOn(Do(std::move(req)), "http"); }

}  // namespace vidaro::tcp
