// The RTSP server against real peers on loopback: FFmpeg, ffprobe and GStreamer's rtspsrc play
// from it, FFmpeg publishes into it (ANNOUNCE/RECORD) and a WebSocket MJPEG client of the relay
// sees the pictures, and an exec source whose transcoder publishes back to it plays.
#include <sys/socket.h>
#include <turbojpeg.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/rotating_writer.h"
#include "relay/modules/api/api.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/shell/command.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using shell::Command;

// Runs the relay once for the suite, on loopback ports the system picks, and checks its RTSP
// server from outside with players and publishers started as child processes. The fixture starts
// the relay and feeds stream "av", which the playing tests share; the publishing tests make a
// stream of their own first and then send to its path. RtspRunPeer runs a peer to its end and
// returns its output, which the tests parse or search. Publisher keeps an FFmpeg running while
// another peer reads the same stream back. Streams from exec sources are fed through Feeds, whose
// threads last until the suite is torn down.
constexpr int kRtspWidth = 320, kRtspHeight = 240;
const std::string kSize = std::to_string(kRtspWidth) + "x" + std::to_string(kRtspHeight);

// H.264 that every player here decodes (openh264 in GStreamer takes baseline only).
const std::string kH264 = "-c:v libx264 -profile:v baseline -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p";
// Built from kSize while the program initialises, so kSize has to stay defined above it. With -re
// FFmpeg reads the pattern at its own 25 frames a second, so the source behaves like a live camera
// instead of running as fast as it can encode.
const std::string kTestsrc = "-re -f lavfi -i testsrc=size=" + kSize + ":rate=25";

// What a finished peer left behind: status is the start failure when the process could not be
// started, otherwise the result of Wait; out is its stdout and err its stderr.
struct PeerRun {
  Status status;
  std::string out, err;
};

// Runs a peer to its end (killed after `limit`), collecting what it printed.
PeerRun RtspRunPeer(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
  // stdout is read here in a loop while stderr arrives through a callback, so both are collected
  // while the peer runs and neither has to wait for the other. The callback fills r.err under mu,
  // which is taken again before r is returned.
  PeerRun r;
  Command cmd(std::move(argv));
  std::mutex mu;
  cmd.PipeStdout();
  cmd.SetStderr([&](std::span<const uint8_t> b) {
    std::lock_guard lock(mu);
    r.err.append(b.begin(), b.end());
  });
  r.status = cmd.Start();
  if (!r.status) return r;
  // One deadline covers both reading and waiting for the exit. With the default of 60s, a peer
  // that prints for 50s has 10s left to end.
  const auto deadline = Command::Clock::now() + limit;
  uint8_t buf[4096];
  for (;;) {
    auto n = cmd.ReadStdout(buf, deadline);
    // Zero bytes means the peer closed its stdout; an error, such as the deadline passing, ends
    // the loop too. What was read before that stays in r.out.
    if (!n || *n == 0) break;
    r.out.append(reinterpret_cast<char*>(buf), *n);
  }
  // A peer can close stdout and still run, or the loop may have ended at the deadline. Either way
  // it is closed once the deadline is over, and Wait then supplies the status.
  if (!cmd.WaitUntil(deadline)) (void)cmd.Close();
  r.status = cmd.Wait();
  std::lock_guard lock(mu);
  return r;
}

