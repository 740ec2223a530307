// Files compiled into the program (the page's assets) and looking one up by its path.
#ifndef TILTARA_COMMON_EMBEDDED_H_
#define TILTARA_COMMON_EMBEDDED_H_

#include <span>
#include <string_view>

namespace tiltara {

// A file compiled into the program (see cmake/Embed.cmake). `path` starts with "/".
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The file at `path` (with leading "/") among `files`, or nullptr.
inline const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files,
                                        std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace tiltara

#endif  // TILTARA_COMMON_EMBEDDED_H_
