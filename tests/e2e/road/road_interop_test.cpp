// The live road end to end: an RTSP camera (GStreamer) -> the "ffmpeg:" source -> MJPEG outputs,
// checked with independent peers (FFmpeg, curl, a WebSocket client, libjpeg-turbo).
#include <dirent.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay/modules/api/api.h"
#include "relay/modules/app/event_log.h"
#include "relay/pkg/shell/command.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using shell::Command;

constexpr int kRoadWidth = 320, kRoadHeight = 240;

struct RoadSize {
  int width = 0, height = 0;
};

// Decodes a whole JPEG; {0, 0} when it does not decode.
RoadSize RoadDecode(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  RoadSize out;
  if (tjDecompressHeader3(tj, data, jpeg.size(), &w, &h, &sub, &cs) == 0) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    if (tjDecompress2(tj, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) out = {w, h};
  }
  tjDestroy(tj);
  return out;
}

// Exactly one picture: starts with SOI, ends with EOI, and no second SOI follows an EOI inside.
bool OnePicture(const std::string& b) {
  if (b.size() < 4 || b.compare(0, 2, "\xFF\xD8") != 0 || b.compare(b.size() - 2, 2, "\xFF\xD9") != 0) {
    return false;
  }
  return b.find("\xFF\xD9\xFF\xD8") == std::string::npos;
}

// Transcoders started by the relay (children of this process).
int CountChildren(const std::string& comm) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, name, state, ppid;
    if (stat >> pid >> name >> state >> ppid && name == "(" + comm + ")" &&
        ppid == std::to_string(getpid())) {
      ++n;
    }
  }
  closedir(d);
  return n;
}

std::string UrlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class Road : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    camera_ = new Command({"/usr/bin/python3", ROAD_CAMERA, "--width", std::to_string(kRoadWidth),
                           "--height", std::to_string(kRoadHeight), "--ignore-stdin"});
    camera_->PipeStdout();
    ASSERT_TRUE(camera_->Start().ok());
    std::string line;
    uint8_t c;
    const auto deadline = Command::Clock::now() + 20s;
    while (line.find('\n') == std::string::npos) {
      auto n = camera_->ReadStdout({&c, 1}, deadline);
      ASSERT_TRUE(n.ok() && *n == 1) << "the camera printed no address";
      line.push_back(static_cast<char>(c));
    }
    camera_url_ = line.substr(0, line.size() - 1);

    api::SetListen("127.0.0.1:0");
    Start("test", {});
    std::string addr = api::ListenAddr();
    ASSERT_FALSE(addr.empty());
    port_ = addr.substr(addr.rfind(':') + 1);
  }
  static void TearDownTestSuite() {
    if (camera_) (void)camera_->Close();
    delete camera_;
    camera_ = nullptr;
  }

  static std::string Base() { return "http://127.0.0.1:" + port_; }

  // curl: "<status> <content type>" and the body in `body`.
  static std::string Curl(std::vector<std::string> args, std::string* body = nullptr) {
    char path[] = "/tmp/road-body-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    std::vector<std::string> argv = {"curl", "-s", "-m", "30", "-o", path, "-w",
                                     "%{http_code} %{content_type}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = Command::Output(argv, 40s);
    if (body) {
      std::ifstream f(path, std::ios::binary);
      *body = std::string(std::istreambuf_iterator<char>(f), {});
    }
    unlink(path);
    return out ? *out : "curl failed: " + out.error().text();
  }

  static void PutStream(const std::string& name, const std::string& src) {
    std::string status =
        Curl({"-X", "PUT", Base() + "/api/streams?name=" + name + "&src=" + UrlEncode(src)});
    ASSERT_TRUE(status.starts_with("200")) << status;
  }

  // A WebSocket client of "api/ws" for one stream.
  struct Client {
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws{ioc};

    void Open(const std::string& port, const std::string& src) {
      asio::ip::tcp::resolver resolver(ioc);
      asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
      ws.next_layer().set_option(asio::socket_base::receive_buffer_size(1 << 20));
      ws.handshake("127.0.0.1:" + port, "/api/ws?src=" + src + "&media=video");
    }
    // The next message, text or binary, within the time the read may take.
    std::string Read(bool* binary) {
      beast::flat_buffer buf;
      ws.read(buf);
      *binary = ws.got_binary();
      return beast::buffers_to_string(buf.data());
    }
  };

  static Command* camera_;
  static std::string camera_url_;
  static std::string port_;
};

Command* Road::camera_ = nullptr;
std::string Road::camera_url_;
std::string Road::port_;

class RoadMjpeg : public Road {};
class RoadFailure : public Road {};

