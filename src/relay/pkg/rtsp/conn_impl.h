// Private to the connection: its strand, the transport's reader and its one writer. The
// writer's side is in conn_writer.cpp, the protocol's (read loop, turns) in conn.cpp, the
// tracks' in conn_tracks.cpp.
#ifndef VIDARO_PKG_RTSP_CONN_IMPL_H_
#define VIDARO_PKG_RTSP_CONN_IMPL_H_

#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/core/lock_check.h"
#include "relay/core/net.h"
#include "relay/pkg/rtsp/conn.h"
#include "relay/pkg/rtsp/messages.h"
#include "relay/pkg/rtsp/packet_writer.h"
#include "relay/pkg/rtsp/reader.h"

namespace vidaro::rtsp {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The deadline of every message read and write and of every write round.
inline constexpr auto kIoTimeout = std::chrono::seconds(5);

inline Error NotConnected() { return Error("rtsp: not connected", ErrorKind::kClosed); }

class SocketStream;
struct TrackOut;

// One transport: what is read from it, and the queue of its one writer. A reconnect makes a
// new link; the old one writes what it holds (a TEARDOWN) and closes.
struct Link : std::enable_shared_from_this<Link> {
  Link(Strand strand, tcp::StreamPtr s, size_t read_buffer);

  // A queued message whose writer waits for the write (on the strand).
  struct Done {
    explicit Done(Strand strand) : timer(strand) {}
    boost::asio::steady_timer timer;
    Status status;
    bool finished = false;
  };
  struct Out {
    std::string bytes;
    std::shared_ptr<Done> done;  // may be null: nobody waits
  };

  // One round of the writer: the queued messages, then the frames the senders handed on.
  // Kept until written, since a gathered write points into them.
  struct Round {
    std::vector<Out> msgs;
    FramedList frames;
    std::vector<uint8_t> copy;  // the round in one buffer, for streams that cannot gather
    std::vector<iovec> pieces;  // or its pieces, written from `at` on
    size_t at = 0;
    size_t media_bytes = 0;
    tcp::Clock::time_point deadline;
    bool open = false;  // built and not yet written
  };

  // Any thread. False (and nothing queued) once the link has ended.
  bool Enqueue(Out out);
  // Wakes the writer (or writes at once what is due, see Conn::Impl::WriteNow); any thread,
  // never blocks.
  void Notify();
  // Writes what is queued, then closes the transport.
  void CloseAfterQueue();
  // Closes the transport now.
  void Abort();

  const Strand strand;
  const tcp::StreamPtr stream;
  SocketStream* const gather;  // the stream, when it takes gathered writes
  std::weak_ptr<Conn> owner;
  InterleavedReader reader;
  std::vector<uint8_t> rbuf;

  std::mutex mu;  // the queue and the flags
  std::vector<Out> queue;
  bool closing = false;
  bool ended = false;
  Status end_status;

  boost::asio::steady_timer wake;  // the writer sleeps on it (strand)
  std::atomic<bool> signalled{false};

  // Wakes the writer, or writes at once what is due while it sleeps; any thread.
  static void WakeUp(const std::shared_ptr<Link>& link);

  // The writer's: held by its rounds (never across a wait) and by WakeUp's writing.
  std::mutex write_mu;
  Round round;
  bool idle = false;  // asleep on `wake` with nothing open
  std::vector<std::shared_ptr<TrackOut>> tracks;
  std::vector<core::PacketPtr> taken;
};

// What one sender's packets go through on their way to the writer's bytes.
struct TrackOut {
  std::shared_ptr<core::Sender> sender;
  std::shared_ptr<InterleavedWriter> writer;
};

// Puts a video sender's wake-up off to the end of the frame being offered: woken at its first
// packet, the writer would take it only to hold it back until the last one. At most kMaxHeld
// packets wait, for streams that mark no frame ends.
struct WakeGate {
  static constexpr int kMaxHeld = 64;
  std::atomic<bool> due{false};  // the sender asked for a wake-up that has not gone out
  std::atomic<int> held{0};      // packets offered since
};

struct Conn::Impl {
  // The strand runs on `ioc`, or on the next I/O context when null.
  Impl(size_t read_buffer, boost::asio::io_context* ioc = nullptr);

  // The current transport, or none.
  std::shared_ptr<Link> CurrentLink();
  // Makes the link of a new transport and starts its writer; the old one is closed.
  void Attach(const ConnPtr& conn, tcp::StreamPtr stream);

