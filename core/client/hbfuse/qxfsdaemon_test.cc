// The daemon's command line, settings and sign-in. The sign-in cases talk
// to a real kxcloud; the whole program (mount, exit codes) is exercised by
// the end-to-end tests.
#include "hbfuse/qxfsdaemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "hbfuse/qxfsnode.h"
#include "testing/kx_calls.h"
#include "testing/kx_cloud.h"
#include "testing/kx_tempdir.h"

namespace {

struct Parsed {
  QXFSParseResult result;
  QXFSDaemonOptions options;
  std::string text;
};

// Puts a program name in front because the parser starts at argv[1].
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kexarofs");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  Parsed out;
  // 4096 bytes hold the whole usage text, so comparisons against it see no truncation.
  char text[4096];
  out.result = qxfsdaemon__parse((int)argv.size(), argv.data(), &out.options, text, sizeof text);
  out.text = text;
  // The options point into `args`, which goes away: keep what the cases check.
  auto keep = [](const char *&p) {
    // A deque keeps earlier strings at fixed addresses when it grows, so pointers kept by earlier
    // calls stay valid for the whole test run.
    static std::deque<std::string> store;
    if (p) {
      store.emplace_back(p);
      p = store.back().c_str();
    }
  };
  QXFSDaemonOptions &o = out.options;
  for (const char **p : {&o.valtoken, &o.user, &o.password, &o.deviceID, &o.serviceID,
                         &o.mountpoint, &o.volicon, &o.fuseopts, &o.skipDeviceIDs})
    keep(*p);
  return out;
}

// Each case checks both the result and the exact text, which shows which option ended the scan.
TEST(QXFSDaemonParse, TerminatingOptionsPrintTheirTextAndStopAtTheFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--ver", "--help"}, "4.5.5.14"},
      {{"--version"}, "MACOSX GENERIC - 4.5.5.14"},
      {{"--sku", "--ver"}, "GENERIC"},
      {{"--build-date"}, g_buildDate},
      {{"--compiler"}, g_compiler},
      {{"--help"}, qxfsdaemon__usage()},
      {{"-h"}, qxfsdaemon__usage()},
      {{"-?"}, qxfsdaemon__usage()},
      {{"--valtoken", "t", "-help", "--ver"}, qxfsdaemon__usage()},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result, QXFS_PARSE_EXIT) << c.args[0];
    EXPECT_EQ(p.text, c.text) << c.args[0];
  }
}

TEST(QXFSDaemonParse, UsageTextIsTheDocumentedOne) {
  std::string usage = qxfsdaemon__usage();
  // rfind with position 0 looks only at the start, so this checks the usage begins with the
  // heading.
  EXPECT_EQ(usage.rfind("Usage:\n  kexarofs [options]\n\nWhere options include\n", 0), 0u);
  EXPECT_NE(usage.find("  --skip-device <d> Specifies a comma delited set of deviceids to skip\n"
                       "                         if not in specific mode\n"),
            std::string::npos);
  EXPECT_EQ(usage.substr(usage.size() - 2), "\n\n");
  // The usage names two options differently from the parser, and leaves two out.
  EXPECT_EQ(usage.find("--sku"), std::string::npos);
  EXPECT_EQ(usage.find("--volicon"), std::string::npos);
  // The spelling "--builddate" is not recognised and the parse continues.
  EXPECT_EQ(parse({"--builddate"}).result, QXFS_PARSE_RUN);
}

TEST(QXFSDaemonParse, ValuesInAnyOrderAndWhatIsIgnored) {
  Parsed p = parse({"--mountpoint",
                    "/mnt/k",
                    "--fuseopts",
                    "volname=X",
                    "--serviceid",
                    "S",
                    "--deviceid",
                    "D",
                    "--notrashes",
                    "--valtoken",
                    "T",
                    "--skip-local",
                    "--skip-deviceid",
                    "a,b",
                    "--justshares",
                    "--user",
                    "u",
                    "--password",
                    "p",
                    "bare",
                    "-x",
                    "--unknown-option"});
  ASSERT_EQ(p.result, QXFS_PARSE_RUN);
  const QXFSDaemonOptions &o = p.options;
  EXPECT_STREQ(o.mountpoint, "/mnt/k");
  EXPECT_STREQ(o.fuseopts, "volname=X");
  EXPECT_STREQ(o.serviceID, "S");
  EXPECT_STREQ(o.deviceID, "D");
  EXPECT_STREQ(o.valtoken, "T");
  EXPECT_STREQ(o.skipDeviceIDs, "a,b");
  EXPECT_STREQ(o.user, "u");
  EXPECT_STREQ(o.password, "p");
  EXPECT_TRUE(o.noTrashes && o.skipLocal && o.justShares);

  Parsed defaults = parse({"-x"});
  EXPECT_EQ(defaults.result, QXFS_PARSE_RUN);
  EXPECT_EQ(defaults.options.mountpoint, nullptr);
  EXPECT_EQ(parse({"word"}).options.valtoken, nullptr);
  // A value-taking option as the last argument is ignored.
  EXPECT_STREQ(parse({"--mountpoint", "/a", "--mountpoint"}).options.mountpoint, "/a");
  // "--device" is the short alias of "--deviceid".
  EXPECT_STREQ(parse({"--device", "D1"}).options.deviceID, "D1");
}

