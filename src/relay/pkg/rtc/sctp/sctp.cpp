// The SCTP association on usrsctp: packets in and out, timers, streams and data channels.
#include "relay/pkg/rtc/sctp/sctp.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "relay/pkg/rtc/sctp/dcep.h"

namespace vidaro::rtc {
namespace {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;

// Runs SCTP associations over a path supplied by the caller. usrsctp hands outgoing packets to
// ConnOutput, which queues them in an Outbox, and Pump passes them to the send callback. Incoming
// packets enter through Feed; Pump then reads chunks that ReadOne joins into messages for
// OnMessage or OnControl, while notifications drive connection, failure and stream resets. Create
// prepares the socket and Start connects it; channels opened before the connection is up send
// their OPEN afterwards. usrsctp has no threads of its own here, so HandleTimers must be called
// regularly, once for the whole process.
constexpr uint16_t kStreams = 1024;
constexpr size_t kMaxQueuedPackets = 4096;
// SCTP packets sized so that with the DTLS record around them (37 bytes with AES-GCM) a
// datagram stays within 1200 bytes, which every path WebRTC runs on carries.
constexpr uint32_t kPathMtu = 1150;

// Packets usrsctp wrote for one association, waiting for its strand. The address usrsctp
// knows an association by is this id, never a pointer, so a late packet for a closed one
// finds nothing.
struct Outbox {
  std::mutex mu;
  std::deque<std::vector<uint8_t>> packets;
  // Set when HandleTimers has signalled on_pending and cleared by Pump, so a slow owner is not
  // signalled again for the same backlog.
  bool notified = false;
  std::function<void()> on_pending;
};

std::mutex registry_mu;
std::map<uintptr_t, std::shared_ptr<Outbox>> registry;
// Starts at 1 so that no association is registered under a null address.
std::atomic<uintptr_t> next_id{1};

// Returns a shared reference, so the outbox outlives a concurrent erase from the registry and can
// be used after registry_mu is released.
std::shared_ptr<Outbox> FindOutbox(uintptr_t id) {
  std::lock_guard lock(registry_mu);
  auto it = registry.find(id);
  return it == registry.end() ? nullptr : it->second;
}

// Called by usrsctp, possibly from inside a call made by this code, so it just queues a copy and
// leaves sending to Pump. It reports success even when the association is gone or the queue is
// full; to SCTP such a packet looks lost on the network.
int ConnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto box = FindOutbox(reinterpret_cast<uintptr_t>(addr));
  if (!box) return 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  std::lock_guard lock(box->mu);
  if (box->packets.size() < kMaxQueuedPackets) box->packets.emplace_back(p, p + length);
  return 0;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without threads, usrsctp advances its timers only through usrsctp_handle_timers. The zero
    // port turns UDP encapsulation off.
    usrsctp_init_nothreads(0, ConnOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // No INIT over UDP encapsulation or the host's addresses: AF_CONN only.
    usrsctp_sysctl_set_sctp_blackhole(2);
  });
}

// usrsctp keeps one clock for all associations, so the time of the last tick is global and guarded
// by its own mutex.
std::mutex timer_mu;
std::optional<SteadyTime> timer_last;

}  // namespace

