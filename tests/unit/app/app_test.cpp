/*
 * Calls the bound app's one method with JSON argument arrays: a string is greeted, while a missing
 * argument or a number gives a failed result.
 */
#include "app/app.h"

#include <gtest/gtest.h>

namespace tiltara::app {
namespace {

TEST(AppTest, BoundGreet) {
  auto bound = BindApp(std::make_shared<App>());
  ASSERT_EQ(bound.name, "App");
  ASSERT_EQ(bound.methods.size(), 1u);
  const auto& greet = bound.methods[0].second;
  auto r = greet(nlohmann::json::array({"世界"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "Hello 世界, It's show time!");
  EXPECT_FALSE(greet(nlohmann::json::array()).ok());
  EXPECT_FALSE(greet(nlohmann::json::array({42})).ok());
}

}  // namespace
}  // namespace tiltara::app
