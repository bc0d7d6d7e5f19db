// Names as Linux programs rely on them, through a real mount: compared byte
// for byte (case matters), a missing name never hiding another, composed and
// decomposed spellings never opening each other's content, entries Linux
// cannot hold left out; and the moves and changes a name path allows: EXDEV
// between services, EACCES through a read-only album whichever path met the
// file first.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "drive_fixture.h"

using kxtest::Drive;
using kxtest::sh;
using kxtest::shellQuote;

namespace {

// "café.txt" spelled composed (U+00E9) and decomposed (e + U+0301).
const std::string kComposed = "caf\xc3\xa9.txt";
const std::string kDecomposed = "cafe\xcc\x81.txt";
// Decomposed only: "naïve.txt" with i + U+0308.
const std::string kDecomposedOnly = "nai\xcc\x88ve.txt";
const std::string kDecomposedOnlyComposed = "na\xc3\xafve.txt";

// Makes a file (type 0) or folder (type 1) on the demo cloud service; its id.
std::string createRemote(const Drive &drive, const std::string &parentID, const std::string &name,
                         int type) {
  std::string reply = drive.rpc("createFile", {{"valtoken", "demo-token"},
                                               {"deviceid", kxtest::kDemoDevice},
                                               {"serviceid", kxtest::kDemoService},
                                               {"parentid", parentID},
                                               {"filename", name},
                                               {"type", std::to_string(type)},
                                               {"ctime", "1300000000000"},
                                               {"mtime", "1300000000000"}});
  return Drive::element(reply, "fileid");
}

// Uploads `content` as the whole content of file `id`.
bool putRemote(const Drive &drive, const std::string &id, const std::string &content) {
  std::string in = drive.scratch("put.bin");
  {
    FILE *f = fopen(in.c_str(), "wb");
    if (!f) return false;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  std::string url = drive.cloud().filesUrl() + "/" + kxtest::kDemoDevice + "/" +
                    kxtest::kDemoService + "/" + id;
  return sh("curl -sf -o /dev/null -T " + shellQuote(in) + " -H 'Cookie: valtoken=demo-token' " +
            shellQuote(url)) == 0;
}

// A folder on the service holding `files` (name, content); its id.
std::string plant(const Drive &drive, const std::string &folder,
                  const std::vector<std::pair<std::string, std::string>> &files) {
  std::string folderID = createRemote(drive, "0", folder, 1);
  if (folderID.empty()) return {};
  for (const auto &[name, content] : files) {
    std::string id = createRemote(drive, folderID, name, 0);
    if (id.empty() || !putRemote(drive, id, content)) return {};
  }
  return folderID;
}

std::set<std::string> listNames(const std::string &folder) {
  std::set<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent *entry = readdir(dir)) names.insert(entry->d_name);
  closedir(dir);
  return names;
}

int statErrno(const std::string &path) {
  struct stat st;
  errno = 0;
  return stat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool writeText(const std::string &path, const std::string &text, int flags = O_TRUNC) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

TEST(DriveNames, NamesThatDifferOnlyInCaseAreTwoFiles) {
  Drive drive;
  KX_START_DRIVE(drive);
  ASSERT_FALSE(plant(drive, "Twins", {{"Remote.txt", "upper"}, {"remote.txt", "lower"},
                                      {"readme.TXT", "readme"}})
                   .empty());
  std::string docs = drive.path("Kexaro Cloud/Documents/");
  // Through the mount: the second create must not open the first file.
  ASSERT_TRUE(writeText(docs + "note.txt", "a\n")) << strerror(errno);
  ASSERT_TRUE(writeText(docs + "NOTE.txt", "B\n")) << strerror(errno);
  EXPECT_EQ(kxtest::readFile(docs + "note.txt"), "a\n");
  EXPECT_EQ(kxtest::readFile(docs + "NOTE.txt"), "B\n");
  std::string remote;
  ASSERT_TRUE(drive.remoteContent("Documents/note.txt", &remote));
  EXPECT_EQ(remote, "a\n");
  ASSERT_TRUE(drive.remoteContent("Documents/NOTE.txt", &remote));
  EXPECT_EQ(remote, "B\n");
  // An exclusive create of a name the service holds in another case is new.
  int fd = open((docs + "Note.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd >= 0) close(fd);

  // Twins the service already held, met by a fresh mount: each opens its own.
  ASSERT_TRUE(drive.mount()) << drive.error();
  std::string twins = drive.path("Kexaro Cloud/Twins/");
  EXPECT_EQ(listNames(twins), (std::set<std::string>{".", "..", "Remote.txt", "remote.txt",
                                                     "readme.TXT"}));
  EXPECT_EQ(kxtest::readFile(twins + "Remote.txt"), "upper");
  EXPECT_EQ(kxtest::readFile(twins + "remote.txt"), "lower");
  EXPECT_EQ(kxtest::readFile(twins + "readme.TXT"), "readme");
  for (const char *absent : {"REAdme.txt", "README.TXT", "readme.txt", "REMOTE.TXT"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(statErrno(twins + absent), ENOENT);
  }
  EXPECT_EQ(kxtest::readFile(drive.path("Kexaro Cloud/Documents/note.txt")), "a\n");
  EXPECT_EQ(kxtest::readFile(drive.path("Kexaro Cloud/Documents/NOTE.txt")), "B\n");
}

TEST(DriveNames, AMissingNameNeverHidesOneSharingItsFirstBytes) {
  Drive drive;
  KX_START_DRIVE(drive);
  const std::string present = "Screenshot from 2026-12-13 10-11-12.png";
  const std::string missing = "Screenshot from 2026-12-13 10-11-13.png";
  ASSERT_FALSE(plant(drive, "Shots", {{present, "png"}}).empty());
  std::string shots = drive.path("Kexaro Cloud/Shots/");
  EXPECT_EQ(statErrno(shots + missing), ENOENT);
  EXPECT_EQ(statErrno(shots + present), 0) << strerror(statErrno(shots + present));
  EXPECT_EQ(kxtest::readFile(shots + present), "png");
  // The other way round, and a create of the missing one beside it.
  EXPECT_EQ(statErrno(shots + missing), ENOENT);
  ASSERT_TRUE(writeText(shots + missing, "new")) << strerror(errno);
  EXPECT_EQ(kxtest::readFile(shots + missing), "new");
  EXPECT_EQ(kxtest::readFile(shots + present), "png");
}

TEST(DriveNames, ComposedAndDecomposedSpellingsNeverOpenEachOthersContent) {
  Drive drive;
  KX_START_DRIVE(drive);
  ASSERT_FALSE(plant(drive, "Accents", {{kComposed, "composed"},
                                        {kDecomposed, "decomposed"},
                                        {kDecomposedOnly, "decomposed only"}})
                   .empty());
  std::string folder = drive.path("Kexaro Cloud/Accents/");
  // The composed twin is shown; the decomposed one is left out (and logged),
  // since every lookup composes the name and would open the twin.
  std::set<std::string> names = listNames(folder);
  EXPECT_EQ(names.count(kComposed), 1u);
  EXPECT_EQ(names.count(kDecomposed), 0u);
  // Names are shown composed, as every lookup asks for them.
  EXPECT_EQ(names.count(kDecomposedOnlyComposed), 1u);
  EXPECT_EQ(names.count(kDecomposedOnly), 0u);
  EXPECT_EQ(kxtest::readFile(folder + kComposed), "composed");
  EXPECT_EQ(kxtest::readFile(folder + kDecomposed), "composed");
  EXPECT_NE(drive.log().find("Hiding file"), std::string::npos);
  // A name stored only decomposed opens under both spellings, also once
  // the cached names have gone (a fresh mount, no listing first).
  EXPECT_EQ(kxtest::readFile(folder + kDecomposedOnly), "decomposed only");
  ASSERT_TRUE(drive.mount()) << drive.error();
  EXPECT_EQ(kxtest::readFile(folder + kDecomposedOnlyComposed), "decomposed only");
  EXPECT_EQ(kxtest::readFile(folder + kDecomposedOnly), "decomposed only");
}

TEST(DriveNames, EntriesLinuxCannotHoldAreNotListed) {
  Drive drive;
  KX_START_DRIVE(drive);
  std::string folderID = plant(drive, "Odd", {{"ok.txt", "ok"}});
  ASSERT_FALSE(folderID.empty());
  // The reference service refuses such names; another service may hand
  // them out, so they are written into its store directly.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open((drive.cloud().data().path() + "/kxcloud.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  std::string longName(300, 'n');
  for (const std::string &name : {std::string("."), std::string(".."), longName}) {
    std::string sql =
        "INSERT INTO files(svc, parent, name, type, ctime, mtime, mimetype, pending) "
        "SELECT svc, " +
        folderID + ", '" + name +
        "', 0, 1, 1, '', 0 FROM services WHERE serviceid = '" + kxtest::kDemoService + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  std::string folder = drive.path("Kexaro Cloud/Odd");
  std::vector<std::pair<std::string, ino_t>> entries;
  DIR *dir = opendir(folder.c_str());
  ASSERT_NE(dir, nullptr) << strerror(errno);
  while (dirent *entry = readdir(dir)) entries.emplace_back(entry->d_name, entry->d_ino);
  closedir(dir);
  std::sort(entries.begin(), entries.end());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, ".");
  EXPECT_EQ(entries[1].first, "..");
  EXPECT_EQ(entries[2].first, "ok.txt");
  struct stat self;
  ASSERT_EQ(stat(folder.c_str(), &self), 0);
  EXPECT_EQ(entries[0].second, self.st_ino);
  // Every listed entry can be found again.
  for (const auto &[name, ino] : entries) EXPECT_EQ(statErrno(folder + "/" + name), 0) << name;
}

TEST(DriveNames, AMoveBetweenServicesIsACopyAndDeleteForMv) {
  Drive drive;
  KX_START_DRIVE(drive);
  std::string from = drive.path("Kexaro Cloud/Documents/move-me.txt");
  std::string to = drive.path("Photos Drive/Camera/move-me.txt");
  ASSERT_TRUE(writeText(from, "across\n")) << strerror(errno);
  errno = 0;
  EXPECT_EQ(rename(from.c_str(), to.c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  ASSERT_EQ(sh("mv " + shellQuote(from) + " " + shellQuote(to)), 0);
  EXPECT_EQ(statErrno(from), ENOENT);
  EXPECT_EQ(kxtest::readFile(to), "across\n");
}

TEST(DriveNames, AReadOnlyAlbumRefusesEveryChangeWhicheverPathMetTheFileFirst) {
  Drive drive;
  KX_START_DRIVE(drive);
  // The album's folder and picture, met first through their own service.
  std::string own = drive.path("Kexaro Cloud/Trip 2011/");
  ASSERT_EQ(statErrno(own + "Beach.jpg"), 0);
  std::string original = kxtest::readFile(own + "Beach.jpg");
  ASSERT_FALSE(original.empty());
  std::string album = drive.path("Team Folders/Trip 2011/");
  struct Case {
    const char *label;
    std::function<int()> change;  // -1 with errno on failure
  };
  const Case cases[] = {
      {"create", [&] { return open((album + "new.txt").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"open for writing", [&] { return open((album + "Beach.jpg").c_str(), O_WRONLY); }},
      {"truncate", [&] { return truncate((album + "Beach.jpg").c_str(), 0); }},
      {"mkdir", [&] { return mkdir((album + "sub").c_str(), 0755); }},
      {"unlink", [&] { return unlink((album + "Beach.jpg").c_str()); }},
      {"rename", [&] { return rename((album + "Beach.jpg").c_str(), (album + "B.jpg").c_str()); }},
      {"utimes", [&] { return utimes((album + "Beach.jpg").c_str(), nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    errno = 0;
    int rc = c.change();
    if (rc >= 0 && strcmp(c.label, "create") == 0) close(rc);
    if (rc >= 0 && strcmp(c.label, "open for writing") == 0) close(rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EACCES) << strerror(errno);
  }
  EXPECT_EQ(kxtest::readFile(album + "Beach.jpg"), original);
  std::string remote;
  ASSERT_TRUE(drive.remoteContent("Trip 2011/Beach.jpg", &remote));
  EXPECT_EQ(remote, original);
  EXPECT_EQ(statErrno(own + "new.txt"), ENOENT);
  // Through its own service the folder stays writable.
  ASSERT_TRUE(writeText(own + "mine.txt", "mine")) << strerror(errno);
  EXPECT_EQ(kxtest::readFile(album + "mine.txt"), "mine");
}

}  // namespace
