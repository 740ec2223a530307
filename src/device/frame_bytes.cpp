// Page numbers and texts turned into the bytes of an outbound frame.

#include "device/frame_bytes.h"

#include <cmath>
#include <string>

namespace tiltara::device {

namespace {

// The names the page has always seen for values that are not numbers or texts.
const char* TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    default:
      return "interface {}";
  }
}

}  // namespace

uint8_t NumberToByte(double value) {
  const double t = std::trunc(value);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return 0;  // NaN fails both
  const auto v = static_cast<int32_t>(t);
  return static_cast<uint8_t>(static_cast<uint32_t>(v) & 0xffu);
}

Result<std::vector<uint8_t>> FrameBytes(const nlohmann::json& list) {
  std::vector<uint8_t> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    if (v.is_number()) {
      out.push_back(NumberToByte(v.get<double>()));
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      out.insert(out.end(), s.begin(), s.end());
    } else {
      return Error(std::string("unsupported type: ") + TypeName(v));
    }
  }
  return out;
}

}  // namespace tiltara::device
