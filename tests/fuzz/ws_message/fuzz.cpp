// Text frames of "api/ws" as the read loop takes them: read as a message, or refused as nested
// too deep and answered with an error, then used as the handlers use one: its text, its value
// decoded again, and the message written back to the client, which reads again as the same
// message.
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "relay/core/json_parse.h"
#include "relay/core/json_text.h"
#include "relay/modules/ws/ws.h"

using namespace vidaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ws::Transport tr{core::Request{}};
  std::string sent;
  tr.OnWrite([&](bool binary, std::string_view payload) -> tiltara::Status {
    fuzz::Check(!binary, "a message goes out as text");
    sent = payload;
    return {};
  });
  ws::Message msg;
  switch (ws::ParseMessage(text, msg)) {
    case ws::Parsed::kNotMessage:
      fuzz::Check(!core::JsonTooDeep(text), "too deep is told apart");
      return 0;
    case ws::Parsed::kTooDeep: {
      fuzz::Check(core::JsonTooDeep(text), "refused within the bound");
      tr.Write(ws::Message{"error", "ws: " + core::JsonTooDeepText()});
      ws::Message answer;
      fuzz::Check(ws::ParseMessage(sent, answer) == ws::Parsed::kMessage, "the answer reads");
      fuzz::Check(answer.type == "error", "the answer is an error");
      return 0;
    }
    case ws::Parsed::kMessage:
      break;
  }
  fuzz::Check(!core::JsonTooDeep(text), "a message within the bound");
  (void)msg.String();
  nlohmann::json again;
  fuzz::Check(msg.Unmarshal(again).ok(), "a value decodes again");
  tr.Write(msg);
  ws::Message back;
  fuzz::Check(ws::ParseMessage(sent, back) == ws::Parsed::kMessage, "a written message reads");
  fuzz::Check(back.type == msg.type, "the type reads back");
  const bool omitted = msg.value.is_null() || msg.value == nlohmann::json("");
  fuzz::Check(core::JsonText(back.value) == (omitted ? "null" : core::JsonText(msg.value)),
              "the value reads back");
  return 0;
}
