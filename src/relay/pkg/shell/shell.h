// Command lines split into argument vectors, quotes honoured, for the relay's external programs.
#ifndef VIDARO_PKG_SHELL_SHELL_H_
#define VIDARO_PKG_SHELL_SHELL_H_

#include <string>
#include <string_view>
#include <vector>

namespace vidaro::shell {

// Splits a command line into an argument vector. Parts are separated by space, tab, CR or LF;
// a part that starts with ' or " runs to the same quote and loses the quotes. An unclosed
// quote or an empty quoted group makes the whole line unusable: the result is then empty.
std::vector<std::string> QuoteSplit(std::string_view text);

}  // namespace vidaro::shell

#endif  // VIDARO_PKG_SHELL_SHELL_H_
