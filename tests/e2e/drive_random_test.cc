// A long random sequence of reads, writes, truncates and renames applied to
// the drive and to a local folder side by side; every read must agree at
// once, and every 100 operations both trees are compared through fresh
// opens (which go past the kernel's page cache to the daemon). The seed is
// printed; E2E_SEED repeats a run, E2E_OPERATIONS changes its length.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "drive_fixture.h"

using kxtest::Drive;

namespace {

struct Side {
  std::string root;
  std::map<std::string, int> open;  // name -> descriptor held between checks

  std::string at(const std::string &name) const { return root + "/" + name; }
  int fd(const std::string &name) {
    auto it = open.find(name);
    if (it != open.end()) return it->second;
    int fd = ::open(at(name).c_str(), O_RDWR);
    if (fd >= 0) open[name] = fd;
    return fd;
  }
  // Closes every descriptor; false when a close reported an error.
  bool closeAll() {
    bool ok = true;
    for (auto &[name, fd] : open) ok = ::close(fd) == 0 && ok;
    open.clear();
    return ok;
  }
  // Closes the file's descriptor; false when the close reported an error.
  bool forget(const std::string &name) {
    auto it = open.find(name);
    if (it == open.end()) return true;
    bool ok = ::close(it->second) == 0;
    open.erase(it);
    return ok;
  }
};

std::map<std::string, std::string> snapshot(const std::string &root) {
  std::map<std::string, std::string> files;
  DIR *dir = opendir(root.c_str());
  if (!dir) return files;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    files[name] = kxtest::readFile(root + "/" + name);
  }
  closedir(dir);
  return files;
}

TEST(DriveRandom, TenThousandOperationsLeaveTheDriveAndALocalFolderIdentical) {
  Drive drive;
  KX_START_DRIVE(drive);
  unsigned seed = std::random_device{}();
  if (const char *fixed = getenv("E2E_SEED"))
    seed = static_cast<unsigned>(strtoul(fixed, nullptr, 0));
  int operations = 10000;
  if (const char *count = getenv("E2E_OPERATIONS")) operations = atoi(count);
  std::cout << "random operations: seed " << seed << " (E2E_SEED=" << seed << " repeats it)\n";
  RecordProperty("seed", std::to_string(seed));

  Side drv{drive.path("Kexaro Cloud/Random"), {}}, loc{drive.scratch("random"), {}};
  for (Side *side : {&drv, &loc}) ASSERT_EQ(mkdir(side->root.c_str(), 0755), 0) << side->root;

  std::mt19937 random(seed);
  auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const char *names[] = {"a", "b", "c", "d", "e", "f"};
  const size_t maxSize = 256 * 1024;
  std::map<std::string, off_t> sizes;  // the local side's files, for choosing offsets
  std::string buffer(maxSize, '\0'), other(maxSize, '\0');
  // The last operations, for the failure message.
  std::deque<std::string> recent;
  auto note = [&](int op, const std::string &what) {
    recent.push_back("op " + std::to_string(op) + ": " + what);
    if (recent.size() > 40) recent.pop_front();
  };
  auto trail = [&] {
    std::string text = "\nseed " + std::to_string(seed) + ", the last operations:\n";
    for (const std::string &line : recent) text += "  " + line + "\n";
    return text;
  };

  for (int op = 1; op <= operations; ++op) {
    size_t index = below(6);
    std::string name = names[index];
    bool exists = sizes.count(name) > 0;
    size_t kind = below(100);
    std::string what;
    if (!exists || kind < 40) {  // write, creating when needed
      off_t size = exists ? sizes[name] : 0;
      off_t offset =
          static_cast<off_t>(below(std::min(static_cast<size_t>(size) + 8192, maxSize - 1)));
      size_t length = 1 + below(65536);
      if (static_cast<size_t>(offset) + length > maxSize) length = maxSize - offset;
      for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(random());
      what = "write " + name + " @" + std::to_string(offset) + " +" + std::to_string(length);
      note(op, what);
      for (Side *side : {&drv, &loc}) {
        if (!exists) {
          int fd = ::open(side->at(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
          ASSERT_GE(fd, 0) << what << " on " << side->root << ": " << strerror(errno);
          side->open[name] = fd;
        }
        ASSERT_EQ(pwrite(side->fd(name), buffer.data(), length, offset),
                  static_cast<ssize_t>(length))
            << trail() << "failed on " << side->root << ": " << strerror(errno);
      }
      sizes[name] = std::max<off_t>(size, offset + static_cast<off_t>(length));
    } else if (kind < 70) {  // read and compare at once
      off_t offset = static_cast<off_t>(below(static_cast<size_t>(sizes[name]) + 100));
      size_t length = 1 + below(131072);
      what = "read " + name + " @" + std::to_string(offset) + " +" + std::to_string(length);
      note(op, what);
      ssize_t got = pread(drv.fd(name), buffer.data(), length, offset);
      ssize_t want = pread(loc.fd(name), other.data(), length, offset);
      ASSERT_EQ(got, want) << trail() << strerror(errno);
      ASSERT_TRUE(want < 0 || buffer.compare(0, want, other, 0, want) == 0)
          << trail() << "read other bytes";
    } else if (kind < 85) {  // truncate down or up
      off_t size = static_cast<off_t>(below(maxSize));
      what = "truncate " + name + " to " + std::to_string(size);
      note(op, what);
      for (Side *side : {&drv, &loc})
        ASSERT_EQ(ftruncate(side->fd(name), size), 0)
            << trail() << "failed on " << side->root << ": " << strerror(errno);
      sizes[name] = size;
    } else {  // rename, over an existing name or not
      // The moved file's descriptor stays open and goes on under the new
      // name, as a download's does. The replaced file's is closed first:
      // writes to a file replaced on the service reach nothing anyone can
      // read, so the two sides would have nothing to compare.
      std::string target = names[(index + 1 + below(5)) % 6];
      what = "rename " + name + " -> " + target;
      note(op, what);
      for (Side *side : {&drv, &loc}) {
        ASSERT_TRUE(side->forget(target))
            << trail() << "a close failed on " << side->root << ": " << strerror(errno);
        ASSERT_EQ(rename(side->at(name).c_str(), side->at(target).c_str()), 0)
            << trail() << "failed on " << side->root << ": " << strerror(errno);
        auto held = side->open.find(name);
        if (held != side->open.end()) {
          side->open[target] = held->second;
          side->open.erase(held);
        }
      }
      sizes[target] = sizes[name];
      sizes.erase(name);
    }

    if (op % 100 == 0 || op == operations) {
      ASSERT_TRUE(drv.closeAll()) << trail() << "op " << op
                                  << ": a close on the drive failed: " << strerror(errno);
      loc.closeAll();
      std::map<std::string, std::string> a = snapshot(drv.root), b = snapshot(loc.root);
      ASSERT_EQ(a.size(), b.size()) << trail() << "after op " << op;
      for (const auto &[file, content] : b) {
        ASSERT_TRUE(a.count(file)) << trail() << "after op " << op << ": " << file << " is missing";
        ASSERT_EQ(a[file].size(), content.size())
            << trail() << "after op " << op << ": size of " << file;
        ASSERT_TRUE(a[file] == content) << trail() << "after op " << op << ": bytes of " << file;
      }
    }
  }
}

}  // namespace
