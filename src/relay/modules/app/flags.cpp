// The relay's command-line switches and usage text.

#include "relay/modules/app/flags.h"

namespace vidaro::app {

// Leaves out -h and --help, which ParseFlags accepts all the same. A switch added here also needs
// its name in ParseFlags.
const char* const kUsage =
    "Usage of vidaro:\n"
    "\n"
    "  -c, --config   Path to config file or config string as YAML or JSON, support multiple\n"
    "  -d, --daemon   Run in background\n"
    "  -v, --version  Print version and exit\n";

namespace {

// Takes only the exact spellings listed; anything else, such as "tRUE" or empty text, returns
// false and leaves `out` as it was.
bool ParseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  // Switches read before the failure stay in r.flags, so callers have to look at `outcome` first.
  auto fail = [&r](std::string e) {
    r.outcome = FlagParse::kError;
    r.error = std::move(e);
    return r;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    // Only the first "=" splits: "-c=a=b" gives name "c" and value "a=b", while "-c=" counts as
    // given, with an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      r.outcome = FlagParse::kHelp;
      return r;
    }
    if (name == "c" || name == "config") {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like: "-c -d" makes "-d" a config value.
        value = args[++i];
      }
      r.flags.config.push_back(value);
    } else if (name == "d" || name == "daemon" || name == "v" || name == "version") {
      // A bare switch means true and takes no following argument, so "-d false" turns daemon on
      // and parsing stops at "false".
      bool b = true;
      if (has_value && !ParseBool(value, b)) {
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      (name[0] == 'd' ? r.flags.daemon : r.flags.version) = b;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return r;
}

}  // namespace vidaro::app
