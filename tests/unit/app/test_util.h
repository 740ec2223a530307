#ifndef TILTARA_TESTS_UNIT_APP_TEST_UTIL_H_
#define TILTARA_TESTS_UNIT_APP_TEST_UTIL_H_

#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tiltara::app::testing {

// A fresh folder under the test's temp dir, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tiltara-app-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole content of a gzip file, read through zlib; "<bad gzip>" when it is not one.
inline std::string ReadGzip(const std::filesystem::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "<bad gzip>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  bool ok = n == 0 && gzclose(f) == Z_OK;
  return ok ? out : "<bad gzip>";
}

inline std::set<std::string> FileNames(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Rotation names are local time; pin the zone so names are predictable.
inline void UseUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace tiltara::app::testing

#endif  // TILTARA_TESTS_UNIT_APP_TEST_UTIL_H_
