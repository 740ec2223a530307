/*
 * Tests QuvoCamera, which holds at most one link and an optional camera model, first directly and
 * then through the method table that BindQuvoCamera builds for the page. Opening a link first
 * closes the one before it, so a failed or slow open leaves the camera without a link and writes
 * are refused. Other tests read the log lines an operator would see and check that calls with
 * argument arrays reach the same camera object.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/log.h"
#include "device/device.h"
#include "shell/bound.h"
#include "test_support.h"

namespace tiltara::device {
namespace {

using namespace testing;
using nlohmann::json;

// A failed open returns the kind's prefix and the cause, and leaves no link even when one
// was open before.
TEST(QuvoCamera, FailedOpenLeavesNoLink) {
  UdpPeer busy;
  uint16_t closed_port;
  {
    TcpListener l;
    closed_port = l.port();
  }
  struct Case {
    const char* name;
    std::function<Result<bool>(QuvoCamera&)> open;
    const char* error;
    // The inner error on its own; error is the same text with the prefix of the link kind in
    // front.
    const char* cause;
  };
  const Case cases[] = {
      {"tcp", [&](QuvoCamera& c) { return c.InitTCPPipeline("127.0.0.1", closed_port); },
       "创建TCP管道失败: Connection refused", "Connection refused"},
      {"uart", [](QuvoCamera& c) { return c.InitUartPipeline("/dev/tiltara-no-such-tty", 115200); },
       "创建UART管道失败: 打开串口失败: No such file or directory",
       "打开串口失败: No such file or directory"},
      {"udp", [&](QuvoCamera& c) { return c.InitUDPPipeline("127.0.0.1", 9, busy.port()); },
       "创建UDP管道失败: Address already in use", "Address already in use"},
  };
  UdpPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuvoCamera cam;
    cam.InitCameraType(0);
    // A working link is opened and used first, so the checks after the failed open show that the
    // old link is gone and not merely that no new one came up.
    ASSERT_TRUE(cam.InitUDPPipeline("127.0.0.1", peer.port(), 0).ok());
    ASSERT_TRUE(cam.WriteBytes(json::array({1})).ok());
    auto r = c.open(cam);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->text(), c.cause);
    EXPECT_FALSE(cam.HasPipeline());
    auto w = cam.WriteBytes(json::array({1}));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), "未建立通信");
  }
}

TEST(QuvoCamera, CameraModelIsOptional) {
  UdpPeer peer;
  QuvoCamera cam;
  // Type 2 sets no model, yet the link opens all the same; type 1 sets one.
  cam.InitCameraType(2);
  EXPECT_FALSE(cam.HasCamera());
  ASSERT_TRUE(cam.InitUDPPipeline("127.0.0.1", peer.port(), 0).ok());
  EXPECT_TRUE(cam.HasPipeline());
  cam.InitCameraType(1);
  EXPECT_TRUE(cam.HasCamera());
  EXPECT_TRUE(cam.DeInitPipeline().ok());
  EXPECT_FALSE(cam.HasPipeline());
  // Closing with no link open is a success that returns true, so a caller may close twice.
  auto again = cam.DeInitPipeline();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
}

// While a TCP connect waits, writes fail at once instead of queueing behind it.
TEST(QuvoCamera, WriteDuringSlowConnectFailsFast) {
  TcpListener silent(0);
  // Fills the listener's queue so that the connect below hangs until the 3000 ms limit given to
  // the camera.
  Fd filler = ConnectLoopback(silent.port());
  UdpPeer peer;
  QuvoCamera cam(std::chrono::milliseconds(3000));
  ASSERT_TRUE(cam.InitUDPPipeline("127.0.0.1", peer.port(), 0).ok());

  auto opening = std::async(std::launch::async,
                            [&] { return cam.InitTCPPipeline("127.0.0.1", silent.port()); });
  std::string error;
  // Early writes may still go out over the UDP link, until the open on the other thread has taken
  // it down; the loop ends at the first refusal.
  ASSERT_TRUE(Eventually([&] {
    auto w = cam.WriteBytes(json::array({1}));
    if (!w) error = w.error().text();
    return !w.ok();
  }));
  EXPECT_EQ(error, "未建立通信");
  // A wait of zero only asks for the state. Had the write queued behind the connect, the connect
  // would be finished by now.
  EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout)
      << "the write waited for the connect";

  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  auto r = opening.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "创建TCP管道失败: Connection timed out");
  EXPECT_FALSE(cam.HasPipeline());
}

TEST(QuvoCamera, WriteToDeadLinkIsAnError) {
  TcpListener l;
  QuvoCamera cam;
  ASSERT_TRUE(cam.InitTCPPipeline("127.0.0.1", l.port()).ok());
  Fd conn = l.Accept();
  // A linger time of zero turns the close below into a reset, which later writes then run into.
  linger hard{1, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  conn.Reset();
  std::string error;
  ASSERT_TRUE(Eventually([&] {
    auto w = cam.WriteBytes(json::array({1, 2}));
    if (!w) error = w.error().text();
    return !w.ok();
  }));
  // Only the prefix is compared, because the cause after it depends on how the write meets the
  // reset.
  EXPECT_EQ(error.rfind("写入数据失败: ", 0), 0u) << error;
  EXPECT_TRUE(cam.HasPipeline());  // the link stays until the page closes it
}

// Collects the text log's lines.
class LogCapture : public app::LogWriter {
 public:
  LogCapture() = default;
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Copies the text, since a string_view does not keep the caller's buffer alive.
    lines_.emplace_back(line);
  }
  // Compares line ends only, after cutting trailing CR and LF, so whatever the log puts before the
  // message does not matter.
  bool Has(const std::string& tail) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      std::string_view v(l);
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
      if (v.size() >= tail.size() && v.substr(v.size() - tail.size()) == tail) return true;
    }
    return false;
  }

 private:
  // Mutable so that the const Has can lock it too; a line may be logged on another thread while
  // the test searches.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The lines an operator reads when a link misbehaves: which link was cleaned up and why an
// open or a write failed.
TEST(QuvoCamera, LogNamesTheLinkAndTheCause) {
  // The test keeps its own reference, so the lines can still be read after the log writer is reset
  // below.
  auto log = std::make_shared<LogCapture>();
  app::SetLogWriter(log);
  uint16_t closed_port;
  {
    TcpListener l;
    closed_port = l.port();
  }
  UdpPeer peer;
  {
    QuvoCamera cam;
    // Each of these three calls leaves its own lines: closing with no link, a UDP open that works,
    // then a TCP open that first cleans up the UDP link and is refused.
    EXPECT_TRUE(cam.DeInitPipeline().ok());
    ASSERT_TRUE(cam.InitUDPPipeline("127.0.0.1", peer.port(), 0).ok());
    EXPECT_FALSE(cam.InitTCPPipeline("127.0.0.1", closed_port).ok());
  }
  app::SetLogWriter(nullptr);
  const std::string port = std::to_string(peer.port());
  const char* want[] = {
      "[QuvoCamera] 当前无管道实例，无需清理",
      "[QuvoCamera] UDP管道初始化成功完成 - 目标: 127.0.0.1:",  // checked with the port below
      "[QuvoCamera] 检测到现有管道，开始清理: comunication.UDPPipeline",
  };
  EXPECT_TRUE(log->Has(want[0]));
  // The port is known only at run time, so it is joined on here. The local port is logged as the 0
  // that was asked for, not as the port the system picked.
  EXPECT_TRUE(log->Has(want[1] + port + ", 本地端口: 0"));
  EXPECT_TRUE(log->Has(want[2]));
  EXPECT_TRUE(log->Has("[QuvoCamera] 创建TCP管道失败 - 服务器: 127.0.0.1:" +
                       std::to_string(closed_port) + ", 错误: Connection refused"));
}

// Looks the method up by name, as the page would, and passes the whole argument array; an unknown
// name comes back as an error.
Result<json> Call(const shell::BoundObject& obj, const std::string& method, const json& args) {
  for (const auto& [name, fn] : obj.methods) {
    if (name == method) return fn(args);
  }
  return Error("no method " + method);
}

TEST(BindQuvoCamera, MethodsTakeTheArgumentArray) {
  auto cam = std::make_shared<QuvoCamera>();
  auto obj = BindQuvoCamera(cam);
  EXPECT_EQ(obj.name, "QuvoCamera");
  std::vector<std::string> names;
  for (const auto& m : obj.methods) names.push_back(m.first);
  // A vector comparison, so the order of the methods counts as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"Startup", "InitCameraType", "InitUartPipeline",
                                             "InitUDPPipeline", "InitTCPPipeline", "DeInitPipeline",
                                             "WriteBytes", "GetAvailablePorts"}));

  FakeContext ctx;
  ASSERT_TRUE(obj.on_startup);
  // Hands over the context before a link is opened, so that the link's events arrive in ctx.
  obj.on_startup(&ctx);
  EXPECT_TRUE(Call(obj, "InitCameraType", json::array({0})).ok());
  EXPECT_TRUE(cam->HasCamera());
  // A number sent as a string is refused, not converted.
  EXPECT_FALSE(Call(obj, "InitCameraType", json::array({"0"})).ok());

  UdpPeer peer;
  auto opened = Call(obj, "InitUDPPipeline", json::array({"127.0.0.1", peer.port(), 0}));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, json(true));
  // The outer array is the argument list and the inner one its single argument. 260 becomes 04, -1
  // becomes ff and 1.9 becomes 01.
  auto wrote = Call(obj, "WriteBytes", json::array({json::array({170, 13, 4, 260, -1, 1.9})}));
  ASSERT_TRUE(wrote.ok()) << wrote.error().text();
  EXPECT_EQ(*wrote, json(true));
  auto got = peer.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(Hex(got->first), "aa0d0404ff01");
  // Answers to the port the datagram came from, which the system chose because the local port was
  // 0.
  peer.Send(got->second, {0xAA, 0x0D});
  ASSERT_TRUE(ctx.WaitCount(1));
  EXPECT_EQ(ctx.Events()[0].args, json::array({"aa0d"}));

  auto bad = Call(obj, "WriteBytes", json::array({"aa"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "数据格式异常");
  EXPECT_EQ(*Call(obj, "DeInitPipeline", json::array()), json(true));
  EXPECT_EQ(Call(obj, "WriteBytes", json::array({json::array({1})})).error().text(), "未建立通信");
  auto ports = Call(obj, "GetAvailablePorts", json::array());
  ASSERT_TRUE(ports.ok()) << ports.error().text();
  // The ports depend on the machine, so only the type of the answer is checked.
  EXPECT_TRUE(ports->is_string());
}

}  // namespace
}  // namespace tiltara::device
