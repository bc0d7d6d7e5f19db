// kx_tempdir: a fresh temporary folder for one test.
//
// kxtest::TempDir makes a unique folder under $TMPDIR (else /tmp), named
// after `prefix`, gives paths in it, and removes it with everything below it
// when it goes, even where a test took the permissions away. A folder that
// cannot be made leaves ok() false and path() empty; a folder that cannot be
// removed is a test failure. kxtest::TempDirTest is the fixture for tests
// that need nothing else. Test-only; one thread at a time.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace kxtest {

class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "kxtest") {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
  }
  ~TempDir() {
    if (!remove()) ADD_FAILURE() << "cannot remove the temporary folder " << path_;
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  std::string path(const std::string &relative) const { return path_ + "/" + relative; }

  // Makes the folder `relative` and its missing parents; true when it exists.
  bool mkdirs(const std::string &relative) const {
    std::error_code ec;
    std::filesystem::create_directories(path(relative), ec);
    return std::filesystem::is_directory(path(relative), ec);
  }
  // Replaces the file `relative` with `content`; true when all was written.
  bool write(const std::string &relative, const std::string &content) const {
    std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
    out << content;
    return out.good();
  }
  // The whole file; empty when it cannot be read.
  std::string read(const std::string &relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Removes the folder now; true when it is gone (or was never made).
  bool remove() {
    if (path_.empty()) return true;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
      // A test may have left folders unreadable or unwritable.
      allowAll(path_);
      ec.clear();
      std::filesystem::remove_all(path_, ec);
    }
    if (ec) return false;
    path_.clear();
    return true;
  }

 private:
  static void allowAll(const std::string &folder) {
    chmod(folder.c_str(), 0700);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) allowAll(it->path().string());
    }
  }

  std::string path_;
};

// A test with its own temporary folder in `tmp_`.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()) << "cannot make a temporary folder"; }

  TempDir tmp_;
};

}  // namespace kxtest
