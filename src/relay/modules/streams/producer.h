// A stream's record of one source: the source text, its current connection and the tracks asked of
// it.
#ifndef VIDARO_MODULES_STREAMS_PRODUCER_H_
#define VIDARO_MODULES_STREAMS_PRODUCER_H_

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "relay/core/cancel.h"
#include "relay/core/connection.h"
#include "relay/core/listener.h"
#include "relay/core/lock_check.h"

namespace vidaro::streams {

// A stream's record of one source: the source text, its current connection and the tracks asked
// of it. A dial runs on a thread of its own (RunLong), one per producer however many consumers
// wait for it, without the lock held: a source that hangs while dialing delays only the
// consumers that wait for it, and stopping the producer meanwhile ends the dial.
class Producer : public std::enable_shared_from_this<Producer>, public core::Listener {
 public:
  enum State : uint8_t {
    kNone = 0,
    kDialed = 1,
    kTracks = 2,
    kRunning = 3,
    kExternal = 4,
    kInternal = 5,
  };

  explicit Producer(const std::string& source);
  // A connection made outside the stream (state external or internal).
  Producer(std::shared_ptr<core::Producer> conn, State state);

  void SetSource(const std::string& source);
  std::string url() const;
  State state() const;
  std::shared_ptr<core::Producer> conn() const;

  // Makes the connection when there is none; concurrent callers share one dial. The wait holds
  // no thread, and ends early with an error when the awaiting task is cancelled (its consumer
  // left). A dial let go of by a stop is not waited for: a caller after the stop dials anew.
  boost::asio::awaitable<Status> DialAsync();
  // For a stream deleted or replaced: ends the dial under way, if any (its process is killed
  // and its waiters get an error), and refuses later dials.
  void CloseDials();
  core::Medias GetMedias();
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec);
  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track);
  // Whether any requested track or back-channel track has a consumer attached.
  bool HasSenders() const;
  // The tracks asked of the connection so far.
  std::vector<std::shared_ptr<core::Receiver>> receivers() const;

  // Starts the worker, only when tracks were asked and it is not running yet.
  void Start();
  // Stops the connection and forgets the tracks (not for external entries).
  void Stop();
  // Stop's bookkeeping without stopping the connection, which is returned for the caller to stop
  // once its own locks are released; none when nothing was to be stopped.
  std::shared_ptr<core::Producer> Detach();

  nlohmann::ordered_json ToJSON() const;

 private:
  // Starts the dial thread; mu_ held, state none, not dialing yet.
  void BeginDial();
  void RunDial(const std::string& url, const std::shared_ptr<core::Cancel>& cancel);
  // Starts a reconnect on a thread of its own, stoppable through redial_cancel_.
  void Redial(uint64_t worker_id, int retry);
  // Runs `conn` without a thread of the hub's; its end leads to one reconnect.
  void Worker(std::shared_ptr<core::Producer> conn, uint64_t worker_id);
  void Ended(const Status& s, uint64_t worker_id);
  void Reconnect(uint64_t worker_id, int retry);  // on a RunLong thread: it dials
  // Another reconnect after a back-off, while consumers remain.
  void Retry(uint64_t worker_id, int retry);
  void SwitchTo(std::shared_ptr<core::Producer> next, uint64_t worker_id, int retry);

  mutable core::CheckedMutex mu_{"streams producer"};
  std::string url_;
  std::string template_;
  std::shared_ptr<core::Producer> conn_;
  std::vector<std::shared_ptr<core::Receiver>> receivers_;
  std::vector<std::shared_ptr<core::Receiver>> senders_;  // back-channel tracks
  State state_ = kNone;
  uint64_t worker_id_ = 0;
  bool dialing_ = false;
  Status dial_result_;
  std::shared_ptr<core::Cancel> dial_cancel_;        // the dial under way
  std::shared_ptr<core::Cancel> redial_cancel_;      // the reconnect under way
  std::map<uint64_t, std::function<void()>> wakes_;  // DialAsync waiters
  uint64_t wake_seq_ = 0;
  bool closed_ = false;  // CloseDials was called
};

}  // namespace vidaro::streams

#endif  // VIDARO_MODULES_STREAMS_PRODUCER_H_
