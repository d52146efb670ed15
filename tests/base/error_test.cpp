/*
 * Covers errors as chains: Wrap puts context in front of the message, and the searches by identity
 * (Is) and by detail type (As) still reach what lies beneath. The last test follows a failed
 * Status through SOLVANE_TRY into a Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace solvane {
namespace {

constexpr ErrorTag kTestTag{"test tag"};

struct PathDetail : ErrorDetail {
  explicit PathDetail(std::string p) : path(std::move(p)) {}
  std::string path;
};

TEST(Error, WrapBuildsMessageAndKeepsChain) {
  Error root("disk full");
  Error wrapped = root.Wrap("write part").Wrap("download a.txt");
  EXPECT_EQ(wrapped.message(), "download a.txt: write part: disk full");
  EXPECT_TRUE(wrapped.Is(root));
  EXPECT_FALSE(root.Is(wrapped));
  EXPECT_FALSE(wrapped.Is(Error("disk full")));  // same text, other identity
}

TEST(Error, TagsMatchByIdentityAnywhereInChain) {
  Error e = Error(kTestTag).WrapAs("custom text");
  // WrapAs replaces the message where Wrap prefixes it; the tag stays in the chain either way.
  EXPECT_EQ(e.message(), "custom text");
  EXPECT_TRUE(e.Is(kTestTag));
  EXPECT_TRUE(e.Is(Error(kTestTag)));
  EXPECT_FALSE(Error("test tag").Is(kTestTag));
}

TEST(Error, AsFindsNearestDetail) {
  auto inner = Error::WithDetail(std::make_shared<PathDetail>("/a"), "cannot create /a");
  auto outer = inner.Wrap("prepare").Attach(std::make_shared<PathDetail>("/b"));
  ASSERT_NE(outer.As<PathDetail>(), nullptr);
  // The chain holds both /a and /b. The search starts at the outermost error, so /b is found
  // first.
  EXPECT_EQ(outer.As<PathDetail>()->path, "/b");
  EXPECT_EQ(outer.message(), "prepare: cannot create /a");
  EXPECT_EQ(inner.Wrap("x").As<PathDetail>()->path, "/a");
  EXPECT_EQ(Error("plain").As<PathDetail>(), nullptr);
}

Status failsWith(bool fail) {
  if (fail) return Fail("boom");
  return Ok();
}

Result<int> chained(bool fail) {
  // On failure this returns from chained at once with the same error, so 7 is not reached.
  SOLVANE_TRY(failsWith(fail));
  return 7;
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(chained(false).value(), 7);
  ASSERT_FALSE(chained(true));
  EXPECT_EQ(chained(true).error().message(), "boom");
}

}  // namespace
}  // namespace solvane