TEST(QXFSDaemonParse, VoliconIsTakenOnlyForARegularFile) {
  kxtest::TempDir dir;
  std::string file = dir.path() + "/icon.icns";
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("icns", f);
  fclose(f);
  EXPECT_STREQ(parse({"--volicon", file}).options.volicon, file.c_str());
  // A directory and a missing path both fail the regular-file test and leave volicon null.
  EXPECT_EQ(parse({"--volicon", dir.path()}).options.volicon, nullptr);
  EXPECT_EQ(parse({"--volicon", dir.path() + "/missing"}).options.volicon, nullptr);
  // The value is consumed either way.
  EXPECT_EQ(parse({"--volicon", dir.path(), "--notrashes"}).options.noTrashes, true);
}

TEST(QXFSDaemonSecrets, EnvironmentFillsWhatTheCommandLineLacksAndArgvIsBlanked) {
  // Overwrite flag 1 so values left by another test cannot mask these; both variables are unset
  // below for the same reason.
  setenv("KEXARO_VALTOKEN", "env-token", 1);
  setenv("KEXARO_PASSWORD", "env-pass", 1);
  QXFSDaemonOptions o;
  qxfsdaemon__readEnvironment(&o);
  EXPECT_STREQ(o.valtoken, "env-token");
  EXPECT_STREQ(o.password, "env-pass");
  QXFSDaemonOptions given;
  given.valtoken = "cli-token";
  // A value already on the command line is not replaced by the environment.
  qxfsdaemon__readEnvironment(&given);
  EXPECT_STREQ(given.valtoken, "cli-token");
  unsetenv("KEXARO_VALTOKEN");
  unsetenv("KEXARO_PASSWORD");

  std::vector<std::string> args = {"kexarofs", "--valtoken", "secret-token", "--password", "pw",
                                   "--user",   "me"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  qxfsdaemon__hideSecrets((int)argv.size(), argv.data());
  EXPECT_STREQ(argv[2], "xxxxxxxxxxxx");
  // Only values following "--valtoken" and "--password" are blanked, each to its own length; the
  // "--user" value stays readable.
  EXPECT_STREQ(argv[4], "xx");
  EXPECT_STREQ(argv[6], "me");
}

// Sign-in against a real service. The settings are set the way sysinit
// leaves them.
class QXFSDaemonSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_START_KXCLOUD(cloud_);
    // Both endpoints point at the same test service, so the token path, which uses g_svcurl, and
    // the password path, which uses g_svcurlsecure, reach the same service.
    snprintf(g_svcurl, sizeof g_svcurl, "%s", cloud_.rpcUrl().c_str());
    snprintf(g_svcurlsecure, sizeof g_svcurlsecure, "%s", cloud_.rpcUrl().c_str());
    snprintf(g_svcfileurl, sizeof g_svcfileurl, "%s", cloud_.filesUrl().c_str());
    g_pool = new HBHTTPConnPool(-1, 64);
  }
  void TearDown() override {
    if (app_) {
      app_->shutdownNow();
      app_->dnref();
    }
    if (g_pool) g_pool->dnref();
    g_pool = nullptr;
    // Checked for every case, so no log line of any sign-in may contain the raw token.
    EXPECT_FALSE(calls_.everLogged("demo-token")) << "a log line carried the token";
  }
  std::string driveInfo() {
    char buffer[QXFS_DRIVEINFO_SIZE];
    // Reads the record built between qxfs__driveInfoBegin and qxfs__driveInfoEnd during the latest
    // sign-in.
    qxfs__copyDriveInfo(buffer, sizeof buffer);
    return buffer;
  }

  kxtest::Calls calls_;
  kxtest::KxCloudProcess cloud_;
  IQXFSApp *app_ = nullptr;
};

