#ifndef TILTARA_SHELL_ASSETS_H_
#define TILTARA_SHELL_ASSETS_H_

// The embedded page files and their MIME types.

#include <span>
#include <string_view>

#include "common/embedded.h"

namespace tiltara::shell {

struct AssetReply {
  int status;             // 200 or 404
  std::string_view mime;  // empty for 404
  std::string_view body;
};

// The embedded file that a "tiltara://localhost/…" address names: "/" gives index.html, the
// query and fragment are ignored, percent escapes are decoded. Any other host, a path that tries
// to leave the root, or a missing file gives 404.
AssetReply ResolveAsset(std::span<const EmbeddedFile> files, std::string_view uri);

// The MIME type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view MimeType(std::string_view path);

}  // namespace tiltara::shell

#endif  // TILTARA_SHELL_ASSETS_H_