struct SctpAssociation::Impl {
  Config config;
  Callbacks cb;
  uintptr_t id = 0;
  std::shared_ptr<Outbox> outbox;
  struct socket* sock = nullptr;
  bool connected = false;
  bool failed = false;
  struct Channel {
    DataChannelInfo info;
    dcep::Open open;
    bool acked = false;      // the peer knows it (our OPEN was acknowledged, or it opened it)
    bool announced = false;  // our OPEN has been sent
    // Our side has been reset but the peer's has not. The entry stays in the map until then, which
    // keeps the stream id from being reused while sends on it are refused.
    bool closing = false;
  };
  std::map<uint16_t, Channel> channels;
  std::map<uint16_t, std::vector<uint8_t>> partial;  // messages still missing their end
  std::map<uint16_t, bool> oversized;                // streams dropping a message to its end
  std::vector<uint8_t> buf = std::vector<uint8_t>(64 * 1024);
  // Shared with running Pump calls, which keep a copy so they can tell after a callback whether
  // this object was destroyed.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl() {
    *alive = false;
    // The socket is closed while its address and outbox are still registered, because closing may
    // itself produce a packet. Nothing pumps the outbox afterwards, so that packet is sent only if
    // Close() was called earlier.
    if (sock != nullptr) usrsctp_close(sock);
    usrsctp_deregister_address(reinterpret_cast<void*>(id));
    std::lock_guard lock(registry_mu);
    registry.erase(id);
  }

  void Fail(const std::string& text) {
    // Reports the first failure and ignores later ones, so on_failed runs at most once.
    if (failed) return;
    failed = true;
    connected = false;
    if (cb.on_failed) cb.on_failed(Error(text));
  }

  Status SendRaw(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, bool unordered,
                 const dcep::Open* reliability) {
    struct sctp_sendv_spa spa {};
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = unordered ? SCTP_UNORDERED : 0;
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    // Control messages pass null and are therefore sent fully reliably. For channel data, a
    // limited channel type attaches its retransmission count or lifetime to each message; a
    // reliable one attaches nothing.
    if (reliability != nullptr) {
      const uint8_t base = reliability->channel_type & ~dcep::kUnorderedBit;
      if (base == dcep::kPartialRetransmit || base == dcep::kPartialTimed) {
        spa.sendv_prinfo.pr_policy =
            base == dcep::kPartialRetransmit ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = reliability->reliability;
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      }
    }
    const ssize_t n = usrsctp_sendv(sock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                                    SCTP_SENDV_SPA, 0);
    if (n < 0) {
      // The socket is non-blocking, so a full send buffer appears as EWOULDBLOCK. It gets a text
      // of its own because the caller can try again later.
      return Error(errno == EWOULDBLOCK ? "sctp: send buffer full"
                                        : std::string("sctp: send failed: ") + strerror(errno));
    }
    return {};
  }

  Status Announce(uint16_t stream, Channel& ch) {
    auto msg = dcep::MarshalOpen(ch.open);
    if (!msg.ok()) return msg.error();
    if (auto s = SendRaw(stream, dcep::kPpidControl, *msg, false, nullptr); !s.ok()) return s;
    // Set only after usrsctp accepted the OPEN; OnMessage relies on it before treating incoming
    // data as an acknowledgement.
    ch.announced = true;
    return {};
  }

  void OnControl(uint16_t stream, std::span<const uint8_t> m) {
    if (m.empty()) return;
    if (m[0] == dcep::kAck) {
      auto it = channels.find(stream);
      // A repeated ACK, or one for an unknown stream, is ignored, so on_channel_open is not raised
      // twice for a channel.
      if (it == channels.end() || it->second.acked) return;
      it->second.acked = true;
      if (cb.on_channel_open) cb.on_channel_open(stream);
      return;
    }
    auto open = dcep::ParseOpen(m);
    if (!open.ok()) return;
    // The peer opens on ids of its own parity only; anything else collides with ours.
    const bool ours = (stream % 2 == 0) == config.dtls_client;
    // With dtls_client true our ids are even, matching OpenChannel, so the peer may open 1 or 3
    // but not 2. An id still in the map is refused, even if that channel is closing.
    if (ours || stream >= kStreams || channels.count(stream) != 0) return;
    Channel ch;
    ch.open = *open;
    ch.info = {stream, open->label, open->protocol,
               (open->channel_type & dcep::kUnorderedBit) == 0};
    // The peer opened this channel, so it needs no OPEN from us and may use unordered delivery at
    // once.
    ch.acked = ch.announced = true;
    const uint8_t ack = dcep::kAck;
    // The ACK goes out before the channel is stored and announced; if it cannot be queued, no
    // channel is created and the application hears nothing.
    if (!SendRaw(stream, dcep::kPpidControl, {&ack, 1}, false, nullptr).ok()) return;
    // Copied first because ch is moved into the map on the next line, and the callback may change
    // the map.
    auto info = ch.info;
    channels.emplace(stream, std::move(ch));
    if (cb.on_channel) cb.on_channel(info);
  }

  void OnMessage(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data) {
    if (ppid == dcep::kPpidControl) return OnControl(stream, data);
    auto it = channels.find(stream);
    if (it == channels.end()) return;
    // Data on the stream also tells us the peer knows the channel (RFC 8832 6).
    if (!it->second.acked && it->second.announced) {
      it->second.acked = true;
      if (cb.on_channel_open) cb.on_channel_open(stream);
    }
    switch (ppid) {
      case dcep::kPpidString:
      case dcep::kPpidBinary:
        if (cb.on_message) cb.on_message(stream, data, ppid == dcep::kPpidBinary);
        break;
      case dcep::kPpidStringEmpty:
      case dcep::kPpidBinaryEmpty:
        // The filler byte is discarded and the application sees an empty message. Other payload
        // ids fall through to the default and are dropped.
        if (cb.on_message) cb.on_message(stream, {}, ppid == dcep::kPpidBinaryEmpty);
        break;
      default:
        break;
    }
  }

  void ResetOutgoing(uint16_t stream) {
    // The usrsctp struct ends in a variable-length list of stream ids, so the buffer is sized for
    // the struct plus one id.
    std::vector<uint8_t> raw(sizeof(struct sctp_reset_streams) + sizeof(uint16_t));
    auto* srs = reinterpret_cast<struct sctp_reset_streams*>(raw.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    srs->srs_stream_list[0] = stream;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                       static_cast<socklen_t>(raw.size()));
  }

  void OnNotification(std::span<const uint8_t> n) {
    if (n.size() < 8) return;  // the notification header
    union sctp_notification note;
    // Copying into a zeroed union gives aligned access to the fields, and the copy is capped at
    // the union's size for long events.
    std::memset(&note, 0, sizeof note);
    std::memcpy(&note, n.data(), std::min(n.size(), sizeof note));
    switch (note.sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        if (n.size() < sizeof(struct sctp_assoc_change)) return;
        if (note.sn_assoc_change.sac_state == SCTP_COMM_UP && !connected && !failed) {
          // Set before the callback, so a channel opened inside it is announced at once by
          // OpenChannel. The loop below then handles those that were opened earlier and are still
          // unannounced.
          connected = true;
          if (cb.on_connected) cb.on_connected();
          for (auto& [stream, ch] : channels) {
            if (!ch.announced) (void)Announce(stream, ch);
          }
        } else if (note.sn_assoc_change.sac_state == SCTP_COMM_LOST ||
                   note.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                   note.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
          Fail("sctp: association lost");
        }
        break;
      case SCTP_STREAM_RESET_EVENT: {
        const size_t head = offsetof(struct sctp_stream_reset_event, strreset_stream_list);
        if (n.size() < head) return;
        const uint16_t flags = note.sn_strreset_event.strreset_flags;
        if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
        // The stream ids fill the rest of the event after its fixed part, two bytes each: 4 extra
        // bytes name 2 streams. They are read from the raw bytes, as the union copy may be cut
        // short.
        const size_t count = (n.size() - head) / sizeof(uint16_t);
        for (size_t i = 0; i < count; ++i) {
          uint16_t stream;
          std::memcpy(&stream, n.data() + head + i * sizeof(uint16_t), sizeof stream);
          auto it = channels.find(stream);
          if (it == channels.end()) continue;
          // Completion of our own outgoing reset is not enough to remove a channel; the entry goes
          // when the peer resets its side.
          if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
            // The peer closed its side: close ours, and the channel is gone.
            if (!it->second.closing) ResetOutgoing(stream);
            channels.erase(it);
            partial.erase(stream);
            if (cb.on_channel_closed) cb.on_channel_closed(stream);
          }
        }
        break;
      }
      default:
        break;
    }
  }

  // Reads everything usrsctp holds for us; messages are whole when delivered.
  bool ReadOne() {
    // One call takes one chunk, which may be a notification or just part of a message. The result
    // tells Pump whether to call again.
    struct sockaddr_conn from {};
    socklen_t fromlen = sizeof from;
    struct sctp_rcvinfo info {};
    socklen_t infolen = sizeof info;
    unsigned int infotype = 0;
    int flags = 0;
    const ssize_t n =
        usrsctp_recvv(sock, buf.data(), buf.size(), reinterpret_cast<struct sockaddr*>(&from),
                      &fromlen, &info, &infolen, &infotype, &flags);
    // Nothing left to read, end of stream and errors all end the turn here; a lost association is
    // reported by its notification instead.
    if (n <= 0) return false;
    std::span<const uint8_t> chunk(buf.data(), static_cast<size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      // Notifications fit one read of this size.
      if (flags & MSG_EOR) OnNotification(chunk);
      return true;
    }
    // Without the receive info the stream and payload id are unknown, so the chunk is skipped.
    if (infotype != SCTP_RECVV_RCVINFO) return true;
    const uint16_t stream = info.rcv_sid;
    const uint32_t ppid = ntohl(info.rcv_ppid);
    auto& acc = partial[stream];
    bool& drop = oversized[stream];
    if (!drop) {
      // The limit is checked before appending, so the buffer never grows past max_message. With a
      // limit of 100, chunks of 60 and 50 discard the message, and the flag swallows the rest of
      // it up to its end marker.
      if (acc.size() + chunk.size() > config.max_message) {
        drop = true;
        acc.clear();
      } else {
        acc.insert(acc.end(), chunk.begin(), chunk.end());
      }
    }
    if (flags & MSG_EOR) {
      auto msg = std::move(acc);
      // acc and drop refer to map entries that are erased next, so their values are taken out
      // first. Erasing before delivery also means the stream starts clean if a callback leads to
      // another read.
      const bool dropped = drop;
      partial.erase(stream);
      oversized.erase(stream);
      if (!dropped) OnMessage(stream, ppid, msg);
    }
    return true;
  }

  void Pump() {
    // A local copy keeps the flag valid even if a callback destroys the association; after that no
    // member may be touched.
    auto live = alive;
    for (;;) {
      bool progressed = false;
      std::deque<std::vector<uint8_t>> out;
      {
        // The queue is swapped out and the lock released before sending, because the callback may
        // re-enter usrsctp and ConnOutput takes this same mutex. Clearing notified in the same
        // step lets HandleTimers signal packets that arrive later.
        std::lock_guard lock(outbox->mu);
        out.swap(outbox->packets);
        outbox->notified = false;
      }
      for (auto& p : out) {
        if (cb.send) cb.send(p);
        if (!*live) return;
        progressed = true;
      }
      // Reading can make usrsctp produce new packets, and callbacks can send more, so the loop
      // runs until a round neither sends nor reads anything.
      if (sock != nullptr && ReadOne()) progressed = true;
      if (!*live) return;
      if (!progressed) return;
    }
  }
};

