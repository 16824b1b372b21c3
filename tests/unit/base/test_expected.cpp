// The error side of Expected: its text travels unchanged wherever the error is handed on.
#include <gtest/gtest.h>

#include <string>

#include "base/expected.hpp"

namespace dornix::base {
namespace {

Expected<int> parse(bool ok) {
  if (!ok) return Error{"the shortcut is taken"};
  return 5;
}

Expected<void> apply(bool ok) {
  // failure() hands on the stored Error itself, so a text made in parse() crosses Expected<void>
  // here and Expected<std::string> in describe() without being rebuilt on the way.
  auto n = parse(ok);
  if (!n) return n.failure();
  return {};
}

Expected<std::string> describe(bool ok) {
  if (auto done = apply(ok); !done) return done.failure();
  return std::string("done");
}

TEST(Expected, TextReachesTheCallerThroughEveryHandOn) {
  auto failed = describe(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the shortcut is taken");
  EXPECT_EQ(failed.failure().message, "the shortcut is taken");
  EXPECT_THROW(failed.value(), BadExpectedAccess);

  auto fine = describe(true);
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, "done");
  // After a success error() must give an empty text and failure() an empty message, so both can be
  // called without testing the result first.
  EXPECT_EQ(fine.error(), "");
  EXPECT_TRUE(apply(true).failure().message.empty());

  const Expected<void> plain = Error{"no value"};
  EXPECT_EQ(plain.error(), "no value");
  EXPECT_THROW(plain.value(), BadExpectedAccess);
}

}  // namespace
}  // namespace dornix::base
