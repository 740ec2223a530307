// The connection core over real loopback sockets, against a scripted peer.
#include "relay/pkg/rtsp/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <any>
#include <future>
#include <mutex>
#include <thread>

#include "peer.h"
#include "relay/core/net.h"
#include "relay/core/node.h"
#include "relay/core/socket.h"
#include "relay/pkg/rtsp/socket_stream.h"
#include "relay/pkg/tcp/auth.h"
#include "relay/pkg/tcp/stream_asio.h"

namespace vidaro::rtsp {
namespace {

namespace asio = boost::asio;
using testing::Fd;
using testing::Interleaved;
using testing::Rtp;
using namespace std::chrono_literals;

// release() hands the descriptor to the asio socket, which alone closes it from then on.
core::Tcp::socket Socket(Fd fd) {
  core::Tcp::socket s(core::IoContext());
  s.assign(core::Tcp::v4(), fd.release());
  return s;
}

tcp::StreamPtr Wrap(Fd fd) { return tcp::WrapTcp(Socket(std::move(fd))); }
// The server's accepted sockets, which take gathered writes.
tcp::StreamPtr WrapGather(Fd fd) { return std::make_shared<SocketStream>(Socket(std::move(fd))); }

// On an exception co_spawn still has to make a result value to pass along. Wrapped like this it
// can be an empty optional, so T needs no default constructor.
template <class T>
asio::awaitable<std::optional<T>> Optional(asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

// Blocks the calling thread while the coroutine runs on the shared context, so it must not be
// called from a thread that runs that context. An exception in the coroutine is thrown again by
// get().
template <class T>
T Await(asio::awaitable<T> aw, std::chrono::seconds limit = 10s) {
  auto f = asio::co_spawn(core::IoContext(), Optional(std::move(aw)), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no result in time";
    std::abort();  // the coroutine still refers to the test's objects
  }
  return *f.get();
}

// What a connection fired.
struct Events {
  // Guards the three lists, since events are fired from the thread that runs the connection while
  // the test reads them from its own.
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<RTCP> rtcp;
  std::vector<std::string> methods;  // requests read or written
  // The callback keeps a pointer to this object, so no event may fire once it is gone. An event
  // holds one type, so at most one of the casts succeeds.
  void Attach(Conn& c) {
    c.Listen([this](const std::any& v) {
      std::lock_guard lock(mu);
      if (auto* s = std::any_cast<std::string>(&v)) texts.push_back(*s);
      if (auto* r = std::any_cast<RTCP>(&v)) rtcp.push_back(*r);
      if (auto* q = std::any_cast<tcp::Request>(&v)) methods.push_back(q->Method);
    });
  }
};

// The kind is video whatever codec is passed in; the PCMA track of the player test uses it too.
core::MediaPtr VideoMedia(const core::CodecPtr& codec) {
  auto m = std::make_shared<core::Media>();
  m->Kind = core::kKindVideo;
  m->Direction = core::kDirectionRecvonly;
  m->Codecs = {codec};
  return m;
}

core::CodecPtr Codec(std::string name, uint8_t pt, uint32_t clock) {
  auto c = std::make_shared<core::Codec>();
  c->Name = std::move(name);
  c->PayloadType = pt;
  c->ClockRate = clock;
  return c;
}

// A 16-byte receiver report.
std::string Rtcp16() {
  std::string s(16, '\0');
  s[0] = static_cast<char>(0x80);
  s[1] = static_cast<char>(201);
  // RTCP gives its length in 32-bit words less one: (3 + 1) * 4 = 16 bytes.
  s[3] = 3;
  return s;
}

TEST(ConnHandle, ResynchronisesReadsFramesAndAnswersOptions) {
  auto [mine, peer] = testing::Pair();
  ConnPtr c = NewServer(Wrap(std::move(mine)));
  Events ev;
  ev.Attach(*c);
  auto codec = Codec("H264", 96, 90000);
  auto receiver = c->AddReceiver(VideoMedia(codec), codec, 0);
  c->SetMode(core::Mode::kPassiveProducer);
  // Mode and state are set by hand, so that Handle can go straight to its read loop with no SETUP
  // exchange before it.
  c->SetState(State::kSetup);
  c->SetSession("12345678");

  auto handled = asio::co_spawn(core::IoContext(), c->Handle(), asio::use_future);
  // Three stray bytes stand before a good frame. The reader skips to the '$' and reports the wrong
  // input once; the frame on channel 5 then arrives as an RTCP event.
  peer.Send("xyz" + Interleaved(5, Rtcp16()));
  peer.Send(Interleaved(1, "abc"));  // too short for RTCP: skipped
  peer.Send(Interleaved(0, Rtp(true, 96, 1, "frame")));
  peer.Send(Interleaved(2, Rtp(true, 96, 2, "nobody")));  // no receiver on channel 2
  // An address that does not parse gets 400 with its CSeq; the loop goes on.
  peer.Send("GET_PARAMETER rtsp://127.0.0.1/x%zz RTSP/1.0\r\nCSeq: 6\r\n\r\n");
  std::string bad = peer.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("RTSP/1.0 400 Bad Request\r\n")) << bad;
  // The answer spells the name Cseq although the request said CSeq, and find is case-sensitive.
  EXPECT_NE(bad.find("Cseq: 6\r\n"), std::string::npos) << bad;
  peer.Send("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 7\r\n\r\n");
  std::string answer = peer.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("RTSP/1.0 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Cseq: 7\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Session: 12345678\r\n"), std::string::npos) << answer;
  peer.Send("TEARDOWN rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 8\r\n\r\n");
  EXPECT_FALSE(peer.Closed(300ms)) << "a TEARDOWN read by the loop is only reported";
  peer.Reset();
  ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);
  // Neither the bad request nor the TEARDOWN ended the loop; it returns when the peer's end goes
  // away, with an end-of-file status.
  Status s = handled.get();
  EXPECT_TRUE(core::IsEof(s)) << (s.ok() ? "ok" : s.error().text());