Result<std::unique_ptr<SctpAssociation>> SctpAssociation::Create(Config config,
                                                                 Callbacks callbacks) {
  InitOnce();
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->cb = std::move(callbacks);
  impl->id = next_id.fetch_add(1);
  impl->outbox = std::make_shared<Outbox>();
  impl->outbox->on_pending = impl->cb.on_pending;
  {
    // The outbox must be findable before the socket exists, or packets written for this id would
    // be dropped by ConnOutput.
    std::lock_guard lock(registry_mu);
    registry.emplace(impl->id, impl->outbox);
  }
  void* addr = reinterpret_cast<void*>(impl->id);
  usrsctp_register_address(addr);
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (s == nullptr) return Error(std::string("sctp: socket: ") + strerror(errno));
  // From here Impl's destructor closes the socket and removes the registrations, which covers the
  // early error returns below.
  impl->sock = s;
  if (usrsctp_set_non_blocking(s, 1) != 0) return Error("sctp: non-blocking mode failed");
  struct linger lg {
    1, 0
  };  // closing aborts: nothing is left to linger over
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int on = 1;
  // ReadOne depends on this option for the stream and payload id of each message.
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  struct sctp_assoc_value av {};
  av.assoc_id = SCTP_ALL_ASSOC;
  // Closing a data channel is a stream reset, so this must be enabled for ResetOutgoing to work.
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  // These are the two events OnNotification handles; without them neither connection state nor
  // channel closing would be seen.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  // Both socket buffers hold four messages of the largest size: a max_message of 65536 gives
  // 262144 bytes each.
  int sndbuf = static_cast<int>(4 * config.max_message);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(config.local_port);
  local.sconn_addr = addr;
  if (usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    return Error(std::string("sctp: bind: ") + strerror(errno));
  }
  return std::unique_ptr<SctpAssociation>(new SctpAssociation(std::move(impl)));
}

