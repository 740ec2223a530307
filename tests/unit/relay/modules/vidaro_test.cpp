// The page's calls of "VIDARO" before the relay's API has started: what the log says, with
// no request sent.
#include "relay/vidaro.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace vidaro {
namespace {

// Runs StartStream and StopStream in a process whose API has no listen address and compares the
// exact log lines of both, ending in the dial error that the portless localhost URL gives.
TEST(Vidaro, WithoutTheApiTheRequestFailsAsSent) {
  // The expected error text depends on this state, so the test stops here if something has already
  // set an address.
  ASSERT_EQ(APIListenAddr(), "");
  const std::string no_port = "dial tcp: address localhost: missing port in address";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"StartStream",
       [] { StartStream("test%3Acam"); },
       {"[VIDARO] 开始启动流，URL: test%3Acam", R"([VIDARO] 请求体JSON: {"Quvo":["test%3Acam"]})",
        "[VIDARO] 发送PUT请求到vidaro API", "[VIDARO] HTTP请求执行失败: " + no_port}},
      {"StopStream",
       [] { StopStream(); },
       {"[VIDARO] 开始停止流，流名称: Quvo",
        "[VIDARO] 构建删除API请求URL: http://localhost/api/streams?src=Quvo",
        "[VIDARO] 发送DELETE请求到vidaro API", "[VIDARO] DELETE请求执行失败: " + no_port}},
  };
  const std::string_view parts[] = {"[VIDARO]"};
  auto log = std::make_shared<tiltara::testing::LogCapture>();
  tiltara::app::SetLogWriter(log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    // Both cases share one capture, so the second comparison holds only if Take leaves none of
    // StartStream's lines for StopStream.
    EXPECT_EQ(log->Take(parts), c.lines);
  }
  tiltara::app::SetLogWriter(nullptr);
}

}  // namespace
}  // namespace vidaro
