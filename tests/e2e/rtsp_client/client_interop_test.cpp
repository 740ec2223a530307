// The RTSP client pulling from GStreamer's RTSP server (tests/fixtures/rtsp_camera) on loopback:
// what the producer delivers is depacketised and measured with the relay's own parsers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "relay/core/net.h"
#include "relay/core/node.h"
#include "relay/pkg/aac/aac.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/rtp.h"
#include "relay/pkg/h264/sps.h"
#include "relay/pkg/h265/h265.h"
#include "relay/pkg/h265/rtp.h"
#include "relay/pkg/h265/sps.h"
#include "relay/pkg/mjpeg/jpeg.h"
#include "relay/pkg/mjpeg/rtp.h"
#include "relay/pkg/rtsp/client.h"
#include "relay/pkg/rtsp/conn.h"
#include "relay/pkg/shell/command.h"
#include "relay/pkg/tcp/websocket/websocket.h"

namespace vidaro::rtsp {
namespace {

using namespace std::chrono_literals;
using shell::Command;

// Pulls from cameras started as child processes and checks that the RTSP client delivers frames of
// the right codec and size, refuses bad credentials, reconnects, and works over TLS and WebSocket.
// Camera starts a process and reads its address; Pull opens that address, and its SetUp, Start and
// WaitFrames are called in this order. Packets pass from a receiver through a sender into a
// depacketiser that counts frames in a Track, which the test thread reads under the track's mutex.
// WsBridge and MaskingWsServer each run an io_context on a thread of their own and stand between
// client and camera, or in the camera's place.
constexpr int kWidth = 320, kHeight = 240;

// One camera process; its address is the line it prints.
class Camera {
 public:
  // Returns once the address line is complete. If the camera does not start, ends early or stays
  // silent, url() keeps what was read so far, which is empty when nothing was printed, so tests
  // check it before use.
  explicit Camera(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/python3", RTSP_CAMERA, "--width",
                                     std::to_string(kWidth), "--height", std::to_string(kHeight),
                                     "--ignore-stdin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    cmd_ = std::make_unique<Command>(argv);
    cmd_->PipeStdout();
    if (!cmd_->Start().ok()) return;
    // The 20s cover the whole line, not each byte.
    const auto deadline = Command::Clock::now() + 20s;
    uint8_t c;
    while (url_.find('\n') == std::string::npos) {
      // Reads a byte at a time so that it stops right at the newline, whatever else the camera
      // prints.
      auto n = cmd_->ReadStdout({&c, 1}, deadline);
      if (!n.ok() || *n != 1) return;
      url_.push_back(static_cast<char>(c));
    }
    url_.pop_back();
  }
  ~Camera() { Stop(); }
  // Can be called again: the pointer is cleared at the end, so the destructor does nothing after a
  // test has stopped the camera itself.
  void Stop() {
    if (!cmd_) return;
    (void)cmd_->Close();
    (void)cmd_->Wait();
    cmd_.reset();
  }
  const std::string& url() const { return url_; }
  std::string port() const { return url_.substr(url_.rfind(':') + 1, url_.rfind('/') - url_.rfind(':') - 1); }
  // The address with credentials.
  std::string With(const std::string& userinfo) const {
    return "rtsp://" + userinfo + "@" + url_.substr(7);
  }