  std::lock_guard lock(ev.mu);
  EXPECT_EQ(ev.texts, std::vector<std::string>{kEventWrongInput});
  ASSERT_EQ(ev.rtcp.size(), 1u);
  EXPECT_EQ(ev.rtcp[0].Channel, 5);
  EXPECT_EQ(ev.rtcp[0].Header.type, 201);
  // The request answered with 400 is reported as well, so three methods are listed.
  EXPECT_EQ(ev.methods, (std::vector<std::string>{"GET_PARAMETER", "OPTIONS", "TEARDOWN"}));
  // One packet, from channel 0. The frame on channel 2 had no receiver and is not counted here.
  EXPECT_EQ(receiver->packets.load(), 1);
  EXPECT_GT(c->Recv.load(), 0);
  (void)c->Stop();
}

TEST(ConnHandle, Endings) {
  struct Case {
    const char* name;
    uint8_t mode;
    int timeout;
    std::string input;
    const char* want;  // part of the error text; "" for a time-out
  };
  // In the second case the header is channel 0 and length 0x0100 = 256, past the limit of 100 set
  // below, so the four header bytes are enough to fail. The strings are given their length because
  // a literal would otherwise end at its first zero byte.
  const Case cases[] = {
      {"mode 4 has no read loop", 4, 0, "", "wrong RTSP conn mode: 4"},
      {"frame past its channel's limit", 3, 0, std::string("$\0\x01\x00", 4), "too long"},
      {"RTP that does not parse", 3, 0, Interleaved(0, "ab"), "rtp"},
      {"resynchronisation exhausted", 3, 0,
       "zz" + std::string(11, '\0') + [] {
         std::string s;
         // Each header claims channel 1 and 0xFFFF = 65535 bytes. Eleven of them follow one
         // another with no payload, and the reader gives up instead of searching on.
         for (int i = 0; i < 11; i++) s += std::string("$\x01\xff\xff", 4);
         return s;
       }(),
       "RTSP wrong input"},
      {"nothing arrives", 3, 1, "", ""},
  };
  // Runs each case twice, over the one-buffer stream and the gathered one, as both must end with
  // the same error. The vector is returned by value and lives as long as the loop.
  for (const auto& [cs, gathered] : [&] {
         std::vector<std::pair<Case, bool>> both;
         for (const auto& cs : cases) both.insert(both.end(), {{cs, false}, {cs, true}});
         return both;
       }()) {
    SCOPED_TRACE(std::string(cs.name) + (gathered ? ", gathered" : ""));
    auto [mine, peer] = testing::Pair();
    ConnPtr c = NewServer(gathered ? WrapGather(std::move(mine)) : Wrap(std::move(mine)));
    c->SetMode(static_cast<core::Mode>(cs.mode));
    c->SetState(State::kSetup);
    c->Timeout = cs.timeout;
    // The two-byte frame of the RTP case is within this limit, so it gets as far as the RTP
    // parser.
    c->SetChannelLimit(0, 100);
    auto handled = asio::co_spawn(core::IoContext(), c->Handle(), asio::use_future);
    peer.Send(cs.input);
    ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);
    Status s = handled.get();
    ASSERT_FALSE(s.ok());
    // The peer is still open here, so it is silence and not a hang-up that ends the loop.
    if (*cs.want == '\0') {
      EXPECT_TRUE(core::IsTimeout(s)) << s.error().text();
    } else {
      EXPECT_NE(s.error().text().find(cs.want), std::string::npos) << s.error().text();
    }
    (void)c->Stop();
  }
}

