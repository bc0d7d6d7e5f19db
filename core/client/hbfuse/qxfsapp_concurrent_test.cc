// The drive core used from 8 threads at once against one kxcloud: lookups,
// reads, writes, truncation, renames, listings and service renames. Run under
// ThreadSanitizer (-DKX_SANITIZE=thread) to check the lock order and the
// fields shared between FUSE threads and the refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hbfuse/qxfsapp.h"
#include "qxfs_testing.h"

namespace {

using qxfstest::AppFixture;

class QXFSAppConcurrentTest : public AppFixture {};

// With eight threads, t % 4 gives each case two threads: 0 and 4 look up by path, 1 and 5 read and
// list, 2 and 6 write the shared file, 3 and 7 rename their own file.
constexpr int kThreads = 8;
constexpr int kRounds = 12;

TEST_F(QXFSAppConcurrentTest, LookupsReadsWritesAndRenamesFromEightThreads) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  ASSERT_TRUE(docs);
  // 64 dots, 8 bytes per thread, so each writer owns the slice at t * 8 and no two writes overlap;
  // for example, thread 6 writes bytes 48 to 55.
  HBRef<IQXFSNode> shared(makeFile(docs.get(), "shared.bin", std::string(kThreads * 8, '.')));
  ASSERT_TRUE(shared);
  std::vector<HBRef<IQXFSNode>> own;
  for (int t = 0; t < kThreads; t++) {
    // Each thread gets its own "r<t>-0" so that the two renaming threads never fight over one
    // name.
    own.push_back(makeFile(docs.get(), ("r" + std::to_string(t) + "-0").c_str(), "mine"));
    ASSERT_TRUE(own.back());
  }
  const std::string welcome = "Welcome to Kexaro Cloud, served by kxcloud.\n";
  std::atomic<int> failures{0};
  // Workers spin on this flag so that every thread exists before any operation starts and the
  // operations overlap as much as they can.
  std::atomic<bool> go{false};
  auto worker = [&](int t) {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < kRounds; round++) {
      switch (t % 4) {
        case 0: {
          HBRef<IQXFSNode> file(app_->getNodeByPath("/Kexaro Cloud/Documents/Welcome.txt"));
          if (!file || file->getSize() != (int64_t)welcome.size()) failures++;
          char name[64];
          // The name is not checked. The read runs only so that the sanitizer sees it race the
          // display-name changes made by the case 3 threads.
          cloud1_->getName(name, sizeof name);
          break;
        }
        case 1: {
          HBRef<IQXFSNode> file(child(docs.get(), "Welcome.txt"));
          if (!file || readAll(file.get()) != welcome) failures++;
          HBRef<IQXFSOpenDirectory> dir(app_->openDirectory(docs.get()));
          IQXFSNode *node = nullptr;
          // Only the first child is taken. It is given back, its reference is dropped and the
          // listing is rewound, so the listing meets the renames going on in the same folder.
          if (dir && dir->getNextChildNode(&node) >= 0) {
            dir->reputChildNode(node);
            node->dnref();
            dir->rewind();
          }
          if (dir) app_->releaseOpenDirectory(dir->getDirectoryDescriptor());
          break;
        }
        case 2: {
          HBRef<IQXFSOpenFile> file(app_->openFile(shared.get(), QXFS_OPEN_READ | QXFS_OPEN_WRITE));
          if (!file) {
            failures++;
            break;
          }
          char mark[8];
          memset(mark, '0' + t, sizeof mark);
          // pwrite returns the byte count in a brerror_t, so a full write is exactly 8.
          if (file->pwrite(mark, sizeof mark, t * 8) != (brerror_t)sizeof mark) failures++;
          char back[8];
          if (file->pread(back, sizeof back, t * 8) != (brerror_t)sizeof back ||
              memcmp(back, mark, sizeof mark) != 0)
            failures++;
          // Thread 2 sets the size to 64 at round 6, the size the file already has. The truncation
          // then races the other writer without cutting any content.
          if (round == kRounds / 2 && t == 2) shared->setFileSize(kThreads * 8);
          // Each round opens and releases its own descriptor, so the per-node open counts rise and
          // fall from several threads at once.
          if (app_->releaseOpenFile(file->getFileDescriptor()) < 0) failures++;
          break;
        }
        case 3: {
          std::string to = "r" + std::to_string(t) + "-" + std::to_string(round + 1);
          // The lookup under the new name must return the very same node. Both the node and its
          // place in the name cache have to follow the rename.
          if (app_->renameNode(own[t].get(), to.c_str()) != 0) failures++;
          HBRef<IQXFSNode> found(child(docs.get(), to.c_str()));
          if (found.get() != own[t].get()) failures++;
          // Refreshes rename services while FUSE threads read the names.
          cloud2_->setDisplayName(round % 2 ? "Photos Drive" : "Photos Drive 1");
          cloud2_->setSpace(round * 4096, 1 << 30);
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(worker, t);
  go = true;
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  std::string content = readAll(shared.get());
  ASSERT_EQ(content.size(), (size_t)kThreads * 8);
  // Only threads 2 and 6 write, so only their slices are checked for their digit.
  for (int t : {2, 6}) EXPECT_EQ(content.substr(t * 8, 8), std::string(8, '0' + t));
  for (int t : {3, 7}) {
    // After 12 renames, threads 3 and 7 end on "r3-12" and "r7-12".
    std::string last = "r" + std::to_string(t) + "-" + std::to_string(kRounds);
    HBRef<IQXFSNode> found(child(docs.get(), last.c_str()));
    EXPECT_EQ(found.get(), own[t].get()) << last;
  }
}

// One thread moves a file back and forth between two names while another
// writes it through a descriptor held across the moves and a third grows it
// (which waits for the open files): nothing waits forever or goes lost.
TEST_F(QXFSAppConcurrentTest, WritesAndTruncationsMeetMovesOfTheSameFile) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  ASSERT_TRUE(docs);
  HBRef<IQXFSNode> file(app_->createChild(docs.get(), "moving.bin", HBVFS_FILETYPE_FILE));
  ASSERT_TRUE(file);
  constexpr int kPiece = 1000;
  // The total is 12 × 4 × 1000 = 48000 bytes, written as 48 pieces of 1000.
  constexpr int64_t kTotal = (int64_t)kRounds * 4 * kPiece;
  // The descriptor is opened before any move and held across all of them, so the writes go through
  // a handle whose node is renamed underneath it.
  HBRef<IQXFSOpenFile> open(app_->openFile(file.get(), QXFS_OPEN_READ | QXFS_OPEN_WRITE));
  ASSERT_TRUE(open);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  auto mover = [&] {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < kRounds; round++)
      if (app_->renameNode(file.get(), round % 2 ? "moving.bin" : "moved.bin") != 0) failures++;
  };
  auto writer = [&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds * 4; i++) {
      std::string piece(kPiece, (char)('a' + i % 26));
      // Piece i is filled with 'a' + i % 26 and written at i × 1000; piece 27, for example, is all
      // 'b'.
      if (open->pwrite(piece.data(), kPiece, (int64_t)i * kPiece) != kPiece) failures++;
    }
  };
  auto grower = [&] {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < kRounds; round++)
      if (file->setFileSize(kTotal) < 0) failures++;
  };
  std::thread threads[] = {std::thread(mover), std::thread(writer), std::thread(grower)};
  go = true;
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(app_->releaseOpenFile(open->getFileDescriptor()), 0);
  EXPECT_EQ(failures.load(), 0);
  // The size must be exactly the total, whichever thread finished last.
  EXPECT_EQ(file->getSize(), kTotal);
  std::string content = readAll(file.get());
  ASSERT_EQ(content.size(), (size_t)kTotal);
  for (int i = 0; i < kRounds * 4; i++)
    EXPECT_EQ(content.substr(i * kPiece, kPiece), std::string(kPiece, (char)('a' + i % 26))) << i;
  // Round 11 is odd, so the last rename leaves "moving.bin"; the expression here picks the same
  // name.
  HBRef<IQXFSNode> named(child(docs.get(), kRounds % 2 ? "moved.bin" : "moving.bin"));
  EXPECT_EQ(named.get(), file.get());
}

