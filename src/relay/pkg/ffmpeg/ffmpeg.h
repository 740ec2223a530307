#ifndef VIDARO_PKG_FFMPEG_FFMPEG_H_
#define VIDARO_PKG_FFMPEG_FFMPEG_H_

// The transcoder's argument templates, argument parsing and version text.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vidaro::ffmpeg {

// Named argument fragments of the transcoder's command line.
using Templates = std::map<std::string, std::string, std::less<>>;

// The built-in table; "bin" is the placeholder the module replaces with the located program.
const Templates& DefaultTemplates();

// Looks a key up; a missing key gives the empty text.
std::string_view Lookup(const Templates& table, std::string_view key);

// "#"-separated source options: key -> values in order (a bare key has one empty value).
using Options = std::map<std::string, std::vector<std::string>, std::less<>>;
Options ParseOptions(std::string_view text);

// The transcoder's command line in parts.
struct Args {
  std::string bin;
  std::string global;
  std::string input;
  std::vector<std::string> codecs;
  std::vector<std::string> filters;
  std::string output;
  std::string version;  // libavformat version as the banner prints it, e.g. "59. 27.100"
  int video = 0;
  int audio = 0;

  void AddCodec(std::string codec) { codecs.push_back(std::move(codec)); }
  void AddFilter(std::string filter) { filters.push_back(std::move(filter)); }
  void InsertFilter(std::string filter) { filters.insert(filters.begin(), std::move(filter)); }
  // The command-line text; split again with shell::QuoteSplit.
  std::string String() const;
};

// Refuses text that would become more than one argument or an option of its own: blanks,
// quotes, control characters or a leading "-".
tiltara::Status CheckArgument(std::string_view what, std::string_view text);

// The template named by the "input" option (a table entry or a literal template), else the
// table entry `kind`, with its first "{input}" replaced by the address.
tiltara::Result<std::string> InputTemplate(const Templates& table, std::string_view kind,
                                           std::string_view address, const Options& options);

// Parses the text after "ffmpeg:". `bin` is the located program, `version` the cached
// libavformat version. Fails when outside text would add arguments or options.
tiltara::Result<Args> ParseArgs(std::string_view text, const Templates& table, std::string bin,
                                std::string version);

struct VersionInfo {
  std::string ffmpeg;       // e.g. "5.1.9-0+deb12u1"
  std::string libavformat;  // e.g. "59. 27.100"
};
// Reads the "-version" banner.
VersionInfo ParseVersion(std::string_view output);

// The oldest libavformat the command lines are written for, and the one with the read-rate
// burst option; both compare as plain text against VersionInfo::libavformat.
inline constexpr std::string_view kMinLibavformat = "59. 16";
inline constexpr std::string_view kBurstLibavformat = "60. 16";

}  // namespace vidaro::ffmpeg

#endif  // VIDARO_PKG_FFMPEG_FFMPEG_H_