TEST_F(RoadMjpeg, WebSocketGetsWholePicturesAndTheTranscoderEndsWithTheClient) {
  PutStream("Quvo", "ffmpeg:" + camera_url_ + "#video=mjpeg#input=myinput");
  EXPECT_EQ(CountChildren("ffmpeg"), 0);
  {
    Client client;
    client.Open(port_, "Quvo");
    client.ws.write(asio::buffer(std::string(R"({"type":"mjpeg"})")));
    bool binary = false;
    std::string reply = client.Read(&binary);
    ASSERT_FALSE(binary);
    EXPECT_EQ(nlohmann::json::parse(reply, nullptr, false), nlohmann::json({{"type", "mjpeg"}}));
    // The first message may hold what arrived before the writer attached; later ones are
    // exactly one picture each.
    for (int i = 0; i < 30; ++i) {
      std::string msg;
      try {
        msg = client.Read(&binary);
      } catch (const std::exception& e) {
        FAIL() << "message " << i << ": " << e.what();
      }
      ASSERT_TRUE(binary);
      if (i == 0) continue;
      ASSERT_TRUE(OnePicture(msg)) << "message " << i << " of " << msg.size() << " bytes";
      RoadSize s = RoadDecode(msg);
      ASSERT_EQ(s.width, kRoadWidth);
      ASSERT_EQ(s.height, kRoadHeight);
    }
    EXPECT_EQ(CountChildren("ffmpeg"), 1);
    beast::error_code ec;  // how the server ends the closing handshake is not under test here
    client.ws.close(websocket::close_code::normal, ec);
  }
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (CountChildren("ffmpeg") > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(CountChildren("ffmpeg"), 0) << "the transcoder outlived its last client by 2 s";
}

TEST_F(RoadMjpeg, FFmpegReadsTheMultipartStream) {
  PutStream("Quvo", "ffmpeg:" + camera_url_ + "#video=mjpeg#input=myinput");
  Command reader({"ffmpeg", "-hide_banner", "-v", "error", "-f", "mpjpeg", "-i",
                  Base() + "/api/stream.mjpeg?src=Quvo", "-frames:v", "10", "-f", "null", "-"});
  std::string err;
  std::mutex mu;
  reader.SetStderr([&](std::span<const uint8_t> b) {
    std::lock_guard lock(mu);
    err.append(b.begin(), b.end());
  });
  ASSERT_TRUE(reader.Start().ok());
  if (!reader.WaitUntil(Command::Clock::now() + 60s)) (void)reader.Close();
  Status st = reader.Wait();
  EXPECT_TRUE(st.ok()) << st.error().text();
  std::lock_guard lock(mu);
  EXPECT_EQ(err, "");
}

TEST_F(RoadMjpeg, FrameJpegAnswersOnePicture) {
  PutStream("Quvo", "ffmpeg:" + camera_url_ + "#video=mjpeg#input=myinput");
  std::string body;
  std::string status = Curl({Base() + "/api/frame.jpeg?src=Quvo"}, &body);
  EXPECT_EQ(status, "200 image/jpeg");
  EXPECT_TRUE(OnePicture(body));
  RoadSize s = RoadDecode(body);
  EXPECT_EQ(s.width, kRoadWidth);
  EXPECT_EQ(s.height, kRoadHeight);

  EXPECT_TRUE(Curl({Base() + "/api/frame.jpeg?src=Nothing"}).starts_with("404"));
}

TEST_F(RoadMjpeg, MultipartUpload) {
  // FFmpeg's own multipart JPEG output, posted as a stream's producer.
  char path[] = "/tmp/road-upload-XXXXXX";
  close(mkstemp(path));
  auto made = Command::Output({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc=size=160x120:rate=5", "-frames:v", "3", "-f", "mpjpeg",
                               path},
                              30s);
  ASSERT_TRUE(made.ok()) << made.error().text();
  PutStream("Upload", "ffmpeg:" + camera_url_ + "#video=mjpeg#input=myinput");
  EXPECT_EQ(Curl({"--data-binary", std::string("@") + path,
                  Base() + "/api/stream.mjpeg?dst=Upload"}),
            "200 ");
  // An unknown stream is refused before the body is read.
  EXPECT_TRUE(Curl({"--data-binary", std::string("@") + path,
                    Base() + "/api/stream.mjpeg?dst=Nothing"}).starts_with("404"));
  unlink(path);
}

TEST_F(RoadFailure, ApiFfmpegRefusals) {
  PutStream("Target", "ffmpeg:" + camera_url_ + "#video=mjpeg#input=myinput");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string status;
  };
  const Case kCases[] = {
      {"wrong_method", {Base() + "/api/ffmpeg?dst=Target&live=rtsp://x/y"}, "405"},
      {"unknown_stream", {"-X", "POST", Base() + "/api/ffmpeg?dst=Nothing&live=rtsp://x/y"}, "404"},
      {"file_with_blank_even_with_live",
       {"-X", "POST", Base() + "/api/ffmpeg?dst=Target&file=a%20b&live=rtsp://x/y"}, "400"},
      {"text_with_quote", {"-X", "POST", Base() + "/api/ffmpeg?dst=Target&text=it%27s"}, "400"},
      {"nothing_given", {"-X", "POST", Base() + "/api/ffmpeg?dst=Target"}, "400"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Curl(c.args).starts_with(c.status));
  }
}

