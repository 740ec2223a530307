// MPEG-TS and FLV made by real FFmpeg, read by the relay from a pipe, a TCP listener and a
// pushed request body, and played back out of it as single JPEG pictures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "relay/core/node.h"
#include "relay/modules/api/api.h"
#include "relay/modules/http/sources.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/magic/producers.h"
#include "relay/pkg/shell/command.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using shell::Command;

const std::vector<std::string> kSource = {
    "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=15", "-f", "lavfi", "-i",
    "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast", "-g", "15",
    "-c:a", "aac"};

std::vector<std::string> Ffmpeg(std::vector<std::string> tail, bool realtime = true) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-v", "error"};
  if (realtime) argv.push_back("-re");
  argv.insert(argv.end(), kSource.begin(), kSource.end());
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

// A loopback port nobody listens on right now, for a peer that cannot report its own.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits (bounded) until something listens on the loopback port, without connecting to it: a
// peer that serves one client only must keep that client for the relay.
bool WaitListening(const std::string& port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(std::stoi(port)));
  for (int i = 0; i < 150; ++i) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    while (std::getline(f, line)) {
      // "sl local_address rem_address st": local 0100007F:PORT, state 0A is LISTEN.
      std::istringstream in(line);
      std::string sl, local, remote, state;
      in >> sl >> local >> remote >> state;
      if (local.ends_with(want) && state == "0A") return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class PipeReader : public core::Reader, public core::Closer {
 public:
  explicit PipeReader(std::shared_ptr<Command> cmd) : cmd_(std::move(cmd)) {}
  core::IoResult Read(core::MutableBytes dst) override {
    auto n = cmd_->ReadStdout(dst);
    if (!n) return {0, n.error()};
    if (*n == 0) return {0, core::Eof()};
    return {*n, {}};
  }
  Status Close() override { return cmd_->Close(); }

 private:
  std::shared_ptr<Command> cmd_;
};

std::vector<std::string> CodecNames(const core::Medias& medias) {
  std::vector<std::string> out;
  for (const auto& m : medias) out.push_back(m->Kind + ":" + m->Codecs.at(0)->Name);
  std::sort(out.begin(), out.end());
  return out;
}

class Relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api::SetListen("127.0.0.1:0");
    Start("test", {});
    std::string addr = api::ListenAddr();
    ASSERT_FALSE(addr.empty());
    base_ = "http://127.0.0.1:" + addr.substr(addr.rfind(':') + 1);
  }
  // curl: the status code; the body in `body`.
  static std::string Curl(std::vector<std::string> args, Bytes* body = nullptr) {
    char tmpl[] = "/tmp/demux-interop-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    std::vector<std::string> argv = {"curl", "-s", "-o", tmpl, "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = Command::Output(argv, 60s);
    if (body) {
      std::ifstream f(tmpl, std::ios::binary);
      *body = Bytes(std::istreambuf_iterator<char>(f), {});
    }
    unlink(tmpl);
    return out ? *out : "curl failed: " + out.error().text();
  }
  // A picture of the stream, decoded: its width and height (0 when it is none).
  static std::pair<int, int> Picture(const std::string& query) {
    Bytes jpeg;
    EXPECT_EQ(Curl({"-m", "40", base_ + "/api/frame.jpeg?" + query}, &jpeg), "200")
        << std::string(jpeg.begin(), jpeg.end());
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) != 0) w = h = 0;
    Bytes pixels(static_cast<size_t>(w) * h * 3);
    if (w > 0 && tjDecompress2(tj, jpeg.data(), jpeg.size(), pixels.data(), w, 0, h, TJPF_RGB, 0) != 0) {
      w = h = 0;
    }
    tjDestroy(tj);
    return {w, h};
  }
  // The codecs ffprobe finds in "api/stream.mp4", sorted and joined by commas.
  static std::string Mp4Codecs(const std::string& query) {
    Bytes mp4;
    EXPECT_EQ(Curl({"-m", "40", base_ + "/api/stream.mp4?" + query}, &mp4), "200");
    char tmpl[] = "/tmp/demux-interop-mp4-XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_EQ(write(fd, mp4.data(), mp4.size()), static_cast<ssize_t>(mp4.size()));
    close(fd);
    auto out = Command::Output({"ffprobe", "-v", "error", "-of", "csv=p=0", "-show_entries",
                                "stream=codec_name", tmpl},
                               30s);
    unlink(tmpl);
    if (!out) return "ffprobe failed: " + out.error().text();
    std::vector<std::string> names;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
    return joined;
  }
  static std::string base_;
};
std::string Relay::base_;