// A publisher's stream read in passes over what each read brought: bursts larger than the
// read buffer, stray bytes and a request among the frames, and a frame cut across two reads
// all come out whole and in order.
TEST(ConnHandle, BurstsAndSplitFramesInOrder) {
  auto [mine, peer] = testing::Pair();
  ConnPtr c = NewServer(WrapGather(std::move(mine)));
  Events ev;
  ev.Attach(*c);
  auto codec = Codec("H264", 96, 90000);
  auto receiver = c->AddReceiver(VideoMedia(codec), codec, 0);
  std::mutex mu;
  std::vector<std::pair<uint16_t, std::string>> got;  // sequence number, payload
  // The sink hangs below the receiver and records what passes through it. It runs on the
  // connection's thread, hence the lock.
  auto sink = std::make_shared<core::Node>(codec);
  sink->Input = [&](const core::PacketPtr& p) {
    std::lock_guard lock(mu);
    got.emplace_back(p->SequenceNumber, std::string(p->Payload.begin(), p->Payload.end()));
  };
  receiver->AppendChild(sink);
  c->SetMode(core::Mode::kPassiveProducer);
  c->SetState(State::kSetup);
  auto handled = asio::co_spawn(core::IoContext(), c->Handle(), asio::use_future);

  // Length and letter both follow from the sequence number, so a lost, swapped or mixed frame
  // shows up. Number 27, for example, is 427 bytes of 'b'.
  auto payload = [](uint16_t seq) { return std::string(400 + seq % 300, static_cast<char>('a' + seq % 26)); };
  std::string burst;
  uint16_t seq = 0;
  for (; seq < 150; seq++) burst += Interleaved(0, Rtp(false, 96, seq, payload(seq)));
  burst += "zz";  // stray bytes: the reader resynchronises on the next frame
  for (; seq < 200; seq++) burst += Interleaved(0, Rtp(false, 96, seq, payload(seq)));
  burst += "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 3\r\n\r\n";
  for (; seq < 260; seq++) burst += Interleaved(0, Rtp(false, 96, seq, payload(seq)));
  ASSERT_GT(burst.size(), 2u * 65536) << "more than the largest read";
  peer.Send(burst);
  std::string answer = peer.ReadUntil("\r\n\r\n");
  EXPECT_NE(answer.find("Cseq: 3\r\n"), std::string::npos) << answer;
  // The last frame has number 260. Its first nine bytes are the 4-byte interleaved header and 5
  // bytes of the RTP header, so the cut falls inside the RTP header.
  const std::string last = Interleaved(0, Rtp(true, 96, seq, payload(seq)));
  peer.Send(last.substr(0, 9));
  std::this_thread::sleep_for(50ms);  // the rest comes in a read of its own
  peer.Send(last.substr(9));
  const size_t want = seq + 1;
  // The OPTIONS answer can arrive before the frames behind it are handled, so poll for up to about
  // five seconds. The lock is released before each sleep, or the sink could not add anything.
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard lock(mu);
      if (got.size() >= want) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), want);
    for (uint16_t i = 0; i < want; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].first, i);
      EXPECT_EQ(got[i].second, payload(i));
    }
  }
  EXPECT_EQ(receiver->packets.load(), static_cast<int64_t>(want));
  {
    std::lock_guard lock(ev.mu);
    EXPECT_EQ(ev.texts, std::vector<std::string>{kEventWrongInput});
    EXPECT_EQ(ev.methods, std::vector<std::string>{"OPTIONS"});
  }
  peer.Reset();
  ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);
  (void)handled.get();
  (void)c->Stop();
}

