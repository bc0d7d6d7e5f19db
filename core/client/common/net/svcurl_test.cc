#include "net/svcurl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "testing/kx_tempdir.h"

namespace {

// The endpoints are fixed on first use, so one process sees one host: this
// binary points the preference folder at a domain file naming its own host.
TEST(SvcUrlTest, HostComesFromThePreferenceDomainAndShapesBothEndpoints) {
  kxtest::TempDir folder("svcurl_test");
  ASSERT_TRUE(folder.ok());
  setenv("KX_CONFIG_DIR", folder.path().c_str(), 1);
  std::string file = folder.path("com.zv.print.ZX4417util.conf");
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("host=files.example.net:8081\n", f);
  fclose(f);

  EXPECT_STREQ(Host::Instanse(), "files.example.net:8081");
  EXPECT_STREQ(SvcUrl::GetApiDefault(), "http://files.example.net:8081/svc/api");
  EXPECT_STREQ(SvcUrl::GetSecureDefault(), "https://files.example.net:8081/svc/api");

  // Later changes of the setting do not move a running process.
  f = fopen(file.c_str(), "w");
  fputs("host=other.example.net\n", f);
  fclose(f);
  EXPECT_STREQ(Host::Instanse(), "files.example.net:8081");
}

}  // namespace
