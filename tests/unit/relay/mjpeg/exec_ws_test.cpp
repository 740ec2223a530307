// The error a WebSocket client is answered with when a process source fails, on a real relay:
// the process named its camera with a control character between the password and the "@".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "load/camera.h"
#include "relay/modules/exec/exec.h"
#include "relay/modules/streams/streams.h"

namespace vidaro::exec {
namespace {

namespace fs = std::filesystem;
using WsClient = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// The next text message; null when none comes within the socket's read bound.
nlohmann::json NextTextOf(WsClient& ws) {
  for (int i = 0; i < 200; ++i) {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return nullptr;
    if (ws.got_text()) {
      return nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()));
    }
  }
  return nullptr;
}

TEST(ExecOverWebSocket, ErrorReplyHidesAPasswordBesideAControlCharacter) {
  const fs::path dir = fs::temp_directory_path() / ("exec_ws_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const uint16_t port = load::ServeCamera([](core::Registry& registry) { Init(registry); });
  ASSERT_NE(port, 0);
  for (const char* between : {"\\r", "\\n", "\\t"}) {
    SCOPED_TRACE(between);
    const std::string name = std::string("failing") + (between + 1);
    const fs::path program = dir / ("ffmpeg_" + name);
    std::ofstream(program) << "#!/bin/sh\nprintf 'rtsp://admin:Qz7xKv9" << between
                           << "@10.0.0.5/ch1: refused\\n' >&2\nexit 1\n";
    fs::permissions(program, fs::perms::owner_all);
    // No argument: a source made at run time holds no blank.
    ASSERT_TRUE(streams::New(name, {"exec:" + program.string()}));

    boost::asio::io_context ioc;
    WsClient ws(ioc);
    ws.next_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    timeval bound{30, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ws.handshake("127.0.0.1", "/api/ws?src=" + name);
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"type":"mjpeg"})")));
    const auto reply = NextTextOf(ws);
    ASSERT_TRUE(reply.is_object()) << "no answer";
    EXPECT_EQ(reply.value("type", ""), "error") << reply.dump();
    const std::string text = reply.value("value", "");
    EXPECT_NE(text.find("rtsp://admin:***@10.0.0.5/ch1: refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("Qz7"), std::string::npos) << text;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vidaro::exec