 private:
  std::unique_ptr<Command> cmd_;
  std::string url_;
};

// What one track delivered, after depacketising.
struct Track {
  core::CodecPtr codec;
  std::shared_ptr<core::Receiver> receiver;
  std::shared_ptr<core::Sender> sender;
  // Guards frames, width and height, which the packet handler writes while the test thread reads
  // them.
  std::mutex mu;
  int frames = 0;
  int width = 0, height = 0;  // JPEG: decoded from the pictures
};

// Builds the handler for a track's sender: the codec's depacketiser with a counter behind it. It
// reads t.codec at once, so that must be set before the call, and the counter keeps a reference to
// t, so the Track must neither move nor go away while packets can arrive.
core::HandlerFunc Depay(Track& t) {
  auto count = [&t](const core::PacketPtr& p) {
    std::lock_guard lock(t.mu);
    t.frames++;
    // Decodes pictures only until one gives a size. One that fails leaves width at 0, so the next
    // is tried.
    if (t.codec->Name == "JPEG" && t.width == 0) {
      if (auto rgb = mjpeg::DecodeRgb(p->Payload); rgb.ok()) {
        t.width = rgb->width;
        t.height = rgb->height;
      }
    }
  };
  const std::string& name = t.codec->Name;
  if (name == "H264") return h264::RTPDepay(*t.codec, count);
  if (name == "H265") return h265::RTPDepay(count);
  if (name == "JPEG") return mjpeg::RTPDepay(count);
  if (name == "MPEG4-GENERIC") return aac::RTPDepay(count);
  // Other codecs, such as PCMA, have no depacketiser here, so each packet counts as a frame.
  return count;
}

// Takes the size from the parameter sets in the codec's format line, not from received pictures.
// Another codec or an SPS that does not decode gives {0, 0}, which fails a comparison with {320,
// 240}.
std::pair<int, int> SizeFromCodec(const core::Codec& codec) {
  if (codec.Name == "H264") {
    auto ps = h264::GetParameterSet(codec.FmtpLine);
    if (auto sps = h264::DecodeSPS(ps.sps)) return {sps->Width(), sps->Height()};
  }
  if (codec.Name == "H265") {
    auto ps = h265::GetParameterSet(codec.FmtpLine);
    if (auto sps = h265::DecodeSPS(ps.sps)) return {sps->Width(), sps->Height()};
  }
  return {0, 0};
}

// One client session and its tracks. Tests declare it after the camera or server it talks to, so
// that it is destroyed first, while the other side still exists.
class Pull {
 public:
  explicit Pull(const std::string& source) {
    auto p = OpenSource(source, {.user_agent = "tiltara-test", .log = {}, .listener = {}});
    if (!p.ok()) {
      error_ = p.error().text();
      return;
    }
    // Null when the source is something other than an RTSP connection; error() is empty in that
    // case.
    conn_ = std::dynamic_pointer_cast<Conn>(*p);
  }
  // Stops the connection so that Start returns, then closes the senders before the tracks go,
  // since their handlers refer to them. The 10s bound only this wait: a future from std::async
  // waits again in its own destructor, and as the last member started_ is destroyed before
  // tracks_.
  ~Pull() {
    if (conn_) (void)conn_->Stop();
    // Not valid when Start was never called or when a test has already taken the result with
    // get().
    if (started_.valid()) started_.wait_for(10s);
    for (auto& t : tracks_) {
      if (t->sender) t->sender->Close();
    }
  }
  const std::string& error() const { return error_; }
  ConnPtr conn() const { return conn_; }