TEST(ConnStart, States) {
  auto [mine, peer] = testing::Pair();
  ConnPtr c = NewServer(Wrap(std::move(mine)));
  c->SetMode(core::Mode::kPassiveProducer);
  EXPECT_TRUE(c->Start().ok()) << "NONE: nothing to run";
  c->SetState(State::kConn);
  Status s = c->Start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "start from CONN state");
  c->SetState(State::kSetup);
  // From SETUP, Start blocks for as long as the read loop runs, so it needs a thread of its own
  // while the test calls Stop.
  auto started = std::async(std::launch::async, [&] { return c->Start(); });
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout) << "the read loop runs";
  EXPECT_TRUE(c->Stop().ok());
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(started.get().ok()) << "Stop makes Start return without error";
  EXPECT_TRUE(peer.Closed(5s));
}

// The player side: media leave through the connection's one writer, after the PLAY answer.
class ConnPlayer : public ::testing::TestWithParam<bool> {};  // gathered writes

TEST_P(ConnPlayer, FramesFollowTheAnswerOnceThePlayerPlays) {
  auto [mine, peer] = testing::Pair();
  ConnPtr c = NewServer(GetParam() ? WrapGather(std::move(mine)) : Wrap(std::move(mine)));
  c->SetMode(core::Mode::kPassiveConsumer);
  c->SetState(State::kSetup);
  auto video = Codec("H264", 100, 90000);
  // The player has the parameter sets from the session description: its frames pass as sent.
  video->FmtpLine = "packetization-mode=1;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==";
  auto audio = Codec("PCMA", core::kPayloadTypeRaw, 8000);
  // These receivers stand in for a source elsewhere: the test writes packets into them, and
  // AddTrack links them to the connection's senders.
  auto vr = core::NewReceiver(VideoMedia(video), video);
  auto ar = core::NewReceiver(VideoMedia(audio), audio);
  ASSERT_TRUE(c->AddTrack(vr->media, video, vr).ok());
  ASSERT_TRUE(c->AddTrack(ar->media, audio, ar).ok());
  auto senders = c->GetSenders();
  ASSERT_EQ(senders.size(), 2u);
  // Payload types are handed out in the order of AddTrack, from 96, in place of the source's 100
  // and raw.
  EXPECT_EQ(senders[0]->codec()->PayloadType, 96);
  EXPECT_EQ(senders[1]->codec()->PayloadType, 97);

  auto rtp = [](bool marker, uint16_t seq, std::string payload) {
    auto p = std::make_shared<core::Packet>();
    p->Marker = marker;
    p->PayloadType = 100;
    p->SequenceNumber = seq;
    p->Payload.assign(payload.begin(), payload.end());
    return core::PacketPtr(p);
  };
  // Together these make one video frame, since the marker ends it. It is complete but still held,
  // because SetPlayOK has not been called.
  vr->WriteRTP(rtp(false, 1, "part1"));
  vr->WriteRTP(rtp(true, 2, "part2"));
  EXPECT_EQ(peer.ReadN(1, 300ms), "") << "nothing before the player plays";

  tcp::Request play;
  play.Method = "PLAY";
  play.header.Set("CSeq", "4");
  tcp::Response res;
  res.request = &play;
  // The answer is written and awaited before SetPlayOK lets the media go, so no frame can get
  // ahead of it on the wire. The response points at play, which has to outlive the write.
  ASSERT_TRUE(Await(c->WriteResponse(res)).ok());
  c->SetPlayOK();
  std::string answer = peer.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("RTSP/1.0 200 OK\r\n")) << answer;
  auto read_frames = [&](uint16_t from, uint16_t to) {
    for (uint16_t seq = from; seq <= to; seq++) {
      SCOPED_TRACE(seq);
      // 4 bytes of interleaved header, 12 of RTP header and 5 of text, 21 in all. RTP starts at
      // byte 4, so byte 5 holds the marker and payload type, and the text starts at 16.
      std::string f = peer.ReadN(4 + 12 + 5);
      ASSERT_EQ(f.size(), 21u);
      EXPECT_EQ(f[0], '$');
      EXPECT_EQ(f[1], 0) << "first track on channel 0";
      EXPECT_EQ(static_cast<uint8_t>(f[5]) & 0x7F, 96);
      EXPECT_EQ(static_cast<uint8_t>(f[5]) >> 7, seq % 2 == 0 ? 1 : 0);
      EXPECT_EQ(f.substr(16), "part" + std::to_string(seq));
    }
  };
  // What was held back for the answer leaves once the player plays, without waiting for more.
  read_frames(1, 2);
  // Without a marker the packet is kept back; number 4 carries one and releases both.
  vr->WriteRTP(rtp(false, 3, "part3"));
  EXPECT_EQ(peer.ReadN(1, 300ms), "") << "video waits for its frame end";
  vr->WriteRTP(rtp(true, 4, "part4"));
  read_frames(3, 4);

  // Audio goes out per packet; a payload too long for one frame is dropped and counted.
  auto frame = std::make_shared<core::Packet>();
  frame->Version = 0;
  // The interleaved header has a 16-bit length, at most 65535, so 70000 bytes cannot be framed.
  frame->Payload.assign(70000, 1);
  ar->WriteRTP(frame);
  auto small = std::make_shared<core::Packet>();
  small->Version = 0;
  small->Payload.assign(8, 2);
  ar->WriteRTP(small);
  // The next bytes on the wire belong to the small packet, so the dropped one left no part of
  // itself behind.
  std::string f = peer.ReadN(4 + 12 + 8);
  ASSERT_EQ(f.size(), 24u);
  EXPECT_EQ(f[1], 2) << "second track on channel 2";
  EXPECT_EQ(static_cast<uint8_t>(f[5]) & 0x7F, 97);
  EXPECT_EQ(c->dropped(), 1);
  // Counted once the write has returned, which may be just after the peer has the bytes.
  for (int i = 0; i < 100 && c->Send.load() < 4 * 21 + 24; i++) std::this_thread::sleep_for(10ms);
  // Four video frames of 21 bytes and one audio frame of 24 make 108, interleaved headers
  // included.
  EXPECT_EQ(c->Send.load(), 4 * 21 + 24) << "media bytes, not the answer";
  (void)c->Stop();
  EXPECT_TRUE(peer.Closed(5s));
}

