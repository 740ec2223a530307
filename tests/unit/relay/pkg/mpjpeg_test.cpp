/*
 * Checks both directions of multipart JPEG streaming: PartWriter wraps a picture in a boundary and
 * headers, and Reader takes such parts out of a byte stream again. ReadAll feeds the reader in
 * small chunks, drains it after each one and stops at the first error, so every stream must give
 * the same bodies and error text at each chunk size.
 */
#include "relay/pkg/mpjpeg/mpjpeg.h"

#include <gtest/gtest.h>

namespace vidaro::mpjpeg {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(PartWriter, OnePartPerPicture) {
  PartWriter w;
  auto part = w.Part(B("JPEG"));
  EXPECT_EQ(std::string(part.begin(), part.end()),
            "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nJPEG\r\n");
  part = w.Part(B("ab"));  // the buffer is reused, never keeps the earlier picture
  EXPECT_EQ(std::string(part.begin(), part.end()),
            "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 2\r\n\r\nab\r\n");
  // The constant text up to the length digits: 9 bytes of boundary line, 26 of content type and 16
  // of "Content-Length: " make 51.
  EXPECT_EQ(kPartHead.size(), 51u);
}

// Reads all parts of `stream` fed in chunks of `chunk` bytes; returns bodies and the first error.
std::pair<std::vector<std::string>, std::string> ReadAll(std::string_view stream, size_t chunk) {
  Reader r;
  std::vector<std::string> bodies;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    r.Feed(B(stream.substr(at, chunk)));
    for (;;) {
      auto p = r.Next();
      if (!p) return {bodies, p.error().text()};
      // No part yet means that the reader needs more bytes, so the next chunk is fed.
      if (!*p) break;
      bodies.emplace_back((*p)->body.begin(), (*p)->body.end());
    }
  }
  return {bodies, ""};
}

TEST(Reader, Streams) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> bodies;
    std::string error;
  };
  // The body "\r\n\r\n" shows that the length, not a search for line ends, decides where a body
  // stops. A part read before an error is still returned, as "a" is ahead of the wrong boundary.
  const Case kCases[] = {
      {"two_parts",
       "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc\r\n"
       "--frame\r\ncontent-length: 2\r\n\r\nde\r\n",
       {"abc", "de"}, ""},
      {"ffmpeg_style_with_repeated_boundary",
       "--ffmpeg\r\n--ffmpeg\r\nContent-type: image/jpeg\r\nContent-length: 4\r\n\r\n\r\n\r\n\r\n",
       {"\r\n\r\n"}, ""},
      {"no_content_length", "--frame\r\nContent-Type: image/jpeg\r\n\r\nabc\r\n", {},
       "multipart: no content length"},
      {"wrong_boundary", "--frame\r\nContent-Length: 1\r\n\r\na\r\nxyz\r\n", {"a"},
       "multipart: wrong boundary: xyz\r\n"},
      {"wrong_boundary_as_read", "\t-x \n", {}, "multipart: wrong boundary: \t-x \n"},
      {"bad_length", "--frame\r\nContent-Length: 1x\r\n\r\na", {},
       "multipart: bad content length: 1x"},
      {"huge_length", "--frame\r\nContent-Length: 99999999999\r\n\r\n", {},
       "multipart: part too large: 99999999999"},
      {"endless_line", "--" + std::string(5000, 'a'), {}, "multipart: line too long"},
  };
  for (const Case& c : kCases) {
    for (size_t chunk : {size_t{1}, size_t{7}, c.in.size()}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      auto [bodies, error] = ReadAll(c.in, chunk);
      EXPECT_EQ(bodies, c.bodies);
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace vidaro::mpjpeg
