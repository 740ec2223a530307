// The application module: switches, the event ring, event lines and their masking.
#include <gtest/gtest.h>

#include "relay/modules/app/event_log.h"
#include "relay/modules/app/flags.h"

namespace vidaro::app {
namespace {

TEST(Flags, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V args;
    FlagParse::Outcome outcome;
    std::string error;
    V config;
    bool daemon, version;
  };
  const Case cases[] = {
      {"none", {}, FlagParse::kOk, "", {}, false, false},
      {"short_version", {"-v"}, FlagParse::kOk, "", {}, false, true},
      {"long_daemon", {"--daemon"}, FlagParse::kOk, "", {}, true, false},
      {"single_dash_long", {"-version"}, FlagParse::kOk, "", {}, false, true},
      {"config_repeats", {"-c", "a.yaml", "--config=b", "-c=c"}, FlagParse::kOk, "", {"a.yaml", "b", "c"},
       false, false},
      {"bool_value", {"-v=false"}, FlagParse::kOk, "", {}, false, false},
      {"stops_at_argument", {"file", "-x"}, FlagParse::kOk, "", {}, false, false},
      {"stops_after_terminator", {"--", "-x"}, FlagParse::kOk, "", {}, false, false},
      {"help", {"-h"}, FlagParse::kHelp, "", {}, false, false},
      {"help_long", {"--help"}, FlagParse::kHelp, "", {}, false, false},
      {"unknown", {"-x"}, FlagParse::kError, "flag provided but not defined: -x", {}, false, false},
      {"missing_value", {"-c"}, FlagParse::kError, "flag needs an argument: -c", {}, false, false},
      {"bad_bool", {"-d=maybe"}, FlagParse::kError,
       "invalid boolean value \"maybe\" for -d: parse error", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagParse p = ParseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.flags.config, c.config);
    EXPECT_EQ(p.flags.daemon, c.daemon);
    EXPECT_EQ(p.flags.version, c.version);
  }
}

TEST(Ring, KeepsTheNewestSixteenChunks) {
  Ring ring;
  // 1008-byte records tagged with their batch; 65 of them fill one chunk.
  constexpr size_t kRecord = 1008;
  constexpr int kPerChunk = static_cast<int>(Ring::kChunkSize / kRecord);
  for (int batch = 0; batch < 20; batch++) {
    char tag[8];
    std::snprintf(tag, sizeof tag, "%06d", batch);
    std::string rec = tag + std::string(kRecord - 7, 'x') + "\n";
    for (int i = 0; i < kPerChunk; i++) ring.Write(core::AsBytes(rec));
  }
  const std::string all = ring.Contents();
  // Whole chunks are given up from the oldest: batches 4 to 19 remain, in order.
  EXPECT_EQ(all.size(), Ring::kChunks * kPerChunk * kRecord);
  EXPECT_EQ(all.substr(0, 6), "000004");
  EXPECT_EQ(all.find("000003"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - kRecord, 6), "000019");
  ring.Reset();
  EXPECT_EQ(ring.Contents(), "");
  ring.Write(core::AsBytes("a\n"));
  EXPECT_EQ(ring.Contents(), "a\n");
}

TEST(Ring, OversizedEventStaysWhole) {
  Ring ring;
  ring.Write(core::AsBytes("first\n"));
  const std::string big(Ring::kChunkSize * 2, 'b');
  ring.Write(core::AsBytes(big));
  ring.Write(core::AsBytes("after\n"));
  EXPECT_EQ(ring.Contents(), "first\n" + big + "after\n");
}

TEST(EventJSON, MemberOrder) {
  nlohmann::ordered_json fields;
  fields["version"] = "1.9.9";
  fields["error"] = "boom";
  EXPECT_EQ(EventJSON(Level::kInfo, fields, 1700000000123, "vidaro"),
            R"({"level":"info","version":"1.9.9","error":"boom","time":1700000000123,"message":"vidaro"})");
  EXPECT_EQ(EventJSON(Level::kWarn, nlohmann::ordered_json::object(), 5, ""),
            R"({"level":"warn","time":5})");
}

TEST(Logger, DropsBelowInfo) {
  Logger log(Level::kInfo);
  EXPECT_FALSE(log.Debug().enabled());
  EXPECT_FALSE(log.Trace().enabled());
  EXPECT_TRUE(log.Warn().enabled());
}

// Whoever writes an event, the lines that leave the process carry no password.
TEST(Logger, MasksSecretsInEveryEvent) {
  Logger log(Level::kInfo);
  log.Warn()
      .Str("source", "ffmpeg:rtsp://admin:EvSecret1@127.0.0.1/x#header=Cookie:sid=EvSecret2")
      .Err(Error("dial rtsp://u:EvSecret3@h/y: refused"))
      .Msg("[test] from http://h/a?token=EvSecret4");
  const std::string ring = MemoryLog().Contents();
  const size_t at = ring.rfind("[test] from http://h/a?token=***");
  ASSERT_NE(at, std::string::npos) << ring;
  const std::string line = ring.substr(ring.rfind('\n', at) + 1);
  EXPECT_NE(line.find("rtsp://admin:***@127.0.0.1/x#header=Cookie:***"), std::string::npos) << line;
  EXPECT_NE(line.find("rtsp://u:***@h/y"), std::string::npos) << line;
  EXPECT_EQ(line.find("EvSecret"), std::string::npos) << line;
}

// An event is one line on standard output whatever its message and fields hold, and a password
// beside a control character is masked there as in the ring.
TEST(Logger, EventIsOneMaskedTextLine) {
  Logger log(Level::kInfo);
  MemoryLog().Reset();
  ::testing::internal::CaptureStdout();
  log.Warn()
      .Str("name", "x\n2001/01/01 00:00:00 fake.cpp:1: FORGED\x1B[2K")
      .Err(Error("exec/rtsp\nrtsp://admin:Qz7xKv9\r@10.0.0.5/ch1: refused"))
      .Msg("[test] a\r\nb");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1B[2K"), std::string::npos) << out;
  EXPECT_NE(out.find("[test] a\\x0D\\x0Ab"), std::string::npos) << out;
  EXPECT_NE(out.find("name=x\\x0A2001/01/01 00:00:00 fake.cpp:1: FORGED\\x1B[2K"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("rtsp://admin:***@10.0.0.5/ch1"), std::string::npos) << out;
  const std::string ring = MemoryLog().Contents();
  for (const std::string& text : {out, ring}) EXPECT_EQ(text.find("Qz7"), std::string::npos) << text;
}

}  // namespace
}  // namespace vidaro::app
