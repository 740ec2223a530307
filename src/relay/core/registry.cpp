// The table of routes, sources, consumers and message handlers that modules fill.

#include "relay/core/registry.h"

#include <stdexcept>

namespace vidaro::core {

namespace {
// Keeps the tables that map paths, message types and schemes to their handlers. Registration fills
// them under mu_ and checks the sealed flag inside the lock, so none is halfway through when Seal
// sets it. Lookups take no lock and do not check the flag, so they belong after Seal. They return
// pointers into the maps, which stay valid because nothing is added or replaced from then on.
template <class M>
const typename M::mapped_type* Find(const M& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}
}  // namespace

std::string Registry::RoutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "/" + std::string(path);
}

void Registry::CheckOpen(std::string_view what) const {
  if (sealed()) throw std::logic_error("registry: " + std::string(what) + " after start");
}

void Registry::HandleFunc(std::string path, HttpHandler handler, size_t body_limit) {
  std::lock_guard lock(mu_);
  CheckOpen("route " + path);
  path = RoutePath(path);
  // Compared after RoutePath, so "api" and "/api" count as the same route.
  if (!routes_.emplace(path, Route{std::move(handler), body_limit}).second) {
    throw std::logic_error("registry: route registered twice: " + path);
  }
}

void Registry::HandleMessage(std::string type, WsHandler handler) {
  std::lock_guard lock(mu_);
  CheckOpen("message " + type);
  messages_[std::move(type)] = std::move(handler);
}

void Registry::HandleScheme(std::string scheme, SourceHandler handler) {
  std::lock_guard lock(mu_);
  CheckOpen("scheme " + scheme);
  schemes_[std::move(scheme)] = std::move(handler);
}

void Registry::RedirectScheme(std::string scheme, SourceRedirect redirect) {
  std::lock_guard lock(mu_);
  CheckOpen("redirect " + scheme);
  redirects_[std::move(scheme)] = std::move(redirect);
}

void Registry::Seal() {
  std::lock_guard lock(mu_);
  // Pairs with the acquire load in sealed(): a thread that sees true also sees the filled maps.
  sealed_.store(true, std::memory_order_release);
}

const Registry::Route* Registry::FindRoute(std::string_view path) const {
  // An exact match wins over any subtree, also for a pattern that ends in "/".
  if (auto* h = Find(routes_, path)) return h;
  // Longest subtree pattern ("/x/") that prefixes the path.
  const Route* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : routes_) {
    // back() needs a non-empty pattern, which RoutePath ensures. For "/api/ws/x", "/api/" sets
    // best_len to 5 and "/api/ws/" then raises it to 8.
    if (pattern.back() != '/' || pattern.size() <= best_len) continue;
    if (path.substr(0, pattern.size()) == pattern) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  return best;
}

const WsHandler* Registry::FindMessage(std::string_view type) const {
  return Find(messages_, type);
}
const SourceHandler* Registry::FindScheme(std::string_view scheme) const {
  return Find(schemes_, scheme);
}
const SourceRedirect* Registry::FindRedirect(std::string_view scheme) const {
  return Find(redirects_, scheme);
}

}  // namespace vidaro::core
