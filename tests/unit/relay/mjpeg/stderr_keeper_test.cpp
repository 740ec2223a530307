#include "relay/modules/exec/stderr_keeper.h"

#include <gtest/gtest.h>

namespace vidaro::exec {
namespace {

TEST(StderrKeeper, KeepsTheLastBytes) {
  StderrKeeper k;
  std::string head(100, 'a');
  k.Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
  EXPECT_EQ(k.String(), head);
  std::string tail(500, 'b');
  tail += "real error";  // 600 bytes in all: the banner goes, the error stays
  k.Write({reinterpret_cast<const uint8_t*>(tail.data()), tail.size()});
  const std::string s = k.String();
  ASSERT_EQ(s.size(), 3 + StderrKeeper::kKeep);
  EXPECT_TRUE(s.starts_with("...aa"));
  EXPECT_TRUE(s.ends_with("bbreal error"));
}

}  // namespace
}  // namespace vidaro::exec