INSTANTIATE_TEST_SUITE_P(Streams, ConnPlayer, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Gathered" : "OneBuffer"; });

TEST(SocketStream, GatheredWriteWaitsWhileTheSocketIsFull) {
  auto [mine, peer] = testing::Pair();
  // Small buffers on both sides, against about two megabytes of data, make sure that the first
  // write cannot finish.
  int small = 16384;
  setsockopt(mine.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto stream = std::make_shared<SocketStream>(Socket(std::move(mine)));
  // More pieces than one sendmsg takes, of sizes that end writes inside pieces.
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 3000; i++) {
    // Sizes run from 1 to 1500 in a scattered order: i = 1 gives 7919 % 1500 + 1 = 420 bytes, i =
    // 2 gives 839.
    parts.push_back(std::string(1 + (i * 7919) % 1500, static_cast<char>('a' + i % 26)));
    want += parts.back();
  }
  // Built after parts is complete. Short strings keep their bytes inside the string object, so a
  // growing vector would move them and leave earlier pointers dangling.
  std::vector<iovec> pieces;
  for (auto& p : parts) pieces.push_back({p.data(), p.size()});
  size_t at = 0;
  // Sends what the socket takes now and returns false with the rest unsent. The same pieces and at
  // go on to Write below; starting again from 0 would repeat bytes.
  auto now = stream->TryWrite(pieces, at);
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(*now) << "the socket is full before the peer reads";
  EXPECT_LT(at, pieces.size());
  std::string got;
  // Write can finish only while someone drains the socket, so the reader has its own thread. got
  // belongs to that thread until join.
  std::thread reader([&, &peer = peer] { got = peer.ReadN(want.size(), 10s); });
  // The coroutine gets its state as by-value parameters, which are copied into its frame. Captures
  // would live only as long as the lambda object.
  Status s = Await([](std::shared_ptr<SocketStream> st, std::vector<iovec> p,
                      size_t a) -> asio::awaitable<Status> {
    co_return co_await st->Write(p, a, tcp::Clock::now() + 10s);
  }(stream, pieces, at));
  reader.join();
  EXPECT_TRUE(s.ok()) << s.error().text();
  // Compared as a bool, so a mismatch does not print megabytes of data.
  EXPECT_TRUE(got == want) << "got " << got.size() << " of " << want.size() << " bytes";
}

// A scripted camera for the client.
class Camera {
 public:
  explicit Camera(std::function<void(Fd&)> script)
      : thread_([this, script = std::move(script)] {
          Fd fd = listener_.Accept();
          if (fd.get() >= 0) script(fd);
        }) {}
  // The scripts refer to locals of the test, so the thread has to end before those go out of
  // scope.
  ~Camera() { Join(); }
  // May be called more than once. Tests call it before they read what the script has stored, as
  // the join orders the two threads.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The caller supplies the '@' as part of userinfo.
  std::string url(const std::string& userinfo = "") const {
    return "rtsp://" + userinfo + "127.0.0.1:" + std::to_string(listener_.port()) + "/cam";
  }

 private:
  // Declared before the thread, so it exists when the thread calls Accept and outlives it on
  // destruction.
  testing::Listener listener_;
  std::thread thread_;
};

// Finds an exact, case-sensitive name at the start of a line and returns the text up to the line's
// end, or "" if there is none. The 4 skips the line break before the name and the ": " after it.
std::string Header(const std::string& message, const std::string& name) {
  size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return message.substr(at, message.find("\r\n", at) - at);
}

constexpr const char* kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";

TEST(ConnClient, DigestAnswerAndWrongPassword) {
  std::string second;
  Camera cam([&](Fd& fd) {
    // Both requests are refused. The first 401 makes the client repeat DESCRIBE with credentials;
    // the second one makes it give up.
    for (int i = 0; i < 2; i++) {
      std::string req = fd.ReadUntil("\r\n\r\n");
      if (i == 1) second = req;
      fd.Send("RTSP/1.0 401 Unauthorized\r\nCSeq: " + Header(req, "CSeq") +
              "\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\"\r\n\r\n");
    }
    fd.Closed(5s);
  });
  ConnPtr c = NewClient(cam.url("user:secret@"));
  ASSERT_TRUE(Await(c->Dial()).ok());
  Status s = Await(c->Describe());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "wrong user/pass");
  EXPECT_EQ(Header(second, "CSeq"), "2");
  // Built without the user and password, as the digest has to cover the address as it stands in
  // the request line.
  const std::string uri = cam.url();
  // The challenge offers no qop, so the digest is the short form: the user hash, the nonce and the
  // request hash, with no client nonce or counter.
  const std::string response =
      tcp::HexMD5({tcp::HexMD5({"user", "cam", "secret"}), "n1", tcp::HexMD5({"DESCRIBE", uri})});
  EXPECT_EQ(Header(second, "Authorization"),
            "Digest username=\"user\", realm=\"cam\", nonce=\"n1\", uri=\"" + uri +
                "\", response=\"" + response + "\"");
  EXPECT_TRUE(second.starts_with("DESCRIBE " + uri + " RTSP/1.0\r\n")) << "no credentials in the line";
  (void)c->Stop();
}