// True when the bytes are a JPEG of exactly this size whose picture data decodes too. The header
// alone would also accept a picture cut off after it, hence the second, full decode.
bool DecodesAs(const std::string& jpeg, int width, int height) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  bool ok = tjDecompressHeader3(tj, data, jpeg.size(), &w, &h, &sub, &cs) == 0 && w == width &&
            h == height;
  if (ok) {
    // Three bytes a pixel for TJPF_RGB: 320x240 needs 230400 bytes. The pitch of 0 passed below
    // means rows follow each other without padding, which matches this size.
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    ok = tjDecompress2(tj, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  return ok;
}

// Sources with arguments hold blanks, which the registry refuses from its API; the tests dial
// them through the registry's handlers and run them as external producers of a stream.
class Feeds {
 public:
  // Dials the source, attaches it to the stream and runs its Start on a thread of its own, because
  // Start stays busy while the source delivers. A failed dial returns its error and leaves the
  // stream and the lists as they were.
  Status Add(const std::shared_ptr<streams::Stream>& stream, const std::string& source) {
    auto prod = streams::GetProducer(source);
    if (!prod) return prod.error();
    stream->AddProducer(*prod);
    std::lock_guard lock(mu_);
    prods_.push_back(*prod);
    threads_.emplace_back([p = *prod] { (void)p->Start(); });
    return Status();
  }
  ~Feeds() {
    // Stops the producers before joining: a thread ends when its Start returns, so joining first
    // would wait on sources that are still running.
    for (auto& p : prods_) (void)p->Stop();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<core::Producer>> prods_;
  std::vector<std::thread> threads_;
};

class RtspServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_ = std::make_shared<tiltara::app::RotatingWriter>();  // "app.log" in the working folder
    tiltara::app::SetLogWriter(log_);
    // The listen addresses are set before Start. Port 0 lets the system choose a free port, so the
    // real ones are asked for afterwards.
    api::SetListen("127.0.0.1:0");
    rtsp::RTSPSettings s;
    s.Listen = "127.0.0.1:0";
    rtsp::SetSettings(s);
    Start("test", {});
    std::string addr = api::ListenAddr();
    ASSERT_FALSE(addr.empty());
    api_port_ = addr.substr(addr.rfind(':') + 1);
    ASSERT_FALSE(rtsp::ServerPort().empty());
    // A camera of the relay's own: H.264 video and AAC audio from transcoders' pipes.
    feeds_ = new Feeds();
    auto av = streams::New("av", {});
    ASSERT_TRUE(feeds_->Add(av, "exec:ffmpeg -hide_banner -v error " + kTestsrc + " " + kH264 +
                                    " -f h264 -").ok());
    ASSERT_TRUE(feeds_->Add(av, "exec:ffmpeg -hide_banner -v error -re -f lavfi -i "
                                "sine=frequency=440:sample_rate=48000 -c:a aac -f adts -").ok());
  }
  static void TearDownTestSuite() {
    // Ends the transcoders and joins their threads while the process still runs normally. Deleting
    // is harmless when setup returned before feeds_ was made, as the pointer is null then.
    delete feeds_;
    feeds_ = nullptr;
  }

  // The path brings its own leading slash and may carry a query, as in "/av?video", which asks for
  // the video alone.
  static std::string Url(const std::string& path) {
    return "rtsp://127.0.0.1:" + rtsp::ServerPort() + path;
  }

  static inline std::string api_port_;
  static inline Feeds* feeds_ = nullptr;
  static inline std::shared_ptr<tiltara::app::RotatingWriter> log_;
};

TEST_F(RtspServer, FfprobeReportsCodecsAndSizes) {
  PeerRun r = RtspRunPeer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-of", "json",
                           "-show_streams", Url("/av")});
  ASSERT_TRUE(r.status.ok()) << r.status.error().text() << r.err;
  // With exceptions turned off, bad JSON gives a discarded value, which the next line reports
  // together with the text.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  // Keyed by codec name so that the test does not depend on the order in which the tracks are
  // listed.
  std::map<std::string, nlohmann::json> by_codec;
  for (const auto& s : j["streams"]) by_codec[s.value("codec_name", "")] = s;
  ASSERT_TRUE(by_codec.contains("h264")) << r.out;
  EXPECT_EQ(by_codec["h264"].value("width", 0), kRtspWidth);
  EXPECT_EQ(by_codec["h264"].value("height", 0), kRtspHeight);
  ASSERT_TRUE(by_codec.contains("aac")) << r.out;
  // ffprobe writes the sample rate as a JSON string but width and height as numbers, hence the
  // different defaults.
  EXPECT_EQ(by_codec["aac"].value("sample_rate", ""), "48000");
}

