// kxtool_testing: what a test needs from outside the process (a program, a
// data file), and what happens when it is missing.
//
// KX_REQUIRE_TOOL("nginx") skips the calling test (or fixture SetUp) when
// the program is not there, and fails it when the environment variable CI
// is set: on a CI machine a missing tool is a missing install step, which a
// skip would hide behind a green run. A bare name is searched on PATH, a
// name with a slash is taken as the path. KX_REQUIRE(condition, "what")
// does the same for any other prerequisite. Both return from the calling
// function and accept more text with <<. Test-only; not part of libhbnode.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kxtest {

// True when CI is set to anything but the empty string.
inline bool underCI() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// The program's path when it can be run, else empty.
inline std::string findTool(const std::string &tool) {
  if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0 ? tool : "";
  const char *path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + tool;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

inline ::testing::TestPartResult::Type missingResult() {
  return underCI() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline std::string missingText(const std::string &what) {
  // A trailing space, so that text streamed after the macro reads on.
  return "needs " + what +
         (underCI() ? ", missing while CI is set (./kx deps must install it) "
                    : ", missing, so the test is skipped (./kx deps installs it) ");
}

}  // namespace kxtest

#define KX_REQUIRE(condition, what)                                                   \
  if (condition) {                                                                    \
  } else                                                                              \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::kxtest::missingText(what).c_str(), \
                             ::kxtest::missingResult())

#define KX_REQUIRE_TOOL(tool) KX_REQUIRE(!::kxtest::findTool(tool).empty(), std::string(tool))
