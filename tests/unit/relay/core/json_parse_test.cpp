/*
 * Checks that ParseJson takes nesting up to kMaxJsonDepth and refuses anything deeper with its own
 * message, distinct from the one for malformed text. The builders below make documents of a chosen
 * depth, and one table pairs each document with the error it must give. Most depths are derived
 * from the constant, so those cases stay at the edge of the limit if it changes.
 */
#include "relay/core/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace vidaro::core {
namespace {

// `inner` sits inside the deepest pair: Nested(2, '[', ']', "1") is [[1]]. With braces and no
// `inner` the result is not JSON, since an object cannot hold a bare object.
std::string Nested(size_t depth, char open = '[', char close = ']', const std::string& inner = "") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

// `depth` objects and arrays in turn: {"k":[{"k":[...]}]}.
std::string Mixed(size_t depth) {
  // Closers go to the front of `tail` so that they mirror the openers: a depth of 3 gives
  // {"k":[{"k":1}]}.
  std::string head, tail;
  for (size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      head += R"({"k":)";
      tail = "}" + tail;
    } else {
      head += "[";
      tail = "]" + tail;
    }
  }
  return head + "1" + tail;
}

// Many arrays side by side, each one level short of the limit.
std::string Siblings(int count) {
  std::string s = "[";
  // With the outer bracket each sibling just reaches the limit, so a count that did not go down at
  // a closer would pass it within the second one.
  for (int i = 0; i < count; ++i) s += std::string(i ? "," : "") + Nested(kMaxJsonDepth - 1);
  return s + "]";
}

std::string DeepObjects(int depth) {
  std::string s;
  // Appends only: prepending to a tail as Mixed does would copy it at each level, too slow for a
  // million.
  for (int i = 0; i < depth; ++i) s += R"({"a":)";
  return s + "1" + std::string(depth, '}');
}

TEST(JsonParse, DepthIsBoundedAndStringsDoNotCount) {
  const std::string brackets = std::string(200, '[') + std::string(200, '{');
  const struct {
    const char* name;
    std::string text;
    const char* error;  // nullptr: parsed
  } kCases[] = {
      {"arrays_at_the_limit", Nested(kMaxJsonDepth), nullptr},
      {"arrays_one_over", Nested(kMaxJsonDepth + 1), "too deep"},
      {"objects_and_arrays_at_the_limit", Mixed(kMaxJsonDepth), nullptr},
      {"objects_and_arrays_one_over", Mixed(kMaxJsonDepth + 1), "too deep"},
      {"wide_not_deep", "[" + std::string(20000, ' ') + "[],[[]],{\"a\":{}}" + "]", nullptr},
      {"siblings", Siblings(5000), nullptr},
      {"brackets_in_a_string", "[\"" + brackets + "\"]", nullptr},
      {"brackets_after_an_escaped_quote", "[\"\\\"" + brackets + "\"]", nullptr},
      {"brackets_after_an_escaped_backslash", "[\"\\\\\"," + Nested(kMaxJsonDepth) + "]",
       "too deep"},
      {"brackets_in_a_key", "{\"" + brackets + "\":" + Nested(kMaxJsonDepth - 1) + "}", nullptr},
      {"closers_in_a_string_do_not_unwind",
       Nested(kMaxJsonDepth / 2, '[', ']',
              "\"" + std::string(100, ']') + "\"," + Nested(kMaxJsonDepth / 2 + 1)),
       "too deep"},
      {"million_deep", Nested(1000000), "too deep"},
      {"million_openers_unclosed", std::string(1000000, '['), "too deep"},
      {"million_deep_objects", DeepObjects(1000000), "too deep"},
      {"not_json", "[1,", "invalid JSON"},
      {"not_json_within_the_limit", Nested(kMaxJsonDepth, '{', '}'), "invalid JSON"},
      {"empty", "", "invalid JSON"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto j = ParseJson(c.text);
    if (!c.error) {
      EXPECT_TRUE(j.ok()) << j.error().text();
      continue;
    }
    ASSERT_FALSE(j.ok());
    // "too deep" in the table is a marker for the full message; other errors are compared as
    // written.
    const std::string want = std::string(c.error) == "too deep" ? JsonTooDeepText() : c.error;
    EXPECT_EQ(j.error().text(), want);
  }
  // The loop compares with whatever JsonTooDeepText returns, so the wording itself is pinned here.
  EXPECT_EQ(JsonTooDeepText(), "JSON nested deeper than 64 levels");
}

}  // namespace
}  // namespace vidaro::core