TEST_F(RtspServer, FfmpegDecodesFrames) {
  PeerRun r = RtspRunPeer({"ffmpeg", "-hide_banner", "-v", "error", "-rtsp_transport", "tcp", "-i",
                           Url("/av?video"), "-frames:v", "50", "-f", "framemd5", "-"});
  ASSERT_TRUE(r.status.ok()) << r.status.error().text() << r.err;
  size_t frames = 0;
  // framemd5 writes one line a frame, starting with the stream index, and header lines starting
  // with '#'. Counting "\n0," therefore counts the frames of stream 0; at++ steps past a match so
  // that it is not found again.
  for (size_t at = 0; (at = r.out.find("\n0,", at)) != std::string::npos; at++) frames++;
  EXPECT_EQ(frames, 50u) << r.err;
}

TEST_F(RtspServer, GstreamerRtspsrcDecodesFrames) {
  PeerRun r = RtspRunPeer({"/usr/bin/python3", GST_PLAYER, Url("/av?video"), "--codec", "h264",
                           "--frames", "25", "--timeout", "40"});
  ASSERT_TRUE(r.status.ok()) << r.status.error().text() << r.err << r.out;
  EXPECT_NE(r.out.find("frames=25 width=320 height=240"), std::string::npos) << r.out;
}

// FFmpeg publishes MJPEG with ANNOUNCE/RECORD into the stream `name`.
class Publisher {
 public:
  // RTP's JPEG payload carries no Huffman tables, so the encoder must use the default ones for the
  // receiver to rebuild the pictures.
  explicit Publisher(const std::string& url)
      : cmd_({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
              "testsrc=size=" + kSize + ":rate=10", "-c:v", "mjpeg", "-huffman", "default",
              "-pix_fmt", "yuvj420p", "-q:v", "5", "-rtsp_transport", "tcp", "-f", "rtsp", url}) {
    cmd_.SetStderr([this](std::span<const uint8_t> b) {
      std::lock_guard lock(mu_);
      err_.append(b.begin(), b.end());
    });
  }
  // Closes the process in the body, while mu_ and err_, which its stderr callback uses, still
  // exist; declared after cmd_, they are destroyed before it.
  ~Publisher() { (void)cmd_.Close(); }
  // Starts and waits until the stream has the publisher as a producer.
  bool Arrive(const std::shared_ptr<streams::Stream>& stream) {
    if (!cmd_.Start()) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (stream->producers().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    // Asks once more after the loop, so a publisher that arrives during the last sleep still
    // counts.
    return !stream->producers().empty();
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  Command cmd_;
  std::mutex mu_;
  std::string err_;
};

TEST_F(RtspServer, PublishedStreamPlaysBack) {
  // The stream has to exist before FFmpeg announces to its path; a path without a stream is
  // answered with 404.
  auto stream = streams::New("pub2", {});
  Publisher publisher(Url("/pub2"));
  ASSERT_TRUE(publisher.Arrive(stream)) << "the publisher never arrived: " << publisher.Err();
  PeerRun r = RtspRunPeer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-of", "json",
                           "-show_streams", Url("/pub2")});
  ASSERT_TRUE(r.status.ok()) << r.status.error().text() << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  ASSERT_EQ(j["streams"].size(), 1u) << r.out;
  EXPECT_EQ(j["streams"][0].value("codec_name", ""), "mjpeg");
  EXPECT_EQ(j["streams"][0].value("width", 0), kRtspWidth);
  EXPECT_EQ(j["streams"][0].value("height", 0), kRtspHeight);
}

// A publisher to a path that names no stream is told so at once.
TEST_F(RtspServer, PublishedStreamToNoPathIsRefused) {
  // -t 5 bounds the clip: were the publisher let in, FFmpeg would finish normally after it and the
  // status check would fail, well inside the 30s limit.
  PeerRun r = RtspRunPeer({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re", "-f",
                           "lavfi", "-i", "testsrc=size=" + kSize + ":rate=10", "-t", "5", "-c:v",
                           "mjpeg", "-rtsp_transport", "tcp", "-f", "rtsp", Url("/nostream")},
                          30s);
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.err.find("404 Not Found"), std::string::npos) << r.err;
}

