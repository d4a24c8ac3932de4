// The result type: a failure keeps its reason when it is handed on, and
// asking a failure for its value ends the process instead of reading
// nothing.
#include "common/result.h"

#include <gtest/gtest.h>

namespace printprep {
namespace {

enum class fruitError { bruised, sour };
enum class stoneError { cracked };

TEST(Result, ReasonSurvivesBeingHandedOnWithContext) {
  const result<int> first = fail(fruitError::sour, "too sour");
  const result<std::string> passed = withContext("apple: ", first.failure());
  EXPECT_FALSE(passed.ok());
  EXPECT_EQ(passed.errorMessage(), "apple: too sour");
  EXPECT_EQ(passed.reason<fruitError>(), fruitError::sour);
  EXPECT_EQ(passed.reason<stoneError>(), std::nullopt) << "a reason read as another enum reads as none";
  EXPECT_EQ(result<int>(fail("plain")).reason<fruitError>(), std::nullopt);
  EXPECT_EQ(result<int>(4).reason<fruitError>(), std::nullopt);
}

TEST(ResultDeathTest, ValueOfAFailureEndsTheProcessWithItsMessage) {
  // Forked, not executed again: under an emulator the test binary cannot be
  // run directly. The test starts no threads.
  GTEST_FLAG_SET(death_test_style, "fast");
  const result<int> failed = fail("no such page");
  EXPECT_DEATH((void)failed.value(), "value\\(\\) of a failed result: no such page");
  result<std::string> moved = fail("gone");
  EXPECT_DEATH((void)std::move(moved).value(), "gone");
  const result<std::string> text = fail("no text");
  EXPECT_DEATH((void)text->size(), "no text");
}

}  // namespace
}  // namespace printprep
