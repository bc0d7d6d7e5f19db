/*
 * Tests bundle lookup through JADEWELL_BUNDLE, pointed at a fresh temporary folder in each test.
 * The fixture saves the variable's prior value in SetUp and restores or unsets it in TearDown, so
 * later tests see the original environment.
 */
#include "base/platform_bundle.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testing/kx_tempdir.h"

namespace {

class BundleFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *old = getenv("JADEWELL_BUNDLE");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }
  void TearDown() override {
    if (hadOld_) {
      setenv("JADEWELL_BUNDLE", old_.c_str(), 1);
    } else {
      unsetenv("JADEWELL_BUNDLE");
    }
  }
  kxtest::TempDir tmp_{"platform_bundle_test"};
  std::string dir_, old_;
  bool hadOld_ = false;
};

TEST_F(BundleFolder, NamedByTheEnvironmentWhenItExists) {
  setenv("JADEWELL_BUNDLE", dir_.c_str(), 1);
  char buffer[4096];
  ASSERT_EQ(platform__getBundleFolder(buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), dir_);
  char tiny[4];
  // Expects the folder path and its terminator not to fit four bytes.
  EXPECT_EQ(platform__getBundleFolder(tiny, sizeof tiny), BRERROR_NAME_TOO_LONG);
  setenv("JADEWELL_BUNDLE", (dir_ + "/missing").c_str(), 1);
  EXPECT_EQ(platform__getBundleFolder(buffer, sizeof buffer), BRERROR_NO_ENTRY);
}

TEST_F(BundleFolder, ResourceIsFoundOnlyWhenItsFileExists) {
  setenv("JADEWELL_BUNDLE", dir_.c_str(), 1);
  char buffer[4096];
  // Before bin/tool exists, the bundle folder is found but the resource is not, so the resource's
  // own absence yields BRERROR_NO_ENTRY.
  EXPECT_EQ(platform__getBundleResource("bin", "tool", buffer, sizeof buffer), BRERROR_NO_ENTRY);
  ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0700), 0);
  FILE *f = fopen((dir_ + "/bin/tool").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(platform__getBundleResource("bin", "tool", buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), dir_ + "/bin/tool");
}

}  // namespace
