/*
 * Builds a bound object whose methods ignore their arguments and return fixed values, so that
 * calls to them succeed without doing any work.
 */
#include "shell/vidaro_stub.h"

namespace tiltara::shell {

BoundObject BindVidaroStub() {
  auto answer = [](nlohmann::json value) {
    return [value](const nlohmann::json&) -> Result<nlohmann::json> { return value; };
  };
  BoundObject bound;
  bound.name = "VIDARO";
  bound.methods = {
      {"InitRTC", answer(nullptr)},
      {"StartStream", answer(nullptr)},
      {"StopStream", answer(nullptr)},
      {"GetAPIConfig", answer("")},
  };
  return bound;
}

}  // namespace tiltara::shell