TEST(ConnClient, PullsSetsUpPlaysAndTearsDown) {
  std::vector<std::string> seen;
  Camera cam([&](Fd& fd) {
    auto answer = [&](const std::string& req, const std::string& extra, const std::string& body) {
      fd.Send("RTSP/1.0 200 OK\r\nCSeq: " + Header(req, "CSeq") + "\r\n" + extra +
              (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
              "\r\n" + body);
    };
    std::string req = fd.ReadUntil("\r\n\r\n");
    seen.push_back(req);
    // The base has its scheme twice. The client has to drop one before it joins the base with the
    // track's control name, as the SETUP line checked below shows.
    answer(req, "Content-Base: rtsp://rtsp://127.0.0.1:1/base/\r\nContent-Type: application/sdp\r\n",
           kSdp);
    req = fd.ReadUntil("\r\n\r\n");
    seen.push_back(req);
    // The client asks for channels 0-1 and is given 4-5, so it has to read its media on 4. The
    // session id ends at the semicolon, and the timeout becomes the keepalive.
    answer(req, "Session: abc;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n", "");
    req = fd.ReadUntil("\r\n\r\n");
    seen.push_back(req);
    answer(req, "Session: abc\r\n", "");
    fd.Send(Interleaved(4, Rtp(true, 96, 1, "idr")));
    // Returns once Stop on the test's side sends the TEARDOWN.
    seen.push_back(fd.ReadUntil("\r\n\r\n"));
    fd.Closed(5s);
  });
  ConnPtr c = NewClient(cam.url());
  c->UserAgent = "tiltara-test";
  ASSERT_TRUE(Await(c->Dial()).ok());
  ASSERT_TRUE(Await(c->Describe()).ok());
  EXPECT_EQ(c->mode(), static_cast<uint8_t>(core::Mode::kActiveProducer));
  auto medias = c->GetMedias();
  ASSERT_EQ(medias.size(), 1u);
  auto track = c->GetTrack(medias[0], medias[0]->Codecs[0]);
  ASSERT_TRUE(track.ok()) << track.error().text();
  EXPECT_EQ((*track)->track, 4) << "the channel the server chose";
  EXPECT_EQ(c->session(), "abc");
  EXPECT_EQ(c->keepalive(), 60);
  EXPECT_EQ(c->state(), State::kSetup);
  // Start sends PLAY and then keeps reading, so it runs on another thread until Stop.
  auto started = std::async(std::launch::async, [&] { return c->Start(); });
  for (int i = 0; i < 100 && (*track)->packets.load() == 0; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*track)->packets.load(), 1);
  EXPECT_TRUE(c->play_ok());
  EXPECT_TRUE(c->Stop().ok());
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(started.get().ok());
  // seen is filled by the camera's thread without a lock, so wait for that thread before reading
  // it.
  cam.Join();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].starts_with("DESCRIBE " + cam.url() + " RTSP/1.0\r\n")) << seen[0];
  EXPECT_EQ(Header(seen[0], "Accept"), "application/sdp");
  EXPECT_EQ(Header(seen[0], "User-Agent"), "tiltara-test");
  EXPECT_TRUE(seen[1].starts_with("SETUP rtsp://127.0.0.1:1/base/trackID=1 RTSP/1.0\r\n"))
      << seen[1];
  EXPECT_EQ(Header(seen[1], "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_TRUE(seen[2].starts_with("PLAY rtsp://127.0.0.1:1/base/ RTSP/1.0\r\n")) << seen[2];
  EXPECT_EQ(Header(seen[2], "Session"), "abc");
  EXPECT_TRUE(seen[3].starts_with("TEARDOWN ")) << seen[3];
}

// Blank lines may come before an answer; an answer of blank lines only is an empty one.
TEST(ConnClient, BlankLinesBeforeTheAnswer) {
  struct Case {
    const char* name;
    std::string before;  // sent ahead of the answer
    bool answer;         // the answer follows, else the camera hangs up
    std::string want;    // "" = described
  };
  const Case kCases[] = {
      {"crlf_before_answer", "\r\n", true, ""},
      {"several_blank_lines", "\r\n\n\r\n", true, ""},
      {"blank_line_then_hang_up", "\r\n", false, "empty response on RTSP request"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Camera cam([&](Fd& fd) {
      std::string req = fd.ReadUntil("\r\n\r\n");
      std::string sdp = kSdp;
      fd.Send(c.before);
      // Ending the script destroys the accepted socket, and the client then sees the connection
      // close.
      if (!c.answer) return;
      fd.Send("RTSP/1.0 200 OK\r\nCSeq: " + Header(req, "CSeq") +
              "\r\nContent-Type: application/sdp\r\nContent-Length: " +
              std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
      fd.Closed(5s);
    });
    ConnPtr conn = NewClient(cam.url());
    ASSERT_TRUE(Await(conn->Dial()).ok());
    Status s = Await(conn->Describe());
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(conn->GetMedias().size(), 1u);
    }
    (void)conn->Stop();
  }
}

}  // namespace
}  // namespace vidaro::rtsp

