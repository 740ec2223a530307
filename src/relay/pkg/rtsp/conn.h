// One RTSP/1.0 connection: a client pulling a camera, or a server connection playing or recording.
#ifndef VIDARO_PKG_RTSP_CONN_H_
#define VIDARO_PKG_RTSP_CONN_H_

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "relay/core/connection.h"
#include "relay/core/listener.h"
#include "relay/pkg/rtsp/state.h"
#include "relay/pkg/tcp/auth.h"
#include "relay/pkg/tcp/message.h"
#include "relay/pkg/tcp/stream.h"
#include "relay/pkg/tcp/url.h"

namespace vidaro::rtsp {

class Conn;
using ConnPtr = std::shared_ptr<Conn>;
struct SourceOptions;

// A server connection over an accepted socket: state NONE, no mode, 4 KiB reads, Protocol
// "rtsp+tcp", RemoteAddr the peer's. Its writer runs from here on.
ConnPtr NewServer(tcp::StreamPtr stream);
// A client for an RTSP address (without "#" options); nothing is dialled yet.
ConnPtr NewClient(std::string address);

// One RTSP/1.0 connection over a byte stream, in one of three roles told apart by its mode: a
// client pulling a camera's stream (1, may send audio back), a server connection playing to a
// player (2) or receiving a published stream (3).
//
// Threads. Every network wait is a coroutine on the connection's own strand on the relay's I/O
// context; the awaitable operations below may be awaited from any coroutine (they run on the
// strand and resume the caller on its own executor). Everything the peer receives, messages
// and every track's media alike, leaves through ONE ordered writer per transport: messages are
// queued, and senders are drained by that writer, so a slow peer only fills (and drops from)
// its senders' bounded queues and never slows the producer.
//
// The core::Producer / core::Consumer calls are the stream registry's blocking calls. GetTrack
// and AddTrack of a client (mode 1) make network requests: call them from a thread outside the
// I/O pool (the registry's producer worker). A client's exchanges (each SETUP, with the
// reconnect before it while playing, and the PLAY of Start) take turns on the strand, so two
// requests for one track end in one SETUP and one receiver; a turn that waits suspends, no
// thread blocks and no lock is held for it. Start blocks while the read loop runs; StartAsync
// holds no thread. Everything a server connection needs (modes 2 and 3: GetTrack, AddTrack,
// Stop) never waits, and may be called from its own task.
class Conn : public core::Connection,
             public core::Producer,
             public core::Consumer,
             public core::Listener,
             public std::enable_shared_from_this<Conn> {
 public:
  static constexpr size_t kClientReadBuffer = 65536;
  static constexpr size_t kServerReadBuffer = 4096;

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- Settings: set before the connection runs.
  bool Backchannel = false;  // client: ask the camera for its audio back channel
  std::string Media;         // client: media-kind filter ("" = all)
  std::function<Status()> OnClose;  // called by Close (its result ignored)
  uint16_t PacketSize = 0;   // RTP size for sent H.264/H.265 (0: RTP passes unchanged)
  std::string SessionName;   // session name of the SDP this connection writes
  int Timeout = 0;           // seconds; read time-out of Handle (0 = the mode's default)
  // Client: a WebSocket endpoint that carries the connection ("" = dial directly). Hides the
  // record's closer of the same name; core::Connection::Transport is set by Dial/NewServer.
  std::string Transport;
  // The request address. Hides the record's text URL, which keeps the source address.
  tcp::Url URL;

  // ---- State. Read by the loops without locks.
  State state() const { return state_.load(std::memory_order_acquire); }
  void SetState(State s) { state_.store(s, std::memory_order_release); }
  uint8_t mode() const { return mode_.load(std::memory_order_acquire); }
  void SetMode(core::Mode m) { mode_.store(static_cast<uint8_t>(m), std::memory_order_release); }
  // Once the peer plays (client: PLAY answered; server: PLAY/RECORD answered): buffered media
  // are flushed from then on.
  bool play_ok() const { return play_ok_.load(std::memory_order_acquire); }
  void SetPlayOK();
  std::string session() const;
  void SetSession(std::string s);  // server: the SETUP answer's session ("" = none)
  int keepalive() const { return keepalive_; }

  // Credentials: server side, the Basic pair peers must present (Method 1 when the user is set).
  void SetAuth(std::string user, std::string pass);
  // Server check of a received request: (valid, empty); valid when no credentials are set.
  tcp::Auth::Validation Validate(const tcp::Request& req);

  // ---- Messages. Each write is completed (CSeq, authorization, Session, Content-Length),
  // fired as an event and queued for the writer in one piece; it resumes once written (5 s
  // deadline). Reads take the next message (5 s deadline), skipping interleaved frames.
  boost::asio::awaitable<Status> WriteRequest(tcp::Request req);
  boost::asio::awaitable<Result<tcp::Request>> ReadRequest();
  // res.request, when set, must stay alive until the write resumes.
  boost::asio::awaitable<Status> WriteResponse(tcp::Response res);
  boost::asio::awaitable<Result<tcp::Response>> ReadResponse();

  // The read loop: interleaved frames to the receivers, requests and responses as events
  // (OPTIONS answered), resynchronisation on stray input, keep-alive (client). Ends without
  // error once the state is NONE, else with the failure that ended it.
  boost::asio::awaitable<Status> Handle();
  // Start's steps on the strand; `done` gets the outcome.
  boost::asio::awaitable<void> StartLoop(std::function<void(Status)> done);

  // Runs a task on the connection's strand (the server's per-connection task); an escaped
  // exception is logged with `what`.
  void Spawn(std::function<boost::asio::awaitable<void>()> start, std::string what);

  // The largest interleaved frame a channel takes (65535 until told else); a longer one ends
  // the connection.
  void SetChannelLimit(uint8_t channel, uint16_t max_length);

  // ---- Tracks.
  // Server (ANNOUNCE): a receiver for a published media, its ID = the RTP channel.
  std::shared_ptr<core::Receiver> AddReceiver(const core::MediaPtr& media,
                                              const core::CodecPtr& codec, uint8_t channel);
  // Closes and forgets every track, leaving the connection open (a player's DESCRIBE that
  // replaces an earlier one).
  void DropTracks();
  // Media packets that could not be framed (too long for an interleaved frame).
  int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // core::Producer / core::Consumer.
  core::Medias GetMedias() override { return Connection::GetMedias(); }
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override;
  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override;
  // Producer side (modes 1 and 3): PLAY (client) and the read loop, again after a reconnect.
  // Blocks until the end: not from an I/O thread (refused there).
  Status Start() override;
  // Start on the I/O pool: no thread is held while the connection streams.
  void StartAsync(std::function<void(Status)> done) override;
  // Closes every track, sets NONE and closes the connection. Never waits.
  Status Stop() override;
  // TEARDOWN (client pulling, not awaited), OnClose, then the transport is closed once what
  // is queued has been written (bounded by the write deadline). Never waits.
  Status Close();
  // Closes the transport only (a server's TEARDOWN).
  Status CloseTransport();

  // ---- Client requests (mode 1). Each failure leaves the connection as it was.
  boost::asio::awaitable<Status> Dial();
  // The request and its answer; one repetition for an authorization step.
  boost::asio::awaitable<Result<tcp::Response>> Do(tcp::Request req);
  boost::asio::awaitable<Status> Describe();
  // SETUP of one of Medias; the channel the server chose.
  boost::asio::awaitable<Result<uint8_t>> SetupMedia(core::MediaPtr media);
  boost::asio::awaitable<Status> Play();      // written, the answer is left for Handle
  boost::asio::awaitable<Status> Teardown();  // written, the answer is left for Handle
  // From Dial to the SETUPs again; receivers and senders keep their records and channels.
  boost::asio::awaitable<Status> Reconnect();
  boost::asio::awaitable<Status> Options();
  boost::asio::awaitable<Status> Announce();
  boost::asio::awaitable<Status> Record();

  struct Impl;  // the strand, the transport's reader and writer

 private:
  friend ConnPtr NewServer(tcp::StreamPtr stream);
  friend ConnPtr NewClient(std::string address);
  friend Result<std::shared_ptr<core::Producer>> OpenSource(const std::string& source,
                                                            const SourceOptions& options);
  Conn();

  std::shared_ptr<Impl> impl_;
  std::atomic<State> state_{State::kNone};
  std::atomic<uint8_t> mode_{0};
  std::atomic<bool> play_ok_{false};
  std::atomic<int64_t> dropped_{0};
  std::string uri_;     // client: the source address without "#" options
  int keepalive_ = 0;   // client: the session time-out the server announced, seconds
  std::mutex auth_mu_;  // auth_ is read by the writer path and set by the caller
  std::unique_ptr<tcp::Auth> auth_;
  std::atomic<bool> stopped_{false};  // set by Stop: nothing dials again
};

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_CONN_H_