TEST_F(QXFSDaemonSignIn, TokenAndPasswordSignInCreateTheCoreAndLogTheUserMasked) {
  QXFSDaemonOptions token;
  token.valtoken = "demo-token";
  ASSERT_EQ(qxfsdaemon__signIn(&token, &app_), 0);
  ASSERT_NE(app_, nullptr);
  EXPECT_STREQ(app_->getValtoken(), "demo-token");
  // The email comes from the "user" map of "getUser", and the token appears only in its masked,
  // shortened form.
  EXPECT_TRUE(calls_.everLogged("Logged in as 'demo@kexaro.test' -> 'demo\xe2\x80\xa6'"));
  EXPECT_NE(driveInfo().find("<multiservice></multiservice>"), std::string::npos);
  app_->shutdownNow();
  app_->dnref();
  app_ = nullptr;

  QXFSDaemonOptions password;
  password.user = "demo@kexaro.test";
  password.password = "demo";
  password.deviceID = "kxcloud-dev";  // alone, without a token: ignored
  ASSERT_EQ(qxfsdaemon__signIn(&password, &app_), 0);
  ASSERT_NE(app_, nullptr);
  EXPECT_NE(app_->getValtoken(), nullptr);
  // The password path logs "(null)" in place of any token.
  EXPECT_TRUE(calls_.everLogged("Logged in as 'demo@kexaro.test' -> '(null)'"));
  EXPECT_NE(driveInfo().find("<multiservice></multiservice>"), std::string::npos);
}

TEST_F(QXFSDaemonSignIn, ModesFollowTheGivenIds) {
  struct Case {
    const char *device, *service;
    bool shares;
    const char *line;
  } cases[] = {
      {"kxcloud-dev", "6b786364-0000-4000-8000-000000000001", false,
       "  <deviceid>kxcloud-dev</deviceid>\n  <serviceid>6b786364-0000-4000-8000-000000000001"
       "</serviceid>\n"},
      {"kxcloud-dev", nullptr, false, "  <deviceid>kxcloud-dev</deviceid>\n"},
      {nullptr, nullptr, true, "  <shared>1</shared>\n"},
  };
  for (const Case &c : cases) {
    QXFSDaemonOptions o;
    o.valtoken = "demo-token";
    o.deviceID = c.device;
    o.serviceID = c.service;
    o.justShares = c.shares;
    ASSERT_EQ(qxfsdaemon__signIn(&o, &app_), 0) << c.line;
    std::string info = driveInfo();
    EXPECT_EQ(info.rfind("<ZX4417Drive>\n  <version>4.5.5.14</version>\n", 0), 0u) << info;
    EXPECT_NE(info.find(c.line), std::string::npos) << info;
    // The last 15 characters must be the closing tag, so the record was finished by
    // qxfs__driveInfoEnd.
    EXPECT_EQ(info.substr(info.size() - 15), "</ZX4417Drive>\n") << info;
    app_->shutdownNow();
    app_->dnref();
    app_ = nullptr;
  }
}

TEST_F(QXFSDaemonSignIn, RefusedCredentialsAnswerTheServiceErrorNumber) {
  QXFSDaemonOptions token;
  token.valtoken = "no-such-token";
  brerror_t rc = qxfsdaemon__signIn(&token, &app_);
  // A refused credential maps BRERROR_FAULT to the service's positive error number.
  EXPECT_GT(rc, 0) << "the service's error number, not a generic fault";
  EXPECT_EQ(app_, nullptr);

  QXFSDaemonOptions password;
  password.user = "demo@kexaro.test";
  password.password = "wrong";
  rc = qxfsdaemon__signIn(&password, &app_);
  EXPECT_GT(rc, 0);
  EXPECT_EQ(app_, nullptr);
}

TEST_F(QXFSDaemonSignIn, UnreachableServiceAnswersTheTransportError) {
  // Port 1 on the loopback address refuses the connection; only g_svcurl changes because the token
  // path uses it.
  snprintf(g_svcurl, sizeof g_svcurl, "http://127.0.0.1:1/svc/api");
  QXFSDaemonOptions token;
  token.valtoken = "demo-token";
  EXPECT_LT(qxfsdaemon__signIn(&token, &app_), 0);
  EXPECT_EQ(app_, nullptr);
}

}  // namespace
