// A stream's producer: dialing its source, asking for tracks, running it, and redialing.
#include "relay/modules/streams/producer.h"

#include <algorithm>
#include <chrono>

#include "app/log.h"
#include "relay/core/net.h"
#include "relay/core/signal.h"
#include "relay/modules/streams/internal.h"
#include "relay/modules/streams/secret.h"
#include "relay/modules/streams/streams.h"

namespace vidaro::streams {
namespace {

using tiltara::app::Log;

constexpr const char* kPlaceholder = "{input}";
constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr auto kOldConnGrace = std::chrono::seconds(1);
// Waits between dials of a source that went away, doubling up to the last.
constexpr auto kFirstRetry = std::chrono::milliseconds(250);
constexpr auto kLastRetry = std::chrono::milliseconds(5000);
constexpr const char* kDialStopped = "streams: producer stopped while dialing";

std::string Fill(const std::string& tmpl, const std::string& source) {
  std::string out = tmpl;
  if (size_t i = out.find(kPlaceholder); i != std::string::npos) {
    out.replace(i, std::string_view(kPlaceholder).size(), source);
  }
  return out;
}

}  // namespace

Producer::Producer(const std::string& source) {
  if (source.find(kPlaceholder) != std::string::npos) {
    template_ = source;
  } else {
    url_ = source;
  }
}

Producer::Producer(std::shared_ptr<core::Producer> conn, State state)
    : url_(state == kExternal ? "external" : "internal"), conn_(std::move(conn)), state_(state) {}

void Producer::SetSource(const std::string& source) {
  std::lock_guard lock(mu_);
  url_ = template_.empty() ? source : Fill(template_, source);
}

std::string Producer::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

Producer::State Producer::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::shared_ptr<core::Producer> Producer::conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

boost::asio::awaitable<Status> Producer::DialAsync() {
  auto woken = std::make_shared<core::Signal>(co_await boost::asio::this_coro::executor);
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (state_ != kNone) co_return Status();
    if (closed_) co_return Error(kDialStopped);
    id = ++wake_seq_;
    wakes_.emplace(id, [woken] { woken->Notify(); });
    if (!dialing_) BeginDial();
  }
  const bool dialed = co_await woken->Wait();
  std::lock_guard lock(mu_);
  wakes_.erase(id);
  if (!dialed) co_return Error("streams: consumer left while dialing");
  co_return state_ == kNone ? dial_result_ : Status();
}

void Producer::BeginDial() {
  dialing_ = true;
  auto cancel = std::make_shared<core::Cancel>();
  dial_cancel_ = cancel;
  core::RunLong([self = shared_from_this(), url = url_, cancel] { self->RunDial(url, cancel); },
                cancel);
}

void Producer::RunDial(const std::string& url, const std::shared_ptr<core::Cancel>& cancel) {
  // The dial state is restored on every way out: a dial that throws must not wedge the stream.
  Result<std::shared_ptr<core::Producer>> conn = Error("streams: dial failed");
  try {
    conn = GetProducer(url);
  } catch (const std::exception& e) {
    conn = Error(std::string("streams: dial failed: ") + e.what());
  } catch (...) {
    conn = Error("streams: dial failed");
  }

  std::shared_ptr<core::Producer> unwanted;  // dialed for a producer stopped meanwhile
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    if (dial_cancel_ != cancel) {
      // Let go of by a stop (Detach): its waiters, if any, wait for the next dial.
      if (conn.ok()) unwanted = std::move(conn).value();
    } else {
      dialing_ = false;
      dial_cancel_.reset();
      if (cancel->Stopped()) {  // the stream was closed (CloseDials)
        if (conn.ok()) unwanted = std::move(conn).value();
        dial_result_ = Error(kDialStopped);
      } else if (conn.ok()) {
        conn_ = std::move(conn).value();
        state_ = kDialed;
        dial_result_ = {};
      } else {
        dial_result_ = conn.error();
      }
      for (const auto& [id, wake] : wakes_) wakes.push_back(wake);
    }
  }
  for (const auto& wake : wakes) wake();
  if (unwanted) (void)unwanted->Stop();
}

void Producer::CloseDials() {
  std::shared_ptr<core::Cancel> cancel;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel = dial_cancel_;
  }
  if (cancel) cancel->Stop();
}

core::Medias Producer::GetMedias() {
  std::shared_ptr<core::Producer> conn = this->conn();
  return conn ? conn->GetMedias() : core::Medias();
}

Result<std::shared_ptr<core::Receiver>> Producer::GetTrack(const core::MediaPtr& media,
                                                           const core::CodecPtr& codec) {
  std::shared_ptr<core::Producer> conn;
  {
    std::lock_guard lock(mu_);
    if (state_ == kNone) return Error("get track from none state");
    for (const auto& r : receivers_) {
      if (r->codec() == codec) return r;
    }
    conn = conn_;
  }
  // Asking the connection for a track may be network work (a SETUP): no lock is held for it.
  auto track = conn->GetTrack(media, codec);
  if (!track.ok()) return track;
  std::lock_guard lock(mu_);
  if (conn_ != conn) return Error("streams: producer stopped meanwhile");
  if (std::find(receivers_.begin(), receivers_.end(), track.value()) == receivers_.end()) {
    receivers_.push_back(track.value());
  }
  if (state_ == kDialed) state_ = kTracks;
  return track;
}

