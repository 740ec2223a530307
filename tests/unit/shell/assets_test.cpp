/*
 * Checks how asset URIs turn into replies and how file extensions turn into MIME types. One small
 * file table feeds ResolveAsset, and a table of named cases gives the status, body and type
 * expected for each URI. A second table drives MimeType directly with bare paths. Both loops use
 * non-fatal checks, so one failing row does not hide the rows after it.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <string>

namespace tiltara::shell {
namespace {

// Names are stored unescaped: "/assets/a b.css" holds a real space, so the request for "a%20b.css"
// matches only once decoded.
const EmbeddedFile kFiles[] = {
    {"/index.html", "<!doctype html>"},
    {"/assets/index-1a2b.js", "export {}"},
    {"/assets/a b.css", "body{}"},
    {"/docs/index.html", "docs"},
};

struct Case {
  const char* name;
  const char* uri;
  int status;
  const char* body;
  // Type without parameters; empty, like the body, for a 404.
  const char* mime;
};

// Several refused URIs would reach an existing entry if tidied up: "/assets/../index.html"
// collapses to "/index.html", yet 404 is expected.
const Case kCases[] = {
    {"entry", "tiltara://localhost/index.html", 200, "<!doctype html>", "text/html"},
    {"root", "tiltara://localhost/", 200, "<!doctype html>", "text/html"},
    {"bare_origin", "tiltara://localhost", 200, "<!doctype html>", "text/html"},
    {"query_and_fragment", "tiltara://localhost/index.html?v=1#/M70S", 200, "<!doctype html>",
     "text/html"},
    {"module", "tiltara://localhost/assets/index-1a2b.js", 200, "export {}", "text/javascript"},
    {"escaped_name", "tiltara://localhost/assets/a%20b.css", 200, "body{}", "text/css"},
    {"folder_index", "tiltara://localhost/docs/", 200, "docs", "text/html"},
    {"missing", "tiltara://localhost/nope.js", 404, "", ""},
    {"dot_dot", "tiltara://localhost/assets/../index.html", 404, "", ""},
    {"escaped_dot_dot", "tiltara://localhost/%2e%2e/etc/passwd", 404, "", ""},
    {"escaped_slash_dot_dot", "tiltara://localhost/assets%2f..%2findex.html", 404, "", ""},
    {"backslash", "tiltara://localhost/assets\\..\\index.html", 404, "", ""},
    {"nul", "tiltara://localhost/index.html%00.js", 404, "", ""},
    {"bad_escape", "tiltara://localhost/index.html%2", 404, "", ""},
    {"other_host", "tiltara://localhost.example/index.html", 404, "", ""},
    {"port", "tiltara://localhost:8080/index.html", 404, "", ""},
    {"other_scheme", "http://localhost/index.html", 404, "", ""},
};

TEST(AssetsTest, Resolve) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AssetReply r = ResolveAsset(kFiles, c.uri);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Cuts parameters off: "text/html; charset=utf-8" would compare as "text/html". Without a ';',
    // find gives npos and substr keeps the whole type.
    EXPECT_EQ(std::string(r.mime.substr(0, r.mime.find(';'))), c.mime);
  }
}

TEST(AssetsTest, MimeTypes) {
  const std::pair<const char*, const char*> kTypes[] = {
      {"/a.html", "text/html"},
      {"/a.js", "text/javascript"},
      {"/a.MJS", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.json", "application/json"},
      {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/a.jpg", "image/jpeg"},
      {"/a.ico", "image/x-icon"},
      {"/a.woff", "font/woff"},
      {"/a.woff2", "font/woff2"},
      {"/a.ttf", "font/ttf"},
      {"/a.js.map", "application/json"},
      {"/a.wasm", "application/wasm"},
      {"/a.bin", "application/octet-stream"},
      {"/v1.2/readme", "application/octet-stream"},
  };
  // The last extension decides, whatever its case: "/a.js.map" is JSON, while the dot in
  // "/v1.2/readme" belongs to a folder and gives the fallback type.
  for (const auto& [path, want] : kTypes) {
    SCOPED_TRACE(path);
    std::string_view mime = MimeType(path);
    EXPECT_EQ(mime.substr(0, mime.find(';')), want);
  }
}

}  // namespace
}  // namespace tiltara::shell