// ---- Readers: format detection on FFmpeg's output pipe ----

class ReadersInterop : public Relay, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadersInterop, TracksAndPictures) {
  const std::string format = GetParam();
  auto cmd = std::make_shared<Command>(Ffmpeg({"-t", "20", "-f", format, "-"}));
  cmd->PipeStdout();
  ASSERT_TRUE(cmd->Start().ok());
  auto prod = magic::Open(std::make_shared<PipeReader>(cmd));
  ASSERT_TRUE(prod.ok()) << prod.error().text();
  EXPECT_EQ(CodecNames((*prod)->GetMedias()),
            (std::vector<std::string>{"audio:MPEG4-GENERIC", "video:H264"}));
  auto* conn = dynamic_cast<core::Connection*>(prod->get());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->FormatName, format);

  const std::string name = "pipe_" + format;
  auto stream = streams::New(name, {});
  stream->AddProducer(*prod);
  std::thread reader([p = *prod] { (void)p->Start(); });
  EXPECT_EQ(Picture("src=" + name), std::make_pair(320, 240));
  EXPECT_EQ(Picture("src=" + name + "&width=160&height=120&rotate=90"), std::make_pair(120, 160));
  EXPECT_EQ(Picture("src=" + name + "&w=-2&h=120"), std::make_pair(160, 120));  // aspect kept
  (void)(*prod)->Stop();
  (void)cmd->Close();
  reader.join();
  stream->RemoveProducer(*prod);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReadersInterop, ::testing::Values("mpegts", "flv"));

// FLV from x264 with B-frames, played out as MP4: frames keep their display times (later than
// their decoding times for frames shown after a B-frame), as ffprobe reads them.
TEST_F(ReadersInterop, FlvBFramesKeepTheirDisplayTimes) {
  const std::vector<std::string> argv = {
      "ffmpeg", "-hide_banner", "-v", "error", "-re", "-f", "lavfi", "-i",
      "testsrc2=size=320x240:rate=15", "-t", "20", "-c:v", "libx264", "-preset", "veryfast",
      "-bf", "2", "-g", "15", "-f", "flv", "-"};
  auto cmd = std::make_shared<Command>(argv);
  cmd->PipeStdout();
  ASSERT_TRUE(cmd->Start().ok());
  auto prod = magic::Open(std::make_shared<PipeReader>(cmd));
  ASSERT_TRUE(prod.ok()) << prod.error().text();
  auto stream = streams::New("flv_bframes", {});
  stream->AddProducer(*prod);
  std::thread reader([p = *prod] { (void)p->Start(); });

  Bytes mp4;
  EXPECT_EQ(Curl({"-m", "40", base_ + "/api/stream.mp4?src=flv_bframes&duration=3"}, &mp4), "200");
  char tmpl[] = "/tmp/demux-interop-bframes-XXXXXX";
  const int fd = mkstemp(tmpl);
  EXPECT_EQ(write(fd, mp4.data(), mp4.size()), static_cast<ssize_t>(mp4.size()));
  close(fd);
  auto out = Command::Output({"ffprobe", "-v", "error", "-select_streams", "v", "-of", "csv=p=0",
                              "-show_entries", "packet=pts,dts", tmpl},
                             30s);
  unlink(tmpl);
  ASSERT_TRUE(out.ok()) << out.error().text();
  int packets = 0, later = 0, earlier = 0;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const long long pts = std::stoll(line.substr(0, comma));
    const long long dts = std::stoll(line.substr(comma + 1));
    ++packets;
    later += pts > dts;
    earlier += pts < dts;
  }
  EXPECT_GT(packets, 10);
  EXPECT_GT(later, 0) << *out;
  EXPECT_EQ(earlier, 0) << *out;

  (void)(*prod)->Stop();
  (void)cmd->Close();
  reader.join();
  stream->RemoveProducer(*prod);
  streams::Delete("flv_bframes");
}

