// kxcloud --seed-file: the records a test asks for reach the RPC replies as
// they were written, and a file that cannot be applied stops the service.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kxcloud_fixture.h"

using namespace kxtest;

namespace {

// Each test gets its own mkdtemp directory, and the destructor removes it with its contents. write
// always uses the same seed.tsv path, so each loop case in a test replaces the previous file.
class SeedFile : public ::testing::Test {
 protected:
  SeedFile() {
    char tmpl[] = "/tmp/kxcloud_seed.XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, and the result is copied into dir_ before tmpl
    // goes out of scope.
    dir_ = mkdtemp(tmpl);
  }
  ~SeedFile() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string &text) {
    std::string path = dir_ + "/seed.tsv";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the path is handed to the service.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(SeedFile, ServicesAndAlbumsComeBackAsSeeded) {
  std::string path = write(
      "# names may be empty or hold markup\n"
      "\n"
      "device\tlab-nas\tLab NAS\n"
      "service\tlab-nas\tsvc-a\tvqz:plugfs:ext4\t1\t100\t100\tShared <&> Disk\n"
      "service\tlab-nas\tsvc-b\tvqz:printer\t0\t4096\t0\t\n"
      "album\tal-root\t1\tsvc-a\tHoliday\tHoliday Album\n"
      "album\tal-bare\t0\tsvc-a\t\tNo Root\n");
  KxCloud cloud({"--seed-file", path});
  Flat s = soap(cloud.url + "/svc/api", "listServices", {{"valtoken", "demo-token"}});
  // The demo's services come first, so the seeded svc-a and svc-b follow in file order at indexes
  // 4 and 5.
  ASSERT_EQ(s["services.#"], "6");  // the demo's four, then these
  // The markup in the name comes back as written, so the reply encoding round-trips "<&>".
  EXPECT_EQ(s["services.4.name"], "Shared <&> Disk");
  EXPECT_EQ(s["services.4.type"], "vqz:plugfs:ext4");
  EXPECT_EQ(s["services.4.space"], "0/100") << "the filler file takes all 100 bytes";
  EXPECT_EQ(s["services.5.name"], "");
  EXPECT_EQ(s["services.5.online"], "0");
  EXPECT_EQ(s["services.5.type"], "vqz:printer");
  // Space reads as remaining over total: svc-b has 4096 total and 0 filler, giving 4096/4096,
  // while svc-a's 100 filler out of 100 leaves 0/100.
  EXPECT_EQ(s["services.5.space"], "4096/4096");
  Flat d = soap(cloud.url + "/svc/api", "getDevice",
                {{"valtoken", "demo-token"}, {"deviceid", "lab-nas"}});
  EXPECT_EQ(d["device.name"], "Lab NAS");

  Flat al =
      soap(cloud.url + "/svc/api", "listAlbums", {{"shared", "1"}, {"valtoken", "demo-token"}});
  ASSERT_EQ(al["albums.#"], "4");
  // Ordered by album id: al-bare, al-root, then the demo's two.
  EXPECT_EQ(al["albums.0.name"], "No Root");
  // An empty root-name field gives an album with no root element at all, not an empty one.
  EXPECT_EQ(al.count("albums.0.root"), 0u);
  EXPECT_EQ(al["albums.1.name"], "Holiday Album");
  EXPECT_EQ(al["albums.1.perms"], "1");
  EXPECT_EQ(al["albums.1.root.serviceid"], "svc-a");
  EXPECT_EQ(al["albums.1.root.name"], "Holiday");
}

TEST_F(SeedFile, AnAccountLineStartsAnAccountOfItsOwn) {
  std::string path = write(
      "account\tsolo@kexaro.test\tpw\tsolo-token\n"
      "service\tsolo-box\tsvc-solo\tvqz:plugfs:cloud\t1\t8192\t0\tSolo\n");
  KxCloud cloud({"--seed-file", path});
  Flat s = soap(cloud.url + "/svc/api", "listServices", {{"valtoken", "solo-token"}});
  // The account line opens a separate account, and the service line after it lands there.
  // solo-token therefore sees only that service, and the demo account keeps its four.
  ASSERT_EQ(s["services.#"], "1");
  EXPECT_EQ(s["services.0.name"], "Solo");
  EXPECT_EQ(
      soap(cloud.url + "/svc/api", "listServices", {{"valtoken", "demo-token"}})["services.#"],
      "4");
}

TEST_F(SeedFile, AMalformedRecordStopsTheServiceWithTheLine) {
  struct Case {
    const char *text;
  } cases[] = {
      {"service\tdev\tsvc\ttype\tyes\t100\t0\tName\n"},         // online must be 1 or 0
      {"service\tdev\tsvc\ttype\t1\t-5\t0\tName\n"},            // sizes are plain decimals
      {"service\tdev\tsvc\ttype\t1\t100\t99999999999\tBig\n"},  // more filler than allowed
      {"album\tal\t1\tno-such-service\tF\tName\n"},
      {"printer\tx\n"},
  };
  for (const Case &c : cases) {
    std::string path = write(c.text);
    std::string data = dir_ + "/data";
    // Data is cleared before each case so every run starts from empty state, not from what an
    // earlier case left behind.
    std::filesystem::remove_all(data);
    // The binary is run directly instead of through KxCloud because it must exit rather than
    // serve. Its output goes to /dev/null so the test log stays quiet.
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(KXCLOUD_BIN, KXCLOUD_BIN, "--data", data.c_str(), "--seed", "demo", "--seed-file",
            path.c_str(), static_cast<char *>(nullptr));
      // A failed exec exits with 127, which differs from the expected 1, so a launch failure shows
      // up as a test failure.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Only a normal exit with exactly status 1 passes; a signal or any other code fails and prints
    // the seed text of the case.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.text;
  }
}

}  // namespace
