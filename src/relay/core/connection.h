#ifndef VIDARO_CORE_CONNECTION_H_
#define VIDARO_CORE_CONNECTION_H_

// What producers and consumers share: the endpoint interfaces and the connection record.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/core/io.h"
#include "relay/core/media.h"
#include "relay/core/node.h"

namespace vidaro::core {

class ReadBuffer;
struct Request;

// What the stream registry asks of every producer and consumer.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual Medias GetMedias() = 0;
  virtual Status Stop() = 0;
};

class Producer : public virtual Endpoint {
 public:
  virtual Result<std::shared_ptr<Receiver>> GetTrack(const MediaPtr& media,
                                                     const CodecPtr& codec) = 0;
  // Runs the source; blocks while it streams.
  virtual Status Start() = 0;
  // Runs the source without holding the caller: `done` gets the outcome once it ends, from
  // any thread. The caller keeps the producer alive until then. By default Start runs on a
  // thread of its own, as a source that reads a pipe or a process needs; network sources
  // override it and run on the I/O pool.
  virtual void StartAsync(std::function<void(Status)> done);
};

// Where the bytes of a network source come from: Run reads them on the I/O pool, hands `ahead`
// and then each piece that arrives to `feed`, and reports the end to `done` (from any thread).
// No thread waits meanwhile.
class Feeder {
 public:
  virtual ~Feeder() = default;
  virtual void Run(std::vector<uint8_t> ahead, std::function<Status(Bytes)> feed,
                   std::function<void(Status)> done) = 0;
};

// A producer whose parser takes bytes as they arrive: it keeps what does not yet make a whole
// unit and finishes it once the rest comes. The one parser serves an input read on a thread of
// its own (Start: a pipe, a process) and bytes pushed from the I/O pool (a Feeder, an upload).
class FedProducer : public Producer {
 public:
  // Parses what arrived; each whole unit goes to the tracks. An error ends the stream.
  virtual Status Feed(Bytes bytes) = 0;
  // Whether the stream may begin (checked once, before the first byte is fed).
  virtual Status Ready() { return {}; }
  // Reads the input and feeds it until either fails or the input ends.
  Status Start() override;
  // With a feeder, the bytes come from it on the I/O pool; else as Producer does.
  void StartAsync(std::function<void(Status)> done) override;
  // Set before the producer starts.
  void SetFeeder(std::shared_ptr<Feeder> feeder) { feeder_ = std::move(feeder); }
  // What detection read ahead of the parser, handed over once; the input goes on after it.
  virtual std::vector<uint8_t> TakeReadAhead();

 protected:
  std::shared_ptr<ReadBuffer> input_;  // set by the type's constructor

 private:
  std::shared_ptr<Feeder> feeder_;
};

class Consumer : public virtual Endpoint {
 public:
  virtual Status AddTrack(const MediaPtr& media, const CodecPtr& codec,
                          const std::shared_ptr<Receiver>& track) = 0;
};

class Info {
 public:
  virtual ~Info() = default;
  virtual std::string GetSource() = 0;
  virtual void SetProtocol(std::string s) = 0;
  virtual void SetRemoteAddr(std::string s) = 0;
  virtual void SetSource(std::string s) = 0;
  virtual void SetURL(std::string s) = 0;
  virtual void WithRequest(const Request& r) = 0;
};

// Role of the RTSP and WebRTC connections.
enum class Mode : uint8_t {
  kActiveProducer = 1,
  kPassiveConsumer = 2,
  kPassiveProducer = 3,
  kActiveConsumer = 4,
};
std::string ModeString(uint8_t mode);

// The record that every producer and consumer embeds; it answers GetMedias, Stop and Info.
// A type that is a Producer writes `GetTrack(...) override { return Connection::GetTrack(...); }`
// when the default suits it.
class Connection : public Info, public virtual Endpoint {
 public:
  Connection();

  Medias GetMedias() override;
  // Closes every receiver, then every sender, then the transport.
  Status Stop() override;

  std::string GetSource() override;
  void SetProtocol(std::string s) override;
  void SetRemoteAddr(std::string s) override;
  void SetSource(std::string s) override;
  void SetURL(std::string s) override;
  void WithRequest(const Request& r) override;

  // The receiver made for this very codec record, else a new one.
  Result<std::shared_ptr<Receiver>> GetTrack(const MediaPtr& media, const CodecPtr& codec);
  void AddSender(std::shared_ptr<Sender> s);
  std::vector<std::shared_ptr<Receiver>> GetReceivers() const;
  std::vector<std::shared_ptr<Sender>> GetSenders() const;
  std::vector<CodecPtr> Codecs() const;
  nlohmann::ordered_json ToJSON() const;

  const uint32_t ID;
  std::string FormatName;
  std::string Protocol;
  std::string RemoteAddr;
  std::string Source;
  std::string URL;
  std::string SDP;
  std::string UserAgent;
  Medias medias;
  std::atomic<int64_t> Recv{0};
  std::atomic<int64_t> Send{0};
  std::shared_ptr<Closer> Transport;  // closed by Stop

 protected:
  mutable std::mutex conn_mu_;  // the fields above and the track lists
  std::vector<std::shared_ptr<Receiver>> receivers_;
  std::vector<std::shared_ptr<Sender>> senders_;
};

}  // namespace vidaro::core

#endif  // VIDARO_CORE_CONNECTION_H_