Status Producer::AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                          const std::shared_ptr<core::Receiver>& track) {
  std::shared_ptr<core::Producer> conn;
  {
    std::lock_guard lock(mu_);
    if (state_ == kNone) return Error("add track from none state");
    conn = conn_;
  }
  auto* cons = dynamic_cast<core::Consumer*>(conn.get());
  if (!cons) return Error("streams: producer is not a consumer");
  if (Status s = cons->AddTrack(media, codec, track); !s.ok()) return s;
  std::lock_guard lock(mu_);
  if (conn_ != conn) return Error("streams: producer stopped meanwhile");
  senders_.push_back(track);
  if (state_ == kDialed) state_ = kTracks;
  return {};
}

bool Producer::HasSenders() const {
  std::lock_guard lock(mu_);
  for (const auto& r : receivers_) {
    if (!r->Senders().empty()) return true;
  }
  for (const auto& r : senders_) {
    if (!r->Senders().empty()) return true;
  }
  return false;
}

void Producer::Start() {
  std::unique_lock lock(mu_);
  if (state_ != kTracks) return;
  Events().Debug().Msg("[streams] start producer url=" + MaskCredentials(url_));
  state_ = kRunning;
  const uint64_t worker_id = ++worker_id_;
  std::shared_ptr<core::Producer> conn = conn_;
  lock.unlock();  // the connection may report its end at once
  Worker(std::move(conn), worker_id);
}

std::shared_ptr<core::Producer> Producer::Detach() {
  std::unique_lock lock(mu_);
  switch (state_) {
    case kNone:
      Events().Trace().Msg("[streams] skip stop none producer");
      if (auto cancel = std::move(dial_cancel_)) {
        // Nobody waits for the dial any more: its process or connection must not run on to its
        // time limit, and a consumer that comes after the stop dials anew instead of taking the
        // stopped dial's error.
        dialing_ = false;
        if (!wakes_.empty() && !closed_) BeginDial();
        lock.unlock();
        cancel->Stop();
      }
      return nullptr;
    case kExternal:
      Events().Trace().Msg("[streams] skip stop external producer");
      return nullptr;
    case kRunning:
      ++worker_id_;  // the worker is stale from here on
      break;
    default:
      break;
  }
  if (auto redial = std::move(redial_cancel_)) redial->Stop();  // kills a transcoder starting
  Events().Debug().Msg("[streams] stop producer url=" + MaskCredentials(url_));
  std::shared_ptr<core::Producer> conn = std::move(conn_);
  receivers_.clear();
  senders_.clear();
  state_ = kNone;
  return conn;
}

void Producer::Stop() {
  if (auto conn = Detach()) (void)conn->Stop();
}

void Producer::Worker(std::shared_ptr<core::Producer> conn, uint64_t worker_id) {
  Log(Sprintf("[streams] worker函数开始 workerID=%llu, 连接类型: %s",
              static_cast<unsigned long long>(worker_id),
              TypeName(conn.get(), typeid(*conn)).c_str()));
  core::Producer* raw = conn.get();
  // `done` holds the connection until it has ended.
  raw->StartAsync([self = shared_from_this(), conn = std::move(conn), worker_id](Status s) {
    try {
      self->Ended(s, worker_id);
    } catch (const std::exception& e) {
      Log(std::string("[streams] worker panic: ") + e.what());
    }
  });
}

void Producer::Ended(const Status& s, uint64_t worker_id) {
  std::unique_lock lock(mu_);
  if (worker_id != worker_id_) return;
  std::string url = url_;
  lock.unlock();
  if (!s.ok()) {
    Events()
        .Warn()
        .Err(Error(MaskCredentials(s.error().text())))
        .Str("url", MaskCredentials(url))
        .Caller()
        .Msg();
  }
  // The end may be reported on an I/O thread, and the new dial blocks.
  Redial(worker_id, 0);
}

void Producer::Redial(uint64_t worker_id, int retry) {
  auto cancel = std::make_shared<core::Cancel>();
  {
    std::lock_guard lock(mu_);
    if (worker_id != worker_id_) return;
    redial_cancel_ = cancel;
  }
  core::RunLong(
      [self = shared_from_this(), worker_id, retry] { self->Reconnect(worker_id, retry); }, cancel);
}