// AAC published as MP4A-LATM (a codec the relay only passes on) plays as the audio it is.
TEST_F(RtspServer, PublishedStreamOfLatmAudioPlaysAsAudio) {
  auto stream = streams::New("latm", {});
  Command pub({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=44100", "-c:a", "aac", "-rtpflags", "latm",
               "-rtsp_transport", "tcp", "-f", "rtsp", Url("/latm")});
  ASSERT_TRUE(pub.Start().ok());
  // Plays only once the publisher is attached, as the stream has no other source to offer ffprobe.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (stream->producers().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(stream->producers().empty());
  PeerRun r = RtspRunPeer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-of", "json",
                           "-show_streams", Url("/latm")});
  (void)pub.Close();
  ASSERT_TRUE(r.status.ok()) << r.status.error().text() << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  ASSERT_EQ(j["streams"].size(), 1u) << r.out;
  EXPECT_EQ(j["streams"][0].value("codec_type", ""), "audio") << r.out;
  // 44100 is the rate of the published tone, unlike the 48000 of the suite's own "av" stream.
  EXPECT_EQ(j["streams"][0].value("sample_rate", ""), "44100") << r.out;
}

// FFmpeg publishes MJPEG with ANNOUNCE/RECORD; the relay's WebSocket MJPEG output shows it.
TEST_F(RtspServer, PublishedPicturesReachAWebSocketClient) {
  auto stream = streams::New("pub", {});
  Publisher publisher(Url("/pub"));
  ASSERT_TRUE(publisher.Arrive(stream)) << "the publisher never arrived: " << publisher.Err();

  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  asio::ip::tcp::resolver resolver(ioc);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", api_port_));
  // A client still waiting after this fails the test instead of hanging it.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The reads below block without a limit of their own. Shutting the socket down from this thread
  // makes a blocked read return with an error.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 30s, [&] { return done; })) {
      ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
    }
  });
  ws.handshake("127.0.0.1:" + api_port_, "/api/ws?src=pub&media=video");
  ws.write(asio::buffer(std::string(R"({"type":"mjpeg"})")));
  int pictures = 0;
  std::string texts;
  // Stops at ten good pictures or after 40 messages, so text or broken pictures cannot keep the
  // loop going. One text message followed by good pictures ends it after 11.
  for (int i = 0; i < 40 && pictures < 10; i++) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) {
      ADD_FAILURE() << "message " << i << ": " << ec.message();
      // Leaves the loop rather than the test, because the watchdog still has to be told and
      // joined.
      break;
    }
    std::string msg = beast::buffers_to_string(buf.data());
    if (!ws.got_binary()) {
      texts += msg + "\n";
      continue;
    }
    if (DecodesAs(msg, kRtspWidth, kRtspHeight)) {
      pictures++;
    } else {
      texts += "undecodable binary " + std::to_string(msg.size()) + "\n";
    }
  }
  {
    // done changes under the mutex, so the watchdog cannot miss the wake-up between testing it and
    // going to sleep.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_EQ(pictures, 10) << texts << publisher.Err();
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}

// The exec source's transcoder publishes back to the server ({output}); the stream plays.
TEST_F(RtspServer, ExecOutputPublishesBackAndPlays) {
  // The dial waits until the transcoder has published back.
  ASSERT_TRUE(feeds_->Add(streams::New("looped", {}),
                          "exec:ffmpeg -hide_banner -v error " + kTestsrc + " " + kH264 +
                              " -rtsp_transport tcp -f rtsp {output}").ok());
  // Needs no polling of producers() as with Publisher: when Add has succeeded, the transcoder is
  // already attached.
  PeerRun r = RtspRunPeer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-of", "json",
                           "-show_streams", Url("/looped")});
  ASSERT_TRUE(r.status.ok()) << r.status.error().text() << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  ASSERT_EQ(j["streams"].size(), 1u) << r.out;
  EXPECT_EQ(j["streams"][0].value("codec_name", ""), "h264");
  EXPECT_EQ(j["streams"][0].value("width", 0), kRtspWidth);
  EXPECT_EQ(j["streams"][0].value("height", 0), kRtspHeight);
}

}  // namespace
}  // namespace vidaro
