/*
 * Pins the exact text of the helpers that draw streams as a DOT graph, from single values up to
 * whole node and edge lines. The first two tests walk tables and trace each input, so a failure
 * names its row. The last test appends a producer and then a consumer to one string, which also
 * fixes the order of the lines.
 */
#include "relay/modules/streams/dot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vidaro::streams {
namespace {

// Units step by 1000 and are picked before rounding, so 999999 stays in KB and prints as 1000.00.
// PB is the largest unit, so 3e18 gives 3000.00 PB.
TEST(Dot, FormatBytes) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},
               {999, "999 B"},
               {1000, "1.00 KB"},
               {1500, "1.50 KB"},
               {999999, "1000.00 KB"},
               {1000000, "1.00 MB"},
               {2500000000, "2.50 GB"},
               {int64_t(3e18), "3000.00 PB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatBytes(c.n), c.want);
  }
}

// A pipe ignores its address, and the first forwarded entry wins over the direct peer. With
// nothing before the port, the text comes back whole.
TEST(Dot, HostText) {
  struct Case {
    const char* protocol;
    const char* addr;
    const char* want;
  } cases[] = {
      {"pipe", "anything", "127.0.0.1"},
      {"ws", "", "unknown"},
      {"ws", "127.0.0.1:5000", "127.0.0.1"},
      {"http", "[::1]:5000", "::1"},
      {"ws", "127.0.0.1:5000 forwarded 10.1.2.3, 10.0.0.1", "10.1.2.3"},
      {"rtsp", "forwarded", "forwarded"},  // the marker at the start is an address, not a marker
      {"rtsp", ":5000", ":5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(HostText(c.protocol, c.addr), c.want);
  }
}

TEST(Dot, QuoteEscapes) {
  EXPECT_EQ(Quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
  // Multi-byte UTF-8 must pass through unescaped, unlike the control byte above.
  EXPECT_EQ(Quote("流"), "\"流\"");
}

TEST(Dot, ProducerAndConsumerLines) {
  auto producer = nlohmann::json::parse(R"({
    "id": 7, "format_name": "exec", "protocol": "pipe", "source": "exec:say \"hi\"",
    "receivers": [{"id": 8, "codec": {"codec_name": "mjpeg", "codec_type": "video"},
                   "childs": [12], "bytes": 1500}],
    "bytes_recv": 2000})");
  // The sender's parent, 8, is the producer's receiver id; it yields the edge 8 -> 11 that joins
  // the two halves. Sender id 12 is not drawn.
  auto consumer = nlohmann::json::parse(R"({
    "id": 11, "format_name": "mjpeg", "protocol": "ws", "remote_addr": "[::1]:4000",
    "senders": [{"id": 12, "codec": {}, "parent": 8, "bytes": 999}], "bytes_send": 999})");
  std::string out;
  AppendDOT(out, producer, "producer");
  AppendDOT(out, consumer, "consumer");
  // Double quotes inside the source become single quotes in the title, and codec_type is left out
  // of it.
  EXPECT_EQ(out,
            "\"127.0.0.1\" [group=\"host\"];\n"
            "7 [group=\"producer\", label=\"exec\", title=\"format_name=exec\\nprotocol=pipe\\n"
            "source=exec:say 'hi'\"];\n"
            "\"127.0.0.1\" -> 7 [label=\"2.00 KB\"];\n"
            "7 -> 8 [label=\"1.50 KB\"];\n"
            "8 [group=\"node\", label=\"mjpeg\", title=\"codec_name=mjpeg\"];\n"
            "\"::1\" [group=\"host\"];\n"
            "11 [group=\"consumer\", label=\"mjpeg\", title=\"format_name=mjpeg\\nprotocol=ws\"];\n"
            "11 -> \"::1\" [label=\"999 B\"];\n"
            "8 -> 11 [label=\"999 B\"];\n");
}

}  // namespace
}  // namespace vidaro::streams