SctpAssociation::SctpAssociation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SctpAssociation::~SctpAssociation() = default;

Status SctpAssociation::Start() {
  Impl& m = *impl_;
  if (m.sock == nullptr) return Error("sctp: closed");
  struct sockaddr_conn remote {};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(m.config.remote_port);
  // Local and remote use the same id as their address. It is what ConnOutput receives and what
  // Feed passes in, so both directions find this association.
  remote.sconn_addr = reinterpret_cast<void*>(m.id);
  // On a non-blocking socket EINPROGRESS is the normal result; the connection is reported later
  // through SCTP_COMM_UP.
  if (usrsctp_connect(m.sock, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return Error(std::string("sctp: connect: ") + strerror(errno));
  }
  // The path is a DTLS record inside a UDP datagram: keep SCTP packets well below the MTU.
  struct sctp_paddrparams pp {};
  std::memcpy(&pp.spp_address, &remote, sizeof remote);
  // Path MTU discovery is turned off so that the fixed size set below stays in force.
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kPathMtu;
  usrsctp_setsockopt(m.sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
  // Sends the INIT that connect has just queued.
  m.Pump();
  return {};
}

void SctpAssociation::Feed(std::span<const uint8_t> packet) {
  Impl& m = *impl_;
  // The common header and one chunk header at least.
  if (packet.size() < 16 || m.failed || m.sock == nullptr) return;
  // usrsctp handles the packet within this call, so its replies and any received data are ready
  // for the Pump that follows.
  usrsctp_conninput(reinterpret_cast<void*>(m.id), packet.data(), packet.size(), 0);
  m.Pump();
}

Result<uint16_t> SctpAssociation::OpenChannel(const std::string& label,
                                              const ChannelOptions& options) {
  Impl& m = *impl_;
  if (m.failed) return Error("sctp: association failed");
  if (options.max_retransmits && options.max_packet_life_ms) {
    return Error("sctp: a channel is limited by retransmissions or by time, not both");
  }
  if (label.size() > 0xFFFF || options.protocol.size() > 0xFFFF) {
    return Error("sctp: label or protocol too long");
  }
  // The DTLS client uses even ids and the server odd ones, so both ends can open channels at the
  // same time without colliding. The lowest free id wins: with 0 and 2 taken, a client gets 4.
  uint16_t stream = m.config.dtls_client ? 0 : 1;
  while (stream < kStreams && m.channels.count(stream) != 0) stream += 2;
  if (stream >= kStreams) return Error("sctp: no stream left for a channel");
  Impl::Channel ch;
  ch.open.label = label;
  ch.open.protocol = options.protocol;
  ch.open.priority = options.priority;
  uint8_t type = dcep::kReliable;
  if (options.max_retransmits) {
    type = dcep::kPartialRetransmit;
    ch.open.reliability = *options.max_retransmits;
  } else if (options.max_packet_life_ms) {
    type = dcep::kPartialTimed;
    ch.open.reliability = *options.max_packet_life_ms;
  }
  if (!options.ordered) type |= dcep::kUnorderedBit;
  ch.open.channel_type = type;
  ch.info = {stream, label, options.protocol, options.ordered};
  auto& placed = m.channels.emplace(stream, std::move(ch)).first->second;
  // Before the connection is up the channel is just recorded, and OnNotification sends its OPEN
  // later.
  if (m.connected) {
    if (auto s = m.Announce(stream, placed); !s.ok()) {
      // Removes the entry again so that a failed OPEN does not hold the stream id.
      m.channels.erase(stream);
      return s.error();
    }
    m.Pump();
  }
  return stream;
}

Status SctpAssociation::SendMessage(uint16_t stream, std::span<const uint8_t> data, bool binary) {
  Impl& m = *impl_;
  if (!m.connected) return Error("sctp: not connected");
  auto it = m.channels.find(stream);
  if (it == m.channels.end() || it->second.closing) return Error("sctp: no such channel");
  if (data.size() > m.config.max_message) return Error("sctp: message too long");
  const auto& ch = it->second;
  // Until the peer has acknowledged, messages keep to the order of the OPEN (RFC 8832 6).
  const bool unordered = !ch.info.ordered && ch.acked;
  Status s;
  // SCTP has no empty messages, so one zero byte is sent under an id that marks it as empty;
  // OnMessage undoes this on the other side.
  if (data.empty()) {
    const uint8_t zero = 0;
    s = m.SendRaw(stream, binary ? dcep::kPpidBinaryEmpty : dcep::kPpidStringEmpty, {&zero, 1},
                  unordered, &ch.open);
  } else {
    s = m.SendRaw(stream, binary ? dcep::kPpidBinary : dcep::kPpidString, data, unordered,
                  &ch.open);
  }
  // Moves queued packets out even when the send failed, for example because the buffer was full.
  // The status is held in a local, as callbacks run here.
  m.Pump();
  return s;
}

void SctpAssociation::CloseChannel(uint16_t stream) {
  Impl& m = *impl_;
  auto it = m.channels.find(stream);
  if (it == m.channels.end() || it->second.closing) return;
  it->second.closing = true;
  // When connected, the entry remains until the peer's reset arrives and on_channel_closed is
  // raised. Otherwise the stream was not reset on the wire, so the entry is dropped at once
  // without a callback.
  if (m.connected) {
    m.ResetOutgoing(stream);
  } else {
    m.channels.erase(it);
  }
  m.Pump();
}

void SctpAssociation::Close() {
  Impl& m = *impl_;
  if (m.sock == nullptr) return;
  usrsctp_close(m.sock);  // lingering off: an ABORT, so the peer learns at once
  // With sock null the Pump below skips reading but still drains the outbox, which is how the
  // ABORT reaches the peer. failed is set directly rather than through Fail, so a deliberate close
  // does not raise on_failed.
  m.sock = nullptr;
  m.connected = false;
  m.failed = true;
  m.channels.clear();
  m.Pump();
}

void SctpAssociation::Flush() { impl_->Pump(); }
bool SctpAssociation::connected() const { return impl_->connected; }

void SctpAssociation::HandleTimers(SteadyTime now) {
  InitOnce();  // a timer may run before any association is made
  uint32_t elapsed;
  {
    std::lock_guard lock(timer_mu);
    // The first call just sets the starting point: its elapsed time is zero and it returns below.
    if (!timer_last) timer_last = now;
    // The clock advances by the whole milliseconds reported, not to now, so fractions carry over.
    // After 2.7 ms, 2 are passed on and 0.7 counts towards the next call.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *timer_last);
    if (ms.count() <= 0) return;
    elapsed = static_cast<uint32_t>(ms.count());
    *timer_last += ms;
  }
  // Runs after timer_mu is released; expired timers may write packets through ConnOutput, which
  // takes the registry and outbox locks itself.
  usrsctp_handle_timers(elapsed);
  // Tell the owners of associations that now have packets waiting, outside every lock.
  std::vector<std::shared_ptr<Outbox>> due;
  {
    std::lock_guard lock(registry_mu);
    for (auto& [id, box] : registry) {
      std::lock_guard box_lock(box->mu);
      if (!box->packets.empty() && !box->notified && box->on_pending) {
        box->notified = true;
        due.push_back(box);
      }
    }
  }
  // The shared pointers in due keep each outbox and its callback alive even if the association is
  // destroyed meanwhile.
  for (auto& box : due) box->on_pending();
}

}  // namespace vidaro::rtc
