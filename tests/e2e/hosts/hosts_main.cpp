// The end-to-end tests' relay hosts in one program: it runs the host named by the base name it
// was started under (a symbolic link per host names this program), with the arguments it was
// given, as that host's own program did. Under any other name it lists the hosts and fails.
#include <cstdio>
#include <string_view>

#define TILTARA_E2E_HOST(name, entry) int entry(int argc, char** argv);
#include "host_table.inc"
#undef TILTARA_E2E_HOST

namespace {

struct E2eHost {
  std::string_view name;
  int (*main)(int argc, char** argv);
};

constexpr E2eHost kE2eHosts[] = {
#define TILTARA_E2E_HOST(name, entry) {#name, entry},
#include "host_table.inc"
#undef TILTARA_E2E_HOST
};

}  // namespace

int main(int argc, char** argv) {
  std::string_view called = argc > 0 ? argv[0] : "";
  if (const size_t slash = called.rfind('/'); slash != std::string_view::npos) {
    called.remove_prefix(slash + 1);
  }
  for (const E2eHost& host : kE2eHosts) {
    if (host.name == called) return host.main(argc, argv);
  }
  std::fprintf(stderr, "%.*s: no such host; run it as one of:\n", static_cast<int>(called.size()),
               called.data());
  for (const E2eHost& host : kE2eHosts) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(host.name.size()), host.name.data());
  }
  return 2;
}