TEST_F(QXFSAppConcurrentTest, LookupsRaceTheRefreshThreadAndEviction) {
  // The "3" matches the flruSize check at the end. The four folders cycled below keep evicting one
  // another's metadata.
  START_APP({}, "3");
  std::atomic<int> runs{0};
  // The updater is set before start(). It counts its runs and reads the root's name on the work
  // thread while lookups go on.
  app_->setTreeUpdater(
      [](QXFSApp *app, void *user) {
        ++*static_cast<std::atomic<int> *>(user);
        HBRef<IQXFSNode> root(app->getRootNode());
        char name[64];
        root->getName(name, sizeof name);
      },
      &runs);
  ASSERT_EQ(app_->start(), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        const char *names[] = {"Photos", "Documents", "Trip 2011", "Family Inbox"};
        HBRef<IQXFSNode> node(child(cloud1_, names[(t + round) % 4]));
        if (!node || node->getNodeType() != HBVFS_FILETYPE_FOLDER) failures++;
        if (t == 0) {
          // Thread 0 moves the clock 61000 ms each round, past the 60000 ms name lifetime and
          // update delay. Cached names then expire and a refresh falls due while the other threads
          // look up folders.
          clock_.advance(61000);
          HBRef<IQXFSNode> root(app_->getRootNode());
          HBRef<IQXFSOpenDirectory> dir(app_->openDirectory(root.get()));
          if (dir) app_->releaseOpenDirectory(dir->getDirectoryDescriptor());
        }
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The refresh must have run more than once as the clock moved.
  EXPECT_GE(runs.load(), 2);
  EXPECT_LE(app_->flruSize(), 3u);
}

}  // namespace