namespace vidaro::rtsp {
namespace {

// A request for a track that another request is setting up waits for it: one SETUP, one
// receiver, however the two meet.
TEST(ConnClient, TwoRequestsForOneTrackShareOneSetup) {
  std::atomic<bool> second_asked{false};
  std::atomic<int> setups{0};
  Camera cam([&](Fd& fd) {
    auto answer = [&](const std::string& req, const std::string& extra, const std::string& body) {
      fd.Send("RTSP/1.0 200 OK\r\nCSeq: " + Header(req, "CSeq") + "\r\n" + extra +
              (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
              "\r\n" + body);
    };
    answer(fd.ReadUntil("\r\n\r\n"), "Content-Type: application/sdp\r\n", kSdp);
    for (;;) {
      // Waits up to 5s for the first SETUP, then just 1s for a second that should not come.
      // Running out of time or reading another request ends the loop.
      std::string req = fd.ReadUntil("\r\n\r\n", setups == 0 ? 5s : 1s);
      if (!req.starts_with("SETUP ")) break;
      setups++;
      // The answer is held back until the second request is under way.
      for (int i = 0; i < 500 && !second_asked; i++) std::this_thread::sleep_for(10ms);
      // second_asked is set just before the second GetTrack call, so this gives that call time to
      // meet the SETUP in progress.
      std::this_thread::sleep_for(200ms);
      answer(req, "Session: s1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", "");
    }
    fd.Closed(5s);
  });
  ConnPtr c = NewClient(cam.url());
  ASSERT_TRUE(Await(c->Dial()).ok());
  ASSERT_TRUE(Await(c->Describe()).ok());
  const auto media = c->GetMedias().at(0);
  const auto codec = media->Codecs.at(0);
  auto first = std::async(std::launch::async, [&] { return c->GetTrack(media, codec); });
  // The count rises before the camera answers, so a nonzero value means that the first request is
  // in the middle of its SETUP.
  for (int i = 0; i < 500 && setups == 0; i++) std::this_thread::sleep_for(10ms);
  auto second = std::async(std::launch::async, [&] {
    second_asked = true;
    return c->GetTrack(media, codec);
  });
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  // Both callers hold the same receiver object, not two equal ones.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(c->GetReceivers().size(), 1u);
  (void)c->Stop();
  // The camera listens for a further SETUP until its script ends, so the count is final after the
  // join.
  cam.Join();
  EXPECT_EQ(setups.load(), 1);
}

}  // namespace
}  // namespace vidaro::rtsp
