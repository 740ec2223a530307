#ifndef TESTS_UNIT_RELAY_STREAMS_TEST_SOURCE_H_
#define TESTS_UNIT_RELAY_STREAMS_TEST_SOURCE_H_

// A source scheme that exists only in the tests ("test:<name>"), with a consumer that counts
// what reaches it. Every source records its dials, starts and stops in a shared board.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "relay/core/cancel.h"
#include "relay/core/connection.h"
#include "relay/core/registry.h"
#include "relay/modules/streams/streams.h"

namespace vidaro::streams::testing {

// The running test's name: a stream and source name no other test of the binary uses.
inline std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// What one source name does, and what happened to it.
struct Board {
  // Behaviour, set before dialing.
  int end_after = -1;        // the first connection ends by itself after this many packets
  bool fail_dial = false;    // every dial fails
  bool fail_redial = false;  // dials after the first fail
  int fail_redials = 0;      // this many dials after the first fail (a camera restarting)
  std::string codec = "JPEG";
  bool two_way = false;  // the connection also takes an audio PCMA back channel
  std::chrono::milliseconds dial_delay{0};
  // Holds dials until released (for a source that hangs while dialing).
  bool hold_dial = false;

  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;  // dials waiting for Release
  int cancels = 0;  // held dials that were stopped
  int dials = 0;
  int running = 0;  // Start calls in progress
  int stops = 0;

  void Release() {
    std::lock_guard lock(mu);
    hold_dial = false;
    cv.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

class TestSource : public core::Connection, public core::Producer {
 public:
  TestSource(std::shared_ptr<Board> board, int generation, std::string codec)
      : board_(std::move(board)), generation_(generation) {
    FormatName = "test";
    Protocol = "pipe";
    auto media = std::make_shared<core::Media>();
    media->Kind = core::GetKind(codec);
    media->Direction = core::kDirectionRecvonly;
    auto c = std::make_shared<core::Codec>();
    c->Name = codec;
    c->ClockRate = 90000;
    c->PayloadType = core::kPayloadTypeRaw;
    media->Codecs.push_back(c);
    medias.push_back(media);
  }

  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& m,
                                                   const core::CodecPtr& c) override {
    return Connection::GetTrack(m, c);
  }

  Status Start() override {
    {
      std::lock_guard lock(board_->mu);
      ++board_->running;
      board_->cv.notify_all();
    }
    int sent = 0;
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (generation_ == 1 && board_->end_after >= 0 && sent >= board_->end_after) break;
      lock.unlock();
      auto p = std::make_shared<core::Packet>();
      p->Version = 0;
      p->Payload.assign(100, static_cast<uint8_t>(generation_));
      for (const auto& r : GetReceivers()) r->WriteRTP(p);
      ++sent;
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(2), [&] { return stopped_; });
    }
    lock.unlock();
    std::lock_guard board_lock(board_->mu);
    --board_->running;
    board_->cv.notify_all();
    return {};
  }

  Status Stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return {};
      stopped_ = true;
    }
    cv_.notify_all();
    {
      std::lock_guard lock(board_->mu);
      ++board_->stops;
      board_->cv.notify_all();
    }
    return Connection::Stop();
  }

  int generation() const { return generation_; }

 private:
  std::shared_ptr<Board> board_;
  const int generation_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// A two-way peer: it also takes an audio track back, as a camera with a speaker does.
class TwoWaySource : public TestSource, public core::Consumer {
 public:
  TwoWaySource(std::shared_ptr<Board> board, int generation, std::string codec)
      : TestSource(std::move(board), generation, std::move(codec)) {
    auto media = std::make_shared<core::Media>();
    media->Kind = core::kKindAudio;
    media->Direction = core::kDirectionSendonly;
    auto c = std::make_shared<core::Codec>();
    c->Name = "PCMA";
    media->Codecs.push_back(c);
    medias.push_back(media);
  }
  core::Medias GetMedias() override { return Connection::GetMedias(); }
  Status Stop() override { return TestSource::Stop(); }
  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr&,
                  const std::shared_ptr<core::Receiver>& track) override {
    auto sender = core::NewSender(media, track->codec());
    sender->Bind(*track);
    AddSender(sender);
    return {};
  }
};

// Boards by source name; the "test" scheme dials from them.
class Sources {
 public:
  std::shared_ptr<Board> Add(const std::string& name) {
    std::lock_guard lock(mu_);
    return boards_[name] = std::make_shared<Board>();
  }