  // Every media's first codec, with a depacketising sender on each.
  void SetUp() {
    // A failed assertion here leaves SetUp but not the test that called it, so callers compare the
    // number of tracks afterwards.
    for (const auto& m : conn_->GetMedias()) {
      auto t = std::make_unique<Track>();
      t->codec = m->Codecs.at(0);
      auto r = conn_->GetTrack(m, t->codec);
      ASSERT_TRUE(r.ok()) << r.error().text();
      t->receiver = *r;
      t->sender = core::NewSender(m, t->codec);
      // The handler is in place before HandleRTP joins the sender to the receiver, so no packet
      // meets a sender without one.
      t->sender->Handler = Depay(*t);
      t->sender->HandleRTP(*t->receiver);
      // Moves the pointer, not the Track, so the reference held by the handler stays valid as the
      // vector grows.
      tracks_.push_back(std::move(t));
    }
  }
  void Start() {
    // The connection's Start runs the read loop until the session ends, hence the separate thread.
    // Before a second call the old result should be taken with get(), because replacing an
    // unfinished std::async future waits for it first.
    started_ = std::async(std::launch::async, [c = conn_] { return c->Start(); });
  }
  std::future<Status>& started() { return started_; }
  // Waits until every track has `frames` frames.
  bool WaitFrames(int frames, std::chrono::seconds limit = 15s) {
    // Counts run from the track's first frame and are not reset, so waiting for new frames means
    // passing the old count plus some. Without tracks it returns true at once, which is another
    // reason to check their number first.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      bool all = true;
      for (auto& t : tracks_) {
        std::lock_guard lock(t->mu);
        all = all && t->frames >= frames;
      }
      if (all) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<std::unique_ptr<Track>>& tracks() { return tracks_; }

 private:
  std::string error_;
  ConnPtr conn_;
  std::vector<std::unique_ptr<Track>> tracks_;
  std::future<Status> started_;
};

// A row of the credential and codec tables below; the refusal table leaves codecs empty, as no
// track is ever set up there.
struct Case {
  const char* name;
  std::vector<std::string> camera;  // extra camera arguments
  std::string userinfo;             // "" = none
  std::vector<std::string> codecs;  // what the producer offers, in order
};

TEST(RtspClient, PullsEveryCodecWithAndWithoutCredentials) {
  const Case cases[] = {
      {"h264 and aac", {"--codec", "h264,aac"}, "", {"H264", "MPEG4-GENERIC"}},
      {"h265 and pcma", {"--codec", "h265,pcma"}, "", {"H265", "PCMA"}},
      {"mjpeg, basic", {"--codec", "jpeg", "--user", "u", "--password", "p w"}, "u:p%20w", {"JPEG"}},
      {"h264, digest", {"--codec", "h264", "--user", "u", "--password", "s", "--auth", "digest"},
       "u:s", {"H264"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam(c.camera);
    ASSERT_FALSE(cam.url().empty()) << "the camera printed no address";
    Pull pull(c.userinfo.empty() ? cam.url() : cam.With(c.userinfo));
    ASSERT_TRUE(pull.conn()) << pull.error();
    pull.SetUp();
    // Fatal, because the loop below indexes the tracks by the expected codecs.
    ASSERT_EQ(pull.tracks().size(), c.codecs.size());
    for (size_t i = 0; i < c.codecs.size(); i++) {
      EXPECT_EQ(pull.tracks()[i]->codec->Name, c.codecs[i]);
    }
    pull.Start();
    EXPECT_TRUE(pull.WaitFrames(10)) << "every track delivers frames";
    for (auto& t : pull.tracks()) {
      SCOPED_TRACE(t->codec->Name);
      // Counts packets at the receiver, before depacketising, so it tells a silent camera from a
      // depacketiser that yields nothing.
      EXPECT_GT(t->receiver->packets.load(), 0);
      if (t->codec->Name == "H264" || t->codec->Name == "H265") {
        EXPECT_EQ(SizeFromCodec(*t->codec), std::make_pair(kWidth, kHeight));
      }
      if (t->codec->Name == "JPEG") {
        // The session is still delivering, so the size is read under the lock.
        std::lock_guard lock(t->mu);
        EXPECT_EQ(std::make_pair(t->width, t->height), std::make_pair(kWidth, kHeight));
      }
      if (t->codec->Name == "MPEG4-GENERIC") {
        EXPECT_EQ(t->codec->ClockRate, 48000u);
      }
      if (t->codec->Name == "PCMA") {
        EXPECT_EQ(t->codec->ClockRate, 8000u);
      }
    }
  }
}

TEST(RtspClient, RefusedCredentials) {
  const Case cases[] = {
      {"none given", {"--user", "u", "--password", "p"}, "", {}},
      {"wrong basic", {"--user", "u", "--password", "p"}, "u:x", {}},
      {"wrong digest", {"--user", "u", "--password", "p", "--auth", "digest"}, "u:x", {}},
  };
  // Matched to the cases by index.
  const char* want[] = {"user/pass not provided", "wrong user/pass", "wrong user/pass"};
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    Camera cam(cases[i].camera);
    ASSERT_FALSE(cam.url().empty());
    Pull pull(cases[i].userinfo.empty() ? cam.url() : cam.With(cases[i].userinfo));
    // Compares the whole text. If the camera let the client in, error() would be empty and the
    // check would fail.
    EXPECT_EQ(pull.error(), want[i]);
  }
}

// The camera goes away while playing and comes back on the same port: the read loop ends,
// Reconnect sets the session up again and the tracks deliver again.
TEST(RtspClient, ReconnectsToACameraThatCameBack) {
  // Held by pointer so that a second camera can take the place of the first while the same Pull
  // lives on.
  auto cam = std::make_unique<Camera>(std::vector<std::string>{"--codec", "h264"});
  ASSERT_FALSE(cam->url().empty());
  // Taken now because the second camera must listen where the connection was first opened.
  const std::string port = cam->port();
  Pull pull(cam->url() + "#timeout=2");
  ASSERT_TRUE(pull.conn()) << pull.error();
  pull.SetUp();
  ASSERT_EQ(pull.tracks().size(), 1u);
  pull.Start();
  ASSERT_TRUE(pull.WaitFrames(5));
  cam->Stop();
  // Waits with a bound first, since get() alone would block for as long as the read loop runs.
  ASSERT_EQ(pull.started().wait_for(15s), std::future_status::ready);
  // get() also empties the future, so the later Start can store a new one without waiting.
  EXPECT_FALSE(pull.started().get().ok()) << "the camera's end ends the read loop";

  cam = std::make_unique<Camera>(std::vector<std::string>{"--codec", "h264", "--port", port});
  ASSERT_FALSE(cam->url().empty());
  auto& t = *pull.tracks()[0];
  // Read between the two sessions. With 12 frames so far, the last wait asks for 17, which the
  // first session's frames cannot satisfy.
  const int before = [&] {
    std::lock_guard lock(t.mu);
    return t.frames;
  }();
  // Reconnect is a coroutine and runs on the relay's own io_context; use_future lets this thread
  // wait for its result.
  auto re = boost::asio::co_spawn(core::IoContext(), pull.conn()->Reconnect(),
                                  boost::asio::use_future);
  ASSERT_EQ(re.wait_for(15s), std::future_status::ready);
  Status s = re.get();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(pull.conn()->state(), State::kConn);
  // Reconnect leaves the connection in kConn, so the test moves it to kSetup itself before the
  // read loop starts again.
  pull.conn()->SetState(State::kSetup);
  pull.Start();
  EXPECT_TRUE(pull.WaitFrames(before + 5)) << "the same track delivers again";
  // Still one receiver: reconnecting took up the existing track instead of adding a second.
  EXPECT_EQ(pull.conn()->GetReceivers().size(), 1u);
}

// A camera speaking RTSP over TLS with a self-signed certificate: "rtspx" never verifies it,
// and "rtsps" to an IP address does not either.
TEST(RtspClient, PullsOverTls) {
  // An array rather than a pointer to a literal, because mkdtemp writes the final name over the
  // X's.
  char dir[] = "/tmp/rtsp-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string key = std::string(dir) + "/key.pem", crt = std::string(dir) + "/crt.pem";
  auto made = Command::Output({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", key, "-out", crt, "-subj", "/CN=camera", "-days", "1"},
                              30s);
  ASSERT_TRUE(made.ok()) << made.error().text();
  // The camera takes one file, so certificate and key are joined. The inner scope closes it, which
  // writes it out before the camera starts.
  const std::string pem = std::string(dir) + "/camera.pem";
  {
    std::ofstream out(pem);
    std::ifstream c(crt), k(key);
    out << c.rdbuf() << k.rdbuf();
  }
  Camera cam({"--codec", "h264", "--tls", pem});
  ASSERT_TRUE(cam.url().starts_with("rtsps://")) << cam.url();
  for (const char* scheme : {"rtspx", "rtsps"}) {
    SCOPED_TRACE(scheme);
    // Dropping the 5 characters of "rtsps" leaves "://" and the rest, so either scheme can be put
    // in front of the same address.
    Pull pull(scheme + cam.url().substr(5));
    ASSERT_TRUE(pull.conn()) << pull.error();
    pull.SetUp();
    ASSERT_EQ(pull.tracks().size(), 1u);
    pull.Start();
    EXPECT_TRUE(pull.WaitFrames(5));
  }
  std::filesystem::remove_all(dir);
}

// A WebSocket endpoint (Beast's server) that carries each connection's binary messages to and
// from a TCP port: the camera behind a WebSocket transport.
class WsBridge {
 public:
  // The acceptor listens as soon as it is constructed, on a port the system picks, so url() is
  // usable right away. Accept is queued before the thread starts, because run() returns at once
  // when it has no work.
  explicit WsBridge(uint16_t target)
      : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}), target_(target) {
    boost::asio::co_spawn(ioc_, Accept(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The accept loop does not end by itself, so the context is stopped before the join.
  ~WsBridge() {
    ioc_.stop();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/rtsp";
  }
  // Counted on the bridge's thread and read by the test, hence atomic. It covers the direction
  // from client to camera only.
  std::atomic<int> messages{0};

 private:
  using Socket = boost::asio::ip::tcp::socket;
  using Ws = boost::beast::websocket::stream<Socket>;

  boost::asio::awaitable<void> Accept() {
    for (;;) {
      auto s = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      // Each connection gets its own coroutine, so accepting goes on while earlier ones are
      // served.
      boost::asio::co_spawn(ioc_, Serve(std::move(s)), boost::asio::detached);
    }
  }
  // Completes the upgrade, naming the "binary" subprotocol in the response, then connects to the
  // camera and copies both ways. The decorator has to be set before async_accept, which sends that
  // response.
  boost::asio::awaitable<void> Serve(Socket s) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ws = std::make_shared<Ws>(std::move(s));
    ws->set_option(boost::beast::websocket::stream_base::decorator(
        [](boost::beast::websocket::response_type& res) {
          res.set(boost::beast::http::field::sec_websocket_protocol, "binary");
        }));
    co_await ws->async_accept(boost::asio::use_awaitable);
    // Beast sends text messages unless told otherwise, and RTSP with interleaved media is not
    // text.
    ws->binary(true);
    auto cam = std::make_shared<Socket>(ioc_);
    co_await cam->async_connect({boost::asio::ip::make_address("127.0.0.1"), target_},
                                boost::asio::use_awaitable);
    // Runs both directions side by side. Neither returns normally; each leaves its loop through
    // the exception of a failed read or write. Both hold the sockets by shared pointer.
    co_await (Up(ws, cam) || Down(ws, cam));
  }
  boost::asio::awaitable<void> Up(std::shared_ptr<Ws> ws, std::shared_ptr<Socket> cam) {
    for (;;) {
      boost::beast::flat_buffer b;
      co_await ws->async_read(b, boost::asio::use_awaitable);
      messages++;
      co_await boost::asio::async_write(*cam, b.data(), boost::asio::use_awaitable);
    }
  }
  boost::asio::awaitable<void> Down(std::shared_ptr<Ws> ws, std::shared_ptr<Socket> cam) {
    // One read of up to 65536 bytes becomes one message, so an RTSP answer or media packet may be
    // split over several or share one.
    std::vector<uint8_t> b(65536);
    for (;;) {
      size_t n = co_await cam->async_read_some(boost::asio::buffer(b), boost::asio::use_awaitable);
      co_await ws->async_write(boost::asio::buffer(b.data(), n), boost::asio::use_awaitable);
    }
  }

  // Declared first because the acceptor is built on it, and so destroyed last.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t target_;
  std::thread thread_;
};

TEST(RtspClient, PullsOverAWebSocketTransport) {
  Camera cam({"--codec", "h264"});
  ASSERT_FALSE(cam.url().empty());
  WsBridge bridge(static_cast<uint16_t>(std::stoi(cam.port())));
  // The address still names the camera, while the transport option sends the connection through
  // the bridge, whose target is the same camera's port.
  Pull pull(cam.url() + "#transport=" + bridge.url());
  ASSERT_TRUE(pull.conn()) << pull.error();
  EXPECT_EQ(pull.conn()->Protocol, "ws");
  pull.SetUp();
  ASSERT_EQ(pull.tracks().size(), 1u);
  pull.Start();
  EXPECT_TRUE(pull.WaitFrames(10));
  EXPECT_EQ(SizeFromCodec(*pull.tracks()[0]->codec), std::make_pair(kWidth, kHeight));
  EXPECT_GE(bridge.messages.load(), 3) << "DESCRIBE, SETUP and PLAY went through the bridge";
}

// A hostile WebSocket endpoint: it answers the upgrade properly, then sends its answer in a
// masked frame, which no server may send (RFC 6455 section 5.1), and reports whether the
// client closed the connection then.
class MaskingWsServer {
 public:
  MaskingWsServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(ioc_, Serve(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~MaskingWsServer() {
    ioc_.stop();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/rtsp";
  }
  // Call it once: a promise gives out its future a single time and throws on a second request.
  std::future<bool> closed_by_client() { return closed_.get_future(); }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  // Serves a single connection. If a step before the end fails, the promise is not fulfilled and
  // the test's bounded wait reports it.
  boost::asio::awaitable<void> Serve() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto s = co_await acceptor_.async_accept(boost::asio::use_awaitable);
    std::string request;
    co_await boost::asio::async_read_until(s, boost::asio::dynamic_buffer(request), "\r\n\r\n",
                                           boost::asio::use_awaitable);
    std::string lower = request;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    const std::string name = "sec-websocket-key: ";
    // Header names ignore case, so the search uses the lowered copy, but the key is cut from the
    // request as received, because its base64 text is case-sensitive. Lowering keeps the length,
    // so positions agree.
    const size_t at = lower.find(name) + name.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Protocol: binary\r\n"
                               "Sec-WebSocket-Accept: " + tcp::websocket::AcceptFor(key) +
                               "\r\n\r\n";
    co_await boost::asio::async_write(s, boost::asio::buffer(answer), boost::asio::use_awaitable);
    // Wait for the client's first request, then answer it in a masked frame.
    std::vector<uint8_t> buf(4096);
    co_await s.async_read_some(boost::asio::buffer(buf), boost::asio::use_awaitable);
    const std::string rtsp = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n";
    const uint8_t key_bytes[4] = {0x11, 0x22, 0x33, 0x44};
    // Two header bytes, four of masking key, then the payload: the 55-byte answer makes a frame of
    // 61.
    std::vector<uint8_t> frame(6 + rtsp.size());
    frame[0] = 0x82;
    // The top bit marks the frame as masked and the low seven hold the length: 0x80 | 55 is 0xB7.
    // This short form holds up to 125 bytes, so a longer answer would need another header.
    frame[1] = static_cast<uint8_t>(0x80 | rtsp.size());
    std::copy_n(key_bytes, 4, frame.begin() + 2);
    for (size_t i = 0; i < rtsp.size(); ++i) {
      // Masks as a client would: the first byte 'R', 0x52, becomes 0x43 with key byte 0x11. The
      // payload is valid once unmasked, so the mask is the one thing to object to.
      frame[6 + i] = static_cast<uint8_t>(rtsp[i]) ^ key_bytes[i % 4];
    }
    co_await boost::asio::async_write(s, boost::asio::buffer(frame), boost::asio::use_awaitable);
    // The client must close: reads end with EOF well within the bound.
    boost::asio::steady_timer timer(ioc_, 5s);
    // as_tuple turns a read error into a value. The || takes the first operation that completes
    // without throwing, so a thrown end of stream would not win and the timer would decide
    // instead.
    auto got = co_await (s.async_read_some(boost::asio::buffer(buf),
                                           boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                         timer.async_wait(boost::asio::use_awaitable));
    bool eof = false;
    if (got.index() == 0) {
      auto [ec, n] = std::get<0>(got);
      // A reset counts as closing too, since closing a socket with unread data can cause one.
      // Further data from the client, or the timer finishing first, gives false.
      eof = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }
    closed_.set_value(eof);
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::promise<bool> closed_;
  std::thread thread_;
};

TEST(RtspClient, RefusesMaskedFramesFromAWebSocketTransport) {
  MaskingWsServer server;
  auto closed = server.closed_by_client();
  Pull pull("rtsp://127.0.0.1:9/x#transport=" + server.url());
  // The masked answer comes to the client's first request, while the source is still being opened,
  // so there is no connection at all.
  EXPECT_FALSE(pull.conn());
  EXPECT_NE(pull.error().find("masked frame from the server"), std::string::npos) << pull.error();
  // 10s leave room for the server's own 5s limit, so a client that stays connected shows up as
  // false rather than as a missing result.
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get()) << "the client kept the connection open";
}

}  // namespace
}  // namespace vidaro::rtsp