TEST_F(RoadFailure, TranscoderErrorReachesClient) {
  // A camera address where nothing listens: the transcoder fails with its own words.
  PutStream("Broken", "ffmpeg:rtsp://127.0.0.1:9/none#video=mjpeg#input=myinput");
  Client client;
  client.Open(port_, "Broken");
  client.ws.write(asio::buffer(std::string(R"({"type":"mjpeg"})")));
  bool binary = false;
  std::string reply = client.Read(&binary);
  auto msg = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_EQ(msg.value("type", ""), "error") << reply;
  const std::string value = msg.value("value", "");
  EXPECT_TRUE(value.starts_with("mjpeg: ")) << value;
  EXPECT_NE(value.find("Connection refused"), std::string::npos) << value;
  // The client is told; at the default level the exec source logs no event of a pipe's failure.
  EXPECT_EQ(app::MemoryLog().Contents().find("[exec]"), std::string::npos);

  // Text that would add options to the transcoder is refused before anything runs.
  PutStream("Sneaky", "ffmpeg:rtsp://127.0.0.1:9/x#video=-filter_complex#input=myinput");
  Client sneaky;
  sneaky.Open(port_, "Sneaky");
  sneaky.ws.write(asio::buffer(std::string(R"({"type":"mjpeg"})")));
  reply = sneaky.Read(&binary);
  EXPECT_NE(reply.find("would add arguments"), std::string::npos) << reply;
  EXPECT_EQ(CountChildren("ffmpeg"), 0);
}

// The transcoder's error names its input, camera password included: every answer and event
// that carries the error names the address with the password masked.
TEST_F(RoadFailure, CameraPasswordIsMaskedInEveryAnswerAndEvent) {
  constexpr const char* kPassword = "FfSecret5";
  PutStream("Secret", "ffmpeg:rtsp://admin:FfSecret5@127.0.0.1:9/x#video=mjpeg");
  const std::string offer =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
      "DD:EE:FF\r\na=setup:actpass\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
      "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n";
  struct HttpCase {
    const char* name;
    std::vector<std::string> args;
  };
  const HttpCase kHttp[] = {
      {"streams probe", {Base() + "/api/streams?src=Secret&video"}},
      {"stream.mp4", {Base() + "/api/stream.mp4?src=Secret"}},
      {"frame.mp4", {Base() + "/api/frame.mp4?src=Secret"}},
      {"frame.jpeg", {Base() + "/api/frame.jpeg?src=Secret"}},
      {"stream.mjpeg", {Base() + "/api/stream.mjpeg?src=Secret"}},
      {"webrtc",
       {"-X", "POST", "-H", "Content-Type: application/sdp", "--data-binary", offer,
        Base() + "/api/webrtc?src=Secret"}},
  };
  for (const HttpCase& c : kHttp) {
    SCOPED_TRACE(c.name);
    std::string body;
    std::string status = Curl(c.args, &body);
    EXPECT_TRUE(status.starts_with("500")) << status << " " << body;
    EXPECT_NE(body.find("rtsp://admin:***@127.0.0.1:9/x"), std::string::npos) << body;
    EXPECT_EQ(body.find(kPassword), std::string::npos) << body;
  }
  struct WsCase {
    const char* type;
    nlohmann::json value;
  };
  const WsCase kWs[] = {
      {"mjpeg", nullptr}, {"mse", nullptr}, {"mp4", nullptr}, {"webrtc/offer", offer}};
  for (const WsCase& c : kWs) {
    SCOPED_TRACE(c.type);
    Client client;
    client.Open(port_, "Secret");
    nlohmann::json msg = {{"type", c.type}};
    if (!c.value.is_null()) msg["value"] = c.value;
    client.ws.write(asio::buffer(msg.dump()));
    bool binary = false;
    auto reply = nlohmann::json::parse(client.Read(&binary), nullptr, false);
    ASSERT_EQ(reply.value("type", ""), "error") << reply;
    const std::string value = reply.value("value", "");
    EXPECT_TRUE(value.starts_with(std::string(c.type) + ": ")) << value;
    EXPECT_NE(value.find("rtsp://admin:***@127.0.0.1:9/x"), std::string::npos) << value;
    EXPECT_EQ(value.find(kPassword), std::string::npos) << value;
  }
  const std::string log = app::MemoryLog().Contents();
  EXPECT_NE(log.find("rtsp://admin:***@127.0.0.1:9/x"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

}  // namespace
}  // namespace vidaro