class BytesReader : public core::Reader {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  core::IoResult Read(core::MutableBytes dst) override {
    if (at_ == data_.size()) return {0, core::Eof()};
    const size_t n = std::min(dst.size(), data_.size() - at_);
    std::memcpy(dst.data(), data_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

// Two of FFmpeg's transport streams joined: H.265 follows H.264 on the same PID, under a map of
// the same version. The H.264 track gets the H.264 frames only, and the producer ends where the
// map stops listing it, so nothing downstream takes H.265 for H.264.
TEST_F(ReadersInterop, JoinedStreamThatChangesCodecEnds) {
  auto part = [](const char* codec) {
    auto out = Command::Output({"ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=160x120:rate=10", "-t", "1", "-c:v", codec,
                                "-g", "5", "-f", "mpegts", "-"},
                               60s);
    return out ? *out : std::string();
  };
  const std::string h264 = part("libx264"), h265 = part("libx265");
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(h265.empty());
  auto prod = magic::Open(std::make_shared<BytesReader>(h264 + h265));
  ASSERT_TRUE(prod.ok()) << prod.error().text();
  ASSERT_EQ(CodecNames((*prod)->GetMedias()), std::vector<std::string>{"video:H264"});
  auto media = (*prod)->GetMedias().front();
  auto track = (*prod)->GetTrack(media, media->Codecs.front());
  ASSERT_TRUE(track.ok());
  auto sender = core::NewSender(media, media->Codecs.front());
  std::atomic<int> frames{0};
  sender->Handler = [&](const core::PacketPtr&) { ++frames; };
  sender->HandleRTP(**track);
  Status end = (*prod)->Start();
  sender->Close();
  sender->Wait();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "mpegts: the program map no longer lists H264");
  EXPECT_LE(frames.load(), 10);  // one second at 10 frames a second
}

// ---- TCP: FFmpeg listening, the relay dialling "tcp://" when a consumer comes ----

class TcpInterop : public Relay, public ::testing::WithParamInterface<const char*> {};

TEST_P(TcpInterop, ListenerIsDialledAndPlayed) {
  const std::string format = GetParam();
  const std::string port = std::to_string(FreePort());
  Command server(Ffmpeg({"-t", "60", "-f", format, "tcp://127.0.0.1:" + port + "?listen=1"}));
  ASSERT_TRUE(server.Start().ok());
  ASSERT_TRUE(WaitListening(port));
  const std::string name = "tcp_" + format;
  ASSERT_TRUE(streams::New(name, {"tcp://127.0.0.1:" + port}));
  EXPECT_EQ(Picture("src=" + name + "&w=200&h=100"), std::make_pair(200, 100));

  (void)server.Close();
  streams::Delete(name);
}

INSTANTIATE_TEST_SUITE_P(Formats, TcpInterop, ::testing::Values("mpegts", "flv"));

// ---- Push: FFmpeg sending MPEG-TS in the body of its request to "api/stream" ----

class PushInterop : public Relay {};

TEST_F(PushInterop, PushedStreamReachesAClientWhileItGoesOn) {
  ASSERT_TRUE(streams::New("push1", {}));
  Command pusher(Ffmpeg({"-t", "60", "-f", "mpegts", "-method", "POST",
                         base_ + "/api/stream?dst=push1"}));
  ASSERT_TRUE(pusher.Start().ok());
  // The push becomes the stream's producer once FFmpeg has sent its first bytes.
  auto stream = streams::Get("push1");
  for (int i = 0; i < 200 && stream->producers().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(stream->producers().empty());
  EXPECT_EQ(Picture("src=push1&rotate=180"), std::make_pair(320, 240));
  EXPECT_FALSE(pusher.Done()) << "the push is still going on";
  (void)pusher.Close();

  EXPECT_EQ(Curl({"-X", "POST", "--data-binary", "xyz", base_ + "/api/stream?dst=nothing"}), "404");
  // Noise longer than what detection looks at.
  char noise[] = "/tmp/demux-noise-XXXXXX";
  close(mkstemp(noise));
  {
    std::ofstream f(noise, std::ios::binary);
    f << std::string(5000, 'n');
  }
  Bytes body;
  EXPECT_EQ(Curl({"-X", "POST", "--data-binary", std::string("@") + noise,
                  base_ + "/api/stream?dst=push1"}, &body), "500");
  unlink(noise);
  EXPECT_NE(std::string(body.begin(), body.end()).find("magic: unsupported header: 6e6e6e6e"),
            std::string::npos);
  streams::Delete("push1");
}

// ---- HTTP: FFmpeg's own HTTP server, its HLS muxer behind a small file server, a JPEG ----

class HttpInterop : public Relay {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/demux-http-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    for (auto& c : peers_) (void)c->Close();
    peers_.clear();
    (void)Command::Output({"rm", "-rf", dir_}, 10s);
  }
  Command& Peer(std::vector<std::string> argv) {
    peers_.push_back(std::make_unique<Command>(std::move(argv)));
    EXPECT_TRUE(peers_.back()->Start().ok());
    return *peers_.back();
  }
  // A file server over the scratch folder; returns its address once it answers.
  std::string FileServer() {
    const std::string port = std::to_string(FreePort());
    Peer({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir_, port});
    const std::string base = "http://127.0.0.1:" + port;
    for (int i = 0; i < 100 && Curl({"-m", "2", base + "/"}) != "200"; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return base;
  }
  std::string dir_;
  std::vector<std::unique_ptr<Command>> peers_;
};

TEST_F(HttpInterop, FFmpegServesMpegTsAndFlv) {
  for (const char* format : {"mpegts", "flv"}) {
    SCOPED_TRACE(format);
    const std::string port = std::to_string(FreePort());
    const std::string url = "http://127.0.0.1:" + port + "/live";
    Peer(Ffmpeg({"-t", "60", "-f", format, "-listen", "1", url}));
    ASSERT_TRUE(WaitListening(port));
    const std::string name = std::string("http_") + format;
    ASSERT_TRUE(streams::New(name, {url}));
    EXPECT_EQ(Picture("src=" + name + "&width=160"), std::make_pair(160, 120));
    streams::Delete(name);
    // Played back out as MP4 (FFmpeg's listener serves one client, so a second one serves it):
    // ffprobe finds the source's two codecs.
    const std::string port2 = std::to_string(FreePort());
    const std::string url2 = "http://127.0.0.1:" + port2 + "/live";
    Peer(Ffmpeg({"-t", "60", "-f", format, "-listen", "1", url2}));
    ASSERT_TRUE(WaitListening(port2));
    ASSERT_TRUE(streams::New(name, {url2}));
    EXPECT_EQ(Mp4Codecs("src=" + name + "&duration=2"), "aac,h264");
    streams::Delete(name);
  }
}

TEST_F(HttpInterop, LiveHlsPlaylistThatGrows) {
  // FFmpeg's dated playlist puts a tag between each segment's duration and its address.
  for (const char* flags : {"delete_segments", "delete_segments+program_date_time"}) {
    SCOPED_TRACE(flags);
    const std::string list = std::string(flags).ends_with("time") ? "/dated.m3u8" : "/index.m3u8";
    Command& hls = Peer(Ffmpeg({"-t", "60", "-f", "hls", "-hls_time", "1", "-hls_list_size", "4",
                                "-hls_flags", flags, dir_ + list}));
    const std::string base = FileServer();
    for (int i = 0; i < 100 && Curl({"-m", "2", base + list}) != "200"; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(streams::New("hls1", {base + list}));
    EXPECT_EQ(Picture("src=hls1"), std::make_pair(320, 240));
    // Later segments: the reader follows the playlist as it grows.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Picture("src=hls1&rotate=90"), std::make_pair(240, 320));
    streams::Delete("hls1");
    (void)hls.Close();
  }
}

// A source that fails is answered with its error, on the single picture and on the stream,
// never with the source's password.
TEST_F(HttpInterop, FailingSourceIsAnswered500WithItsError) {
  const std::string port = std::to_string(FreePort());
  ASSERT_TRUE(streams::New("refused1", {"http://cam:Secret777@127.0.0.1:" + port + "/x"}));
  for (const char* route : {"/api/frame.jpeg", "/api/stream.mjpeg"}) {
    SCOPED_TRACE(route);
    Bytes body;
    EXPECT_EQ(Curl({"-m", "20", base_ + route + "?src=refused1"}, &body), "500");
    const std::string text(body.begin(), body.end());
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("Secret777"), std::string::npos) << text;
  }
  streams::Delete("refused1");
}

// An HTTP server that answers from a script: per path, a list of replies taken in turn (the
// last one stays). Each connection gets one reply and is closed.
class ScriptServer {
 public:
  struct Reply {
    std::string status = "200 OK";
    std::string body;
    std::chrono::milliseconds delay{0};  // before the body
    long length = -1;                    // Content-Length; -1: the body's own
    std::string type = "application/vnd.apple.mpegurl";
  };

  ScriptServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    accept_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        if (stop_) {
          close(c);
          return;
        }
        conns_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~ScriptServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  void Set(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_[path] = std::deque<Reply>(replies.begin(), replies.end());
  }
  std::string Url(const std::string& path) const { return base_ + path; }

 private:
  void Serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const size_t sp = head.find(' ');
    const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    Reply r{"404 Not Found", "", {}, -1, "text/plain"};
    {
      std::lock_guard lock(mu_);
      auto it = script_.find(path);
      if (it != script_.end() && !it->second.empty()) {
        r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    const long length = r.length >= 0 ? r.length : static_cast<long>(r.body.size());
    const std::string out = "HTTP/1.1 " + r.status + "\r\nContent-Type: " + r.type +
                            "\r\nContent-Length: " + std::to_string(length) +
                            "\r\nConnection: close\r\n\r\n";
    bool ok = send(c, out.data(), out.size(), MSG_NOSIGNAL) > 0;
    for (auto waited = 0ms; ok && waited < r.delay && !Stopping(); waited += 20ms) {
      std::this_thread::sleep_for(20ms);
    }
    if (ok && !Stopping()) (void)send(c, r.body.data(), r.body.size(), MSG_NOSIGNAL);
    close(c);
  }
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  int fd_ = -1;
  std::string base_;
  std::mutex mu_;
  bool stop_ = false;
  std::map<std::string, std::deque<Reply>> script_;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// One second of FFmpeg's MPEG-TS (H.264 and AAC), as a segment.
const std::string& Segment() {
  static const std::string ts = [] {
    auto out = Command::Output(Ffmpeg({"-t", "1", "-f", "mpegts", "-"}, false), 60s);
    return out ? *out : std::string();
  }();
  return ts;
}

// A live HLS stream whose server misbehaves: each way ends with the reason, or is read.
TEST_F(HttpInterop, HlsServerFaultsAreReported) {
  ASSERT_FALSE(Segment().empty());
  using Reply = ScriptServer::Reply;
  const std::string one = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg.ts\n";
  std::string empties = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  for (int i = 0; i < 12; ++i) empties += "#EXTINF:1,\nempty" + std::to_string(i) + ".ts\n";
  empties += "#EXTINF:1,\nseg.ts\n";
  struct Case {
    const char* name;
    std::vector<Reply> playlist;
    Reply segment;
    const char* error;  // nullptr: opens with its tracks
  };
  const Case kCases[] = {
      {"slow first segment", {{"200 OK", one}}, {"200 OK", Segment(), 5s, -1, "video/mp2t"},
       "hls: segment took longer than 3s"},
      {"playlist cut short", {{"200 OK", one, 0ms, 4000}}, {"200 OK", Segment()},
       "http: unexpected EOF in the body"},
      {"segment not found", {{"200 OK", one}}, {"404 Not Found", "gone", 0ms, -1, "text/plain"},
       "wrong status: 404 Not Found"},
      {"playlist gone when read again", {{"200 OK", one}, {"404 Not Found", "", 0ms, -1, "text/plain"}},
       {"200 OK", Segment()}, "wrong status: 404 Not Found"},
      {"empty segments first", {{"200 OK", empties}}, {"200 OK", Segment(), 0ms, -1, "video/mp2t"},
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptServer server;
    server.Set("/live.m3u8", c.playlist);
    server.Set("/seg.ts", {c.segment});
    for (int i = 0; i < 12; ++i) server.Set("/empty" + std::to_string(i) + ".ts", {{"200 OK", ""}});
    auto prod = http::HandleHTTP(server.Url("/live.m3u8"));
    if (c.error) {
      EXPECT_EQ(prod.ok() ? std::string("opened") : prod.error().text(), c.error);
      if (prod.ok()) (void)(*prod)->Stop();
      continue;
    }
    ASSERT_TRUE(prod.ok()) << prod.error().text();
    EXPECT_EQ(CodecNames((*prod)->GetMedias()),
              (std::vector<std::string>{"audio:MPEG4-GENERIC", "video:H264"}));
    auto* conn = dynamic_cast<core::Connection*>(prod->get());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->ToJSON().value("remote_addr", ""), "127.0.0.1");
    (void)(*prod)->Stop();
  }
}

TEST_F(HttpInterop, JpegAddressIsPolled) {
  bool made = Command::Output({"ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=176x144", "-frames:v", "1", "-y", dir_ + "/cam.jpg"},
                              30s).ok();
  ASSERT_TRUE(made);
  const std::string base = FileServer();
  ASSERT_TRUE(streams::New("cam1", {base + "/cam.jpg"}));
  EXPECT_EQ(Picture("src=cam1"), std::make_pair(176, 144));
  EXPECT_EQ(Picture("src=cam1"), std::make_pair(176, 144));
  streams::Delete("cam1");
}

}  // namespace
}  // namespace vidaro
