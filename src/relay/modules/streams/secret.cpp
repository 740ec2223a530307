// Passwords in source addresses masked, in texts and in every text of a JSON value.
#include "relay/modules/streams/secret.h"

#include <nlohmann/json.hpp>

#include "relay/pkg/tcp/url.h"

namespace vidaro::streams {
namespace {

template <class Json>
void MaskJSON(Json& value) {
  if (value.is_string()) {
    value = MaskCredentials(value.template get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) MaskJSON(item);
  }
}

}  // namespace

std::string MaskCredentials(std::string_view text) { return tcp::MaskCredentials(text); }

void MaskCredentials(nlohmann::json& value) { MaskJSON(value); }
void MaskCredentials(nlohmann::ordered_json& value) { MaskJSON(value); }

}  // namespace vidaro::streams