void Producer::Reconnect(uint64_t worker_id, int retry) {
  try {
    std::unique_lock lock(mu_);
    if (worker_id != worker_id_) return;
    std::string url = url_;
    lock.unlock();
    std::string shown = MaskCredentials(url);
    Log(Sprintf("[streams] === 重连开始 === url=%s, retry=%d", shown.c_str(), retry));
    Log("[streams] 步骤1: 调用GetProducer");

    // Neither the dial nor the settling wait holds the lock: listing and stopping go on.
    auto dialed = GetProducer(url);
    if (auto cancel = core::CurrentCancel(); cancel && cancel->Stopped()) {
      if (dialed.ok()) (void)dialed.value()->Stop();  // stopped meanwhile
      return;
    }
    if (!dialed.ok()) {
      Log("[streams] GetProducer失败: " + MaskCredentials(dialed.error().text()));
      Retry(worker_id, retry);
      return;
    }
    std::shared_ptr<core::Producer> next = std::move(dialed).value();
    Log("[streams] GetProducer成功, 类型: " + TypeName(next.get(), typeid(*next)));
    Log("[streams] 步骤3: 等待500ms检查");
    core::After(kSettle, [self = shared_from_this(), next, worker_id, retry] {
      try {
        self->SwitchTo(next, worker_id, retry);
      } catch (const std::exception& e) {
        Log(std::string("[streams] !!! reconnect发生panic: ") + e.what());
      }
    });
  } catch (const std::exception& e) {
    Log(std::string("[streams] !!! reconnect发生panic: ") + e.what());
  }
}

void Producer::Retry(uint64_t worker_id, int retry) {
  // A camera that restarts refuses a dial or two: its players wait for it as long as they stay.
  if (!HasSenders()) return;
  auto wait = kFirstRetry * (1 << std::min(retry, 5));
  wait = std::min<std::chrono::milliseconds>(wait, kLastRetry);
  core::After(
      wait, [self = shared_from_this(), worker_id, retry] { self->Redial(worker_id, retry + 1); });
}

void Producer::SwitchTo(std::shared_ptr<core::Producer> next, uint64_t worker_id, int retry) {
  std::vector<std::shared_ptr<core::Receiver>> old_tracks;
  bool current;
  {
    std::lock_guard lock(mu_);
    current = worker_id == worker_id_;
    old_tracks = receivers_;
  }
  if (!current) {
    // Stopped meanwhile: the new connection has no one to feed.
    (void)next->Stop();
    return;
  }
  // The new connection's tracks are asked for without the lock: each may be a SETUP.
  core::Medias medias = next->GetMedias();
  std::vector<std::shared_ptr<core::Receiver>> new_tracks(old_tracks.size());
  size_t moved = 0;
  for (size_t i = 0; i < old_tracks.size(); ++i) {
    for (const auto& media : medias) {
      if (media->Direction != core::kDirectionRecvonly) continue;
      core::CodecPtr codec = media->MatchCodec(*old_tracks[i]->codec());
      if (!codec) continue;
      auto track = next->GetTrack(media, codec);
      if (!track.ok()) continue;
      new_tracks[i] = track.value();
      ++moved;
      break;
    }
  }
  std::unique_lock lock(mu_);
  if (worker_id != worker_id_) {
    lock.unlock();
    (void)next->Stop();
    return;
  }
  if (moved == 0 && !old_tracks.empty()) {
    // Nothing of what the consumers read came back: try again later.
    lock.unlock();
    Log("[streams] GetProducer失败: no track");
    (void)next->Stop();
    Retry(worker_id, retry);
    return;
  }
  for (size_t i = 0; i < old_tracks.size(); ++i) {
    if (!new_tracks[i]) continue;
    auto at = std::find(receivers_.begin(), receivers_.end(), old_tracks[i]);
    if (at == receivers_.end()) continue;
    old_tracks[i]->Replace(*new_tracks[i]);
    *at = new_tracks[i];
    Log(Sprintf("[streams] 接收器[%zu] 已迁移", static_cast<size_t>(at - receivers_.begin())));
  }
  senders_.clear();  // back channels stay with the old connection
  std::shared_ptr<core::Producer> old = std::move(conn_);
  conn_ = next;
  Log("[streams] 已切换到新连接");
  Log(Sprintf("[streams] 媒体数量: %zu", medias.size()));
  Log("[streams] 步骤4: 启动worker");
  lock.unlock();
  Worker(next, worker_id);

  if (old) {
    // The old connection is stopped on the worker pool after its grace; no thread waits.
    core::After(kOldConnGrace, [old] {
      Log("[streams] 停止旧连接");
      (void)old->Stop();
    });
  }
  Log("[streams] === 重连完成 ===");
}

std::vector<std::shared_ptr<core::Receiver>> Producer::receivers() const {
  std::lock_guard lock(mu_);
  return receivers_;
}

nlohmann::ordered_json Producer::ToJSON() const {
  std::shared_ptr<core::Producer> conn;
  std::string url;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    url = url_;
  }
  if (auto* c = dynamic_cast<core::Connection*>(conn.get())) return c->ToJSON();
  return {{"url", url}};
}

}  // namespace vidaro::streams
