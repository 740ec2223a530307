// Splitting a command line into arguments, with quoted parts.
#include "relay/pkg/shell/shell.h"

namespace vidaro::shell {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> QuoteSplit(std::string_view text) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t end = text.find(c, i + 1);
      if (end == std::string_view::npos || end == i + 1) return {};
      parts.emplace_back(text.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    parts.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return parts;
}

}  // namespace vidaro::shell
