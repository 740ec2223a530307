// Do on the network layer's shared client. Kept apart from do.cpp, whose rules the fuzz tree
// builds without the coroutine code of the core.
#include <future>

#include "relay/pkg/tcp/do.h"

namespace vidaro::tcp {

namespace {

boost::asio::awaitable<Result<HttpResponse>> RoundTrip(const HttpRequest& req) {
  core::HttpCall call;
  call.method = req.method;
  call.url = req.url.String();
  for (const auto& f : req.header.Fields()) {
    for (const auto& v : f.values) call.header.Add(f.name, v);
  }
  if (req.body) call.body = *req.body;
  call.timeout = req.timeout;
  call.read_timeout = req.read_timeout;
  call.verify_tls = !req.insecure_tls;
  auto o = co_await core::OpenHttp(std::move(call));
  if (!o) co_return o.error();
  HttpResponse res;
  res.status_code = static_cast<int>(o->status);
  res.status = std::to_string(o->status) + (o->reason.empty() ? "" : " " + o->reason);
  for (const auto& [k, v] : o->header.All()) res.header.Add(k, v);
  res.body = std::move(o->body);
  if (auto u = ParseUrl(o->url)) res.url = std::move(*u);
  if (req.conn_slot) req.conn_slot->conn = std::move(o->conn);
  co_return res;
}

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> Do(HttpRequest req) {
  const DoCredentials c = PrepareDo(req);
  auto res = co_await RoundTrip(req);
  if (!res) co_return res;
  auto again = AnswerChallenge(req, *res, c);
  if (!again) co_return again.error();
  if (!*again) co_return res;
  co_return co_await RoundTrip(req);
}

namespace {
boost::asio::awaitable<void> DoInto(HttpRequest req,
                                    std::shared_ptr<std::promise<Result<HttpResponse>>> p) {
  try {
    p->set_value(co_await Do(std::move(req)));
  } catch (const std::exception& e) {
    p->set_value(Error(std::string("http: ") + e.what()));
  }
}
}  // namespace

Result<HttpResponse> DoBlocking(HttpRequest req) {
  if (core::OnIoThread()) return Error("http: blocking call on an I/O thread");
  auto p = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto f = p->get_future();
  core::Spawn([req = std::move(req), p]() mutable { return DoInto(std::move(req), p); },
              "http request");
  return f.get();
}

}  // namespace vidaro::tcp
