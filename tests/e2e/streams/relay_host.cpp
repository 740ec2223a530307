// The relay's API, WebSocket, stream and MJPEG modules on a loopback port of their own, with the
// test-only "test" source scheme and a few test message types. Prints "port=<n>", then runs
// commands read from standard input until it closes:
//   start <source>   VIDARO's StartStream with that (percent-encoded) source
//   stop             VIDARO's StopStream
// Each command answers "done".

#include <cstdio>
#include <iostream>
#include <string>

#include "relay/core/net.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/mjpeg/mjpeg.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/ws/ws.h"
#include "relay/vidaro.h"
#include "tests/unit/relay/streams/test_source.h"

namespace {

using vidaro::Error;
using vidaro::Status;
using vidaro::streams::testing::CountingConsumer;
using vidaro::streams::testing::Sources;

using Tr = std::shared_ptr<vidaro::ws::Transport>;
namespace asio = boost::asio;

asio::awaitable<Status> Echo(Tr tr, vidaro::ws::Message msg) {
  tr->Write(vidaro::ws::Message{"test/echo", msg.value});
  co_return Status();
}

asio::awaitable<Status> Fail(Tr, vidaro::ws::Message) { co_return Status(Error("boom")); }

// Attaches a counting consumer to the stream named by "src"; the client's close removes it.
asio::awaitable<Status> Consume(Tr tr, vidaro::ws::Message) {
  auto stream = vidaro::streams::GetOrPatch(tr->Request().query);
  if (!stream) co_return Status(Error("stream not found"));
  auto cons = std::make_shared<CountingConsumer>();
  cons->WithRequest(tr->Request());
  const Status s = co_await stream->AddConsumerAsync(cons);
  if (!s.ok()) co_return s;
  tr->OnClose([stream, cons] { stream->RemoveConsumer(cons); });
  tr->Write(vidaro::ws::Message{"test/consume", "attached"});
  co_return Status();
}

void RegisterMessages(vidaro::core::Registry& registry) {
  registry.HandleMessage("test/echo", Echo);
  registry.HandleMessage("test/fail", Fail);
  registry.HandleMessage("test/consume", Consume);
}

}  // namespace

int StreamsHostMain(int, char**) {
  auto& registry = *new vidaro::core::Registry;
  static Sources sources;
  sources.Add("cam");
  vidaro::app::SetVersion("1.9.9");
  vidaro::app::Init({});
  vidaro::api::SetListen("127.0.0.1:0");
  vidaro::api::Init(registry);
  vidaro::ws::Init(registry);
  vidaro::streams::Init(registry);
  vidaro::mjpeg::Init(registry);
  sources.Register(registry);
  RegisterMessages(registry);
  vidaro::api::Serve(registry);

  std::string addr = vidaro::api::ListenAddr();
  std::printf("port=%s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("start ", 0) == 0) {
      vidaro::StartStream(line.substr(6));
    } else if (line == "stop") {
      vidaro::StopStream();
    }
    std::printf("done\n");
    std::fflush(stdout);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
