// The embedded page files, served by path with their MIME types.

#include "shell/assets.h"

#include <cctype>
#include <optional>
#include <string>

#include "shell/origin.h"

namespace tiltara::shell {
namespace {

struct MimeEntry {
  std::string_view ext;
  std::string_view mime;
};
// Extensions are matched whole, dot included, after MimeType has lowercased the name's, so new
// rows must be in lower case. The literals live for the whole program, which lets replies hold
// plain views of them.
constexpr MimeEntry kMimes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A cut-off or non-hex escape
// fails the whole path.
std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3,
    // so it is refused.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// True when no segment of `path` is "." or ".." and it holds no NUL or backslash.
bool IsPlainPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  // "<=" also visits the empty segment after a trailing slash: "/a/" yields "", "a" and "". Empty
  // segments pass.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

constexpr AssetReply kNotFound{404, "", ""};

}  // namespace

std::string_view MimeType(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory, so "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& m : kMimes) {
    if (m.ext == ext) return m.mime;
  }
  return "application/octet-stream";
}

AssetReply ResolveAsset(std::span<const EmbeddedFile> files, std::string_view uri) {
  std::string prefix = std::string(kPageOrigin);
  if (!uri.starts_with(prefix)) return kNotFound;
  std::string_view rest = uri.substr(prefix.size());
  // Cut before decoding, so an escaped "%3F" remains part of the file name instead of starting a
  // query.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  if (rest.empty()) rest = "/";
  if (rest.front() != '/') return kNotFound;  // e.g. "tiltara://localhost.evil/" or a port
  auto path = PercentDecode(rest);
  // Checked on the decoded text, so "%2e%2e" is caught as "..". The path is known to start with
  // "/" here, which makes back() below valid.
  if (!path || !IsPlainPath(*path)) return kNotFound;
  // "/docs/" becomes "/docs/index.html", while "/docs" is looked up as it stands.
  if (path->back() == '/') *path += "index.html";
  const EmbeddedFile* f = FindEmbedded(files, *path);
  if (!f) return kNotFound;
  return {200, MimeType(f->path), f->data};
}

}  // namespace tiltara::shell
