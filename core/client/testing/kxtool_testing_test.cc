/*
 * Checks findTool and the KX_REQUIRE_TOOL macro under each CI setting. CIVariable sets or clears
 * CI for one scope and restores the caller's value when it goes. Because the macro returns from
 * its enclosing function, the helpers set g_went_on before and after it to show whether control
 * got past. EXPECT_FATAL_FAILURE from gtest-spi catches the failure the macro records under CI, so
 * that failure does not fail this test.
 */
#include "testing/kxtool_testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets CI for one test and puts the caller's value back.
class CIVariable {
 public:
  // A null value unsets CI, while "" sets it empty, which underCI also treats as outside CI.
  explicit CIVariable(const char *value) {
    if (const char *old = std::getenv("CI")) saved_ = old;
    if (value) {
      setenv("CI", value, 1);
    } else {
      unsetenv("CI");
    }
  }
  ~CIVariable() {
    if (saved_) {
      setenv("CI", saved_->c_str(), 1);
    } else {
      unsetenv("CI");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// False after a helper returns means the macro returned early.
bool g_went_on = false;

void requirePresentTool() {
  g_went_on = false;
  KX_REQUIRE_TOOL("sh");
  g_went_on = true;
}

void requireMissingTool() {
  g_went_on = false;
  KX_REQUIRE_TOOL("kx-no-such-tool") << "(a package)";
  g_went_on = true;
}

TEST(KxRequireTool, FindsProgramsOnPathOrByPath) {
  EXPECT_FALSE(kxtest::findTool("sh").empty());
  EXPECT_EQ(kxtest::findTool("/bin/sh"), "/bin/sh");
  EXPECT_TRUE(kxtest::findTool("kx-no-such-tool").empty());
  EXPECT_TRUE(kxtest::findTool("/nonexistent/sh").empty());
}

TEST(KxRequireTool, APresentToolLetsTheTestGoOn) {
  CIVariable ci("1");
  requirePresentTool();
  EXPECT_TRUE(g_went_on);
}

TEST(KxRequireTool, AMissingToolFailsUnderCI) {
  CIVariable ci("1");
  // The pattern is a substring of missingText's CI wording, so text streamed after the macro does
  // not affect the match.
  EXPECT_FATAL_FAILURE(requireMissingTool(), "needs kx-no-such-tool, missing while CI is set");
  EXPECT_FALSE(g_went_on);
}

TEST(KxRequireTool, AMissingToolSkipsOutsideCI) {
  // Both the unset and the empty CI must mean a skip.
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    CIVariable ci(value);
    EXPECT_EQ(kxtest::missingResult(), ::testing::TestPartResult::kSkip);
    EXPECT_NE(kxtest::missingText("x").find("skipped"), std::string::npos);
  }
}

}  // namespace
