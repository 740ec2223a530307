// The device objects bound to the page: their methods, argument checks and answers.

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "device/device.h"

namespace tiltara::device {

namespace {

using nlohmann::json;

// Turns the page's calls, each with a JSON argument list, into QuvoCamera calls and turns the
// outcome back into JSON. IntArg and TextArg read by position through Arg, which yields a shared
// null for a missing argument, so absent and wrongly typed ones end in the same error. Handlers
// that use these two return the first such error before the camera is called. ToJson then passes
// on the camera's own value or error.
const json& Arg(const json& args, size_t i) {
  static const json kNull;
  return args.is_array() && i < args.size() ? args[i] : kNull;
}

// Accepts a whole number in floating-point form too: 9600.0 passes and 9600.5 does not. The range
// test has to precede the cast, because converting a double outside int's range is undefined. The
// message counts arguments from 1, so index 0 is reported as 参数 1.
Result<int> IntArg(const json& args, size_t i) {
  const json& v = Arg(args, i);
  if (v.is_number()) {
    const double d = v.get<double>();
    if (d == std::trunc(d) && d >= std::numeric_limits<int>::min() &&
        d <= std::numeric_limits<int>::max()) {
      return static_cast<int>(d);
    }
  }
  return Error("参数 " + std::to_string(i + 1) + " 应为整数: " + v.dump());
}

Result<std::string> TextArg(const json& args, size_t i) {
  const json& v = Arg(args, i);
  if (v.is_string()) return v.get<std::string>();
  return Error("参数 " + std::to_string(i + 1) + " 应为文本: " + v.dump());
}

template <class T>
Result<json> ToJson(Result<T> r) {
  if (!r) return r.error();
  return json(std::move(r.value()));
}

}  // namespace

// Each lambda that uses the camera holds its own shared_ptr, so the camera lives at least as long
// as the bound object's functions.
shell::BoundObject BindQuvoCamera(std::shared_ptr<QuvoCamera> camera) {
  shell::BoundObject obj;
  obj.name = "QuvoCamera";
  obj.on_startup = [camera](shell::Context* ctx) { camera->Startup(ctx); };
  auto& m = obj.methods;
  // The window context cannot come from the page; the shell hands it over at start-up.
  m.emplace_back("Startup", [](const json&) -> Result<json> { return json(nullptr); });
  m.emplace_back("InitCameraType", [camera](const json& args) -> Result<json> {
    auto type = IntArg(args, 0);
    if (!type) return type.error();
    // This call's outcome is not reported, so the page gets null whenever the argument is an
    // integer.
    camera->InitCameraType(*type);
    return json(nullptr);
  });
  m.emplace_back("InitUartPipeline", [camera](const json& args) -> Result<json> {
    auto port = TextArg(args, 0);
    if (!port) return port.error();
    auto baud = IntArg(args, 1);
    if (!baud) return baud.error();
    return ToJson(camera->InitUartPipeline(*port, *baud));
  });
  // The arguments are checked in the order host, remote, local, and the first bad one decides the
  // error the page sees.
  m.emplace_back("InitUDPPipeline", [camera](const json& args) -> Result<json> {
    auto host = TextArg(args, 0);
    if (!host) return host.error();
    auto remote = IntArg(args, 1);
    if (!remote) return remote.error();
    auto local = IntArg(args, 2);
    if (!local) return local.error();
    return ToJson(camera->InitUDPPipeline(*host, *remote, *local));
  });
  m.emplace_back("InitTCPPipeline", [camera](const json& args) -> Result<json> {
    auto host = TextArg(args, 0);
    if (!host) return host.error();
    auto port = IntArg(args, 1);
    if (!port) return port.error();
    return ToJson(camera->InitTCPPipeline(*host, *port));
  });
  m.emplace_back("DeInitPipeline", [camera](const json&) -> Result<json> {
    return ToJson(camera->DeInitPipeline());
  });
  m.emplace_back("WriteBytes", [camera](const json& args) -> Result<json> {
    // The argument is handed on as JSON of whatever type it has; a missing one arrives as null.
    return ToJson(camera->WriteBytes(Arg(args, 0)));
  });
  m.emplace_back("GetAvailablePorts", [camera](const json&) -> Result<json> {
    return ToJson(camera->GetAvailablePorts());
  });
  return obj;
}

}  // namespace tiltara::device
