// Name lookups on the worker pool, shared by overlapping callers and bounded by a deadline of
// the caller's own.
#include "relay/pkg/rtc/lookup.h"

// GCC 12 takes an awaitable frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/pkg/rtc/mux_internal.h"

namespace vidaro::rtc {
namespace asio = boost::asio;

namespace {

// Names looked up at the same time. Each one that hangs holds a worker until the resolver's
// own time-out; the pool keeps the rest for its other jobs.
constexpr size_t kMaxLookups = 4;

struct Lookup {
  std::mutex mu;
  bool done = false;
  std::vector<Address> found;  // port 0
  std::vector<std::function<void()>> wake;
};

using Key = std::pair<std::string, bool>;

std::mutex& TableMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<Key, std::shared_ptr<Lookup>>& Table() {  // under TableMutex
  static auto* table = new std::map<Key, std::shared_ptr<Lookup>>;
  return *table;
}

std::vector<Address> Resolve(const std::string& host, bool v4_only) {
  addrinfo hints{};
  hints.ai_family = v4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<Address> out;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (!p->ai_addr || (p->ai_family != AF_INET && p->ai_family != AF_INET6)) continue;
    Address a = FromSockaddr(p->ai_addr);
    a.port = 0;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

// The lookup of `key` under way, started here when there is none; nothing when too many are.
std::shared_ptr<Lookup> Join(const Key& key) {
  std::lock_guard lock(TableMutex());
  auto& table = Table();
  if (auto it = table.find(key); it != table.end()) return it->second;
  if (table.size() >= kMaxLookups) return nullptr;
  auto lookup = std::make_shared<Lookup>();
  table.emplace(key, lookup);
  asio::post(core::WorkerPool(), [lookup, key] {
    auto found = Resolve(key.first, key.second);
    {
      std::lock_guard lock(TableMutex());
      Table().erase(key);
    }
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(lookup->mu);
      lookup->done = true;
      lookup->found = std::move(found);
      wake.swap(lookup->wake);
    }
    for (auto& w : wake) w();
  });
  return lookup;
}

}  // namespace

asio::awaitable<std::vector<Address>> LookupHost(std::string host, uint16_t port, bool v4_only,
                                                 std::chrono::steady_clock::time_point deadline) {
  if (auto literal = Address::Parse(host, port)) {
    if (v4_only && literal->v6) co_return std::vector<Address>{};
    co_return std::vector<Address>{*literal};
  }
  if (host.empty() || host.size() > 255) co_return std::vector<Address>{};
  auto lookup = Join({host, v4_only});
  if (!lookup) co_return std::vector<Address>{};
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  bool done;
  {
    std::lock_guard lock(lookup->mu);
    done = lookup->done;
    // Posted to this task's executor, the cancel runs only once the wait below has begun.
    if (!done) lookup->wake.push_back([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  }
  if (!done) (void)co_await timer->async_wait(core::kTuple);
  std::vector<Address> out;
  std::lock_guard lock(lookup->mu);
  if (!lookup->done) co_return out;  // the deadline came first; the lookup goes on alone
  for (Address a : lookup->found) {
    a.port = port;
    out.push_back(a);
  }
  co_return out;
}

}  // namespace vidaro::rtc