  static boost::asio::awaitable<void> Writer(std::shared_ptr<Link> link);
  // The writer's round (strand): the queued messages (with_messages) and, unless closing,
  // what the senders hold, into link.round; closing is set once the connection is gone.
  // took: some sender had packets.
  static void Collect(Link& link, bool with_messages, bool& closing, bool& took);
  // Ends the written round: the waiting writers learn `s`; false when it failed (the link
  // has ended).
  static bool Finish(Link& link, const Status& s);
  // Under link.write_mu, while the writer sleeps: what the senders hold goes out at once when
  // the socket takes all of it, and the writer sleeps on. False when it must wake (messages,
  // closing, a write left open).
  static bool WriteNow(Link& link);
  // The next request, response, frame or stray-input mark; the deadline bounds each read.
  static boost::asio::awaitable<Result<Item>> NextItem(std::shared_ptr<Link> link,
                                                       tcp::Clock::time_point deadline);
  // "400 Bad Request" with the request's CSeq, for a request whose address does not parse.
  static boost::asio::awaitable<Status> AnswerBadRequest(ConnPtr c, const BadRequest& bad);
  // Queues bytes on the current link and waits until they are written.
  static boost::asio::awaitable<Status> WriteBytes(std::shared_ptr<Link> link, std::string bytes);
  // The sender's handler chain in front of its interleaved writer.
  core::HandlerFunc PacketWriter(const std::shared_ptr<Impl>& self, const core::Codec& source,
                                 uint8_t channel, uint8_t payload_type, uint16_t packet_size,
                                 std::shared_ptr<InterleavedWriter>& writer);

  // Runs on the strand: directly when already there.
  template <class T>
  boost::asio::awaitable<T> OnStrand(boost::asio::awaitable<T> aw);

  // A client's exchanges one after another: each answer is read as the next message, so two
  // may never overlap. A waiting turn suspends; no thread blocks. Strand only; TakeTurn is
  // answered by one Turn that gives it back.
  struct TurnWaiter {
    explicit TurnWaiter(const Strand& s) : timer(s) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  static boost::asio::awaitable<void> TakeTurn(std::shared_ptr<Impl> impl);
  struct Turn {
    explicit Turn(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();
    std::shared_ptr<Impl> impl;
  };
  // In a turn: SETUP of the media (after a reconnect while playing, since a playing session
  // cannot gain tracks), then `attach` with the channel the server chose, still in the turn.
  // `existing` is asked first and ends the turn when it finds the track already set up.
  static boost::asio::awaitable<Status> SetupInTurn(ConnPtr c, core::MediaPtr media,
                                                    std::function<bool()> existing,
                                                    std::function<void(uint8_t)> attach);
  // The read loop over `link` (none: the current one).
  static boost::asio::awaitable<Status> Handle(ConnPtr c, std::shared_ptr<Link> link);

  Strand strand;
  const size_t read_buffer;

  std::mutex mu;  // link and tracks
  std::shared_ptr<Link> link;
  std::vector<std::shared_ptr<TrackOut>> tracks;

  std::mutex msg_mu;  // sequence and session
  MessageState msg;

  std::atomic<uint64_t> receivers_gen{0};  // raised when a receiver is added

  bool turn_busy = false;  // strand only
  std::deque<std::shared_ptr<TurnWaiter>> turn_queue;

  // The writer's round (strand only): where flushed media go, and whether the peer plays.
  FramedList* batch = nullptr;
  bool round_play_ok = false;
  // Set when the player starts to play: what the writers held back for the answer leaves in
  // the next round instead of waiting for another frame end.
  std::atomic<bool> release_held{false};
};

// Runs a coroutine on the connection's strand from a thread outside the I/O pool and waits.
// Results have no empty state, which co_spawn's completion wants.
template <class T>
boost::asio::awaitable<std::optional<T>> Optional(boost::asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

template <class T>
T RunBlocking(const Strand& strand, boost::asio::awaitable<T> aw) {
  core::NoteBlockingWait("an RTSP exchange");
  if (core::OnIoThread()) return Error("rtsp: blocking call on an I/O thread");
  try {
    return *boost::asio::co_spawn(strand, Optional(std::move(aw)), boost::asio::use_future).get();
  } catch (const std::exception& e) {
    return Error(std::string("rtsp: ") + e.what());
  }
}

template <class T>
boost::asio::awaitable<T> Conn::Impl::OnStrand(boost::asio::awaitable<T> aw) {
  if (strand.running_in_this_thread()) co_return co_await std::move(aw);
  co_return *co_await boost::asio::co_spawn(strand, Optional(std::move(aw)),
                                            boost::asio::use_awaitable);
}

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_CONN_IMPL_H_