  void Register(core::Registry& registry) {
    registry.HandleScheme("test", [this](const std::string& source) { return Dial(source); });
    // Redirects one scheme to another, as the transcoder's does.
    registry.RedirectScheme("alias", [](const std::string& source) -> Result<std::string> {
      return "test:" + source.substr(6);
    });
    registry.RedirectScheme(
        "pass", [](const std::string&) -> Result<std::string> { return std::string(); });
  }

  Result<std::shared_ptr<core::Producer>> Dial(const std::string& source) {
    std::string name = source.substr(
        5, source.find('#') == std::string::npos ? std::string::npos : source.find('#') - 5);
    std::shared_ptr<Board> board;
    {
      std::lock_guard lock(mu_);
      auto it = boards_.find(name);
      if (it == boards_.end()) return Error("test: no source " + name);
      board = it->second;
    }
    // A stop of the dial (the stream deleted, nobody waiting) ends the hold at once.
    bool cancelled = false;
    core::OnCancel on_cancel([&] {
      std::lock_guard lock(board->mu);
      cancelled = true;
      ++board->cancels;
      board->cv.notify_all();
    });
    std::unique_lock lock(board->mu);
    ++board->holding;
    board->cv.notify_all();
    board->cv.wait(lock, [&] { return !board->hold_dial || cancelled; });
    --board->holding;
    if (cancelled) {
      board->cv.notify_all();
      return Error("test: dial cancelled");
    }
    int generation = ++board->dials;
    board->cv.notify_all();
    auto delay = board->dial_delay;
    bool fail = board->fail_dial || (board->fail_redial && generation > 1) ||
                (generation > 1 && generation <= 1 + board->fail_redials);
    std::string codec = board->codec;
    lock.unlock();
    if (delay.count()) std::this_thread::sleep_for(delay);
    if (fail) return Error("test: dial failed");
    std::shared_ptr<TestSource> src;
    if (board->two_way) {
      src = std::make_shared<TwoWaySource>(board, generation, codec);
    } else {
      src = std::make_shared<TestSource>(board, generation, codec);
    }
    src->SetSource(source);
    return std::shared_ptr<core::Producer>(src);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Board>> boards_;
};

// A consumer that wants one video track and counts the packets it receives, by generation.
class CountingConsumer : public core::Connection, public core::Consumer {
 public:
  explicit CountingConsumer(std::string codec = core::kCodecAny, std::string kind = "video") {
    FormatName = "counter";
    auto media = std::make_shared<core::Media>();
    media->Kind = kind;
    media->Direction = core::kDirectionSendonly;
    auto c = std::make_shared<core::Codec>();
    c->Name = codec;
    media->Codecs.push_back(c);
    medias.push_back(media);
  }

  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr&,
                  const std::shared_ptr<core::Receiver>& track) override {
    auto sender = core::NewSender(media, track->codec());
    // The drain task may still deliver after the consumer is gone: it holds the counts only.
    sender->Handler = [counts = counts_](const core::PacketPtr& p) {
      std::lock_guard lock(counts->mu);
      ++counts->received;
      counts->last_generation = p->Payload.empty() ? 0 : p->Payload[0];
      counts->cv.notify_all();
    };
    sender->HandleRTP(*track);
    AddSender(sender);
    return {};
  }

  // Waits until `n` more packets arrived, from generation `gen` when it is not 0.
  bool WaitPackets(int n, int gen = 0, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(counts_->mu);
    int target = counts_->received + n;
    return counts_->cv.wait_for(lock, limit, [&] {
      return counts_->received >= target && (gen == 0 || counts_->last_generation == gen);
    });
  }

  int received() {
    std::lock_guard lock(counts_->mu);
    return counts_->received;
  }

 private:
  struct Counts {
    std::mutex mu;
    std::condition_variable cv;
    int received = 0;
    int last_generation = 0;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// The test scheme's boards, registered with the streams module on first use.
inline Sources& TestSources() {
  static Sources* sources = [] {
    auto* registry = new core::Registry;
    auto* s = new Sources;
    streams::Init(*registry);
    s->Register(*registry);
    registry->Seal();
    return s;
  }();
  return *sources;
}

}  // namespace vidaro::streams::testing

#endif  // TESTS_UNIT_RELAY_STREAMS_TEST_SOURCE_H_
