// A named stream: the producers that can feed it and the consumers that read it.
#ifndef VIDARO_MODULES_STREAMS_STREAM_H_
#define VIDARO_MODULES_STREAMS_STREAM_H_

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/core/cancel.h"
#include "relay/core/connection.h"
#include "relay/core/http.h"
#include "relay/core/lock_check.h"

namespace vidaro::streams {

class Producer;

// A named stream: the producers that can feed it and the consumers that read it. Consumers
// dial and start producers as they arrive; the last one to leave stops them.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  explicit Stream(const std::vector<std::string>& sources);

  // Matches the consumer's medias against the producers (dialing them as needed), attaches the
  // tracks and starts the matched producers. Errors begin "streams: ". The one way a consumer
  // is attached: the waits for dials hold no thread (each dial has its own), and a cancelled
  // task (its client went) undoes what it did; a dial nobody waits for any more is ended.
  boost::asio::awaitable<Status> AddConsumerAsync(std::shared_ptr<core::Consumer> cons);
  // The same for an HTTP request's consumer: a client that goes meanwhile ends the wait.
  boost::asio::awaitable<Status> AddConsumerAsync(std::shared_ptr<core::Consumer> cons,
                                                  core::ResponseWriter& w);
  // The same for any client: `gone` completes when it goes (a WebSocket's ClientGone).
  boost::asio::awaitable<Status> AddConsumerAsync(
      std::shared_ptr<core::Consumer> cons, std::function<boost::asio::awaitable<Status>()> gone);
  // Stops the consumer, forgets it, and stops the producers nobody reads any more.
  void RemoveConsumer(const std::shared_ptr<core::Consumer>& cons);
  // As RemoveConsumer for a consumer that stays open (its tracks closed by the caller first):
  // it is forgotten, not stopped.
  void DetachConsumer(const std::shared_ptr<core::Consumer>& cons);

  // A peer that publishes into the stream; never dialed, started or stopped by it. The readers
  // of a publisher that leaves wait for the next one, which takes them over track by track.
  void AddProducer(const std::shared_ptr<core::Producer>& prod);
  void RemoveProducer(const std::shared_ptr<core::Producer>& prod);

  // Pushes a second source into a two-way connection of the stream (a back channel). Its dials
  // run as a long job of the stream's own, not the caller's: a caller that goes does not stop
  // it, while a newer play of the stream (as it stops an earlier play that runs) and the
  // stream's closing do.
  boost::asio::awaitable<Status> PlayAsync(std::string source);
  boost::asio::awaitable<Status> PlayAsync(std::shared_ptr<core::Producer> prod);
  // Forwards the stream to a destination, again after each end while that succeeds.
  boost::asio::awaitable<Status> PublishAsync(std::string destination);

  // The stream was deleted or replaced: the dials under way end (their waiters get an error)
  // and none is made any more, the play under way ends too; what runs already goes on for its
  // consumers.
  void CloseDials();

  std::vector<std::string> Sources() const;
  void SetSource(const std::string& source);

  std::vector<std::shared_ptr<Producer>> producers() const;
  std::vector<std::shared_ptr<core::Consumer>> consumers() const;

  nlohmann::ordered_json ToJSON() const;

 private:
  struct Matching;
  std::unique_ptr<Matching> BeginMatching(const std::shared_ptr<core::Consumer>& cons);
  // Lowers the pending count, stops producers dialed for nothing, and attaches and starts (or
  // with `left`, lets go of) the consumer.
  Status FinishMatching(Matching& m, bool left);
  void StopProducers();
  void RemoveInternalConsumer(const std::shared_ptr<core::Consumer>& cons);
  boost::asio::awaitable<Status> RunPlay(std::shared_ptr<core::Producer> prod, std::string source);
  // On the play's long job.
  Status PlayWith(std::shared_ptr<core::Producer> prod, const std::string& source,
                  const std::shared_ptr<core::Cancel>& cancel);
  // Adds a play's producer (and its own connection to the stream's source, when it has one)
  // unless a newer play or the stream's closing stopped it meanwhile.
  bool AddPlay(const std::shared_ptr<core::Cancel>& cancel,
               const std::shared_ptr<core::Producer>& prod,
               const std::shared_ptr<core::Consumer>& cons);

  mutable core::CheckedMutex mu_{"stream"};  // all fields below
  std::vector<std::shared_ptr<Producer>> producers_;
  std::vector<std::shared_ptr<core::Consumer>> consumers_;
  int32_t pending_ = 0;  // AddConsumer calls in progress
  // Readers of publishers that left, each track's senders under a receiver of the stream's own.
  std::vector<std::shared_ptr<core::Receiver>> waiting_;
  std::shared_ptr<core::Cancel> play_cancel_;  // the stop of the latest play
  bool closed_ = false;                        // CloseDials was called
};

}  // namespace vidaro::streams

#endif  // VIDARO_MODULES_STREAMS_STREAM_H_
