/*
 * Exercises the preference-file store in a temporary directory: integer conversion, cut copies,
 * defaults against stored values, escaping in the file, domain checks and the process instance.
 * Each test starts with a fresh store of one domain, with two defaults and no instance installed.
 */
#include "data/hbproperties.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "data/hbproperties_macos.h"
#include "testing/kx_tempdir.h"

namespace {

class HBPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Points the preference files at the temporary directory; fileText reads the domain's .conf
    // file from there.
    setenv("KX_CONFIG_DIR", dir_.path().c_str(), 1);
    // Clears whatever instance an earlier test left.
    HBProperties__setInstance(nullptr);
    ASSERT_EQ(HBPropertiesMacOS__new(store_.out(), "com.kexaro.test", kDefaults), 0);
  }
  void TearDown() override {
    // The instance is cleared before store_ is released, so no reference taken during a test
    // outlives TearDown.
    HBProperties__setInstance(nullptr);
    store_.reset();
    unsetenv("KX_CONFIG_DIR");
  }
  std::string fileText() const { return dir_.read("com.kexaro.test.conf"); }

  static constexpr HBPropertyDefault kDefaults[] = {
      {"logseverity", "8"},
      {"svcurl", "http://127.0.0.1:1/svc/api"},
      {nullptr, nullptr},
  };
  kxtest::TempDir dir_{"hbproperties"};
  HBRef<HBProperties> store_;
};

}  // namespace

TEST_F(HBPropertiesTest, IntegerReadsDetectTheBase) {
  struct Case {
    const char *text;
    brerror_t result;
    int32_t value;
  } cases[] = {
      {"0x20", 0, 32},
      {"010", 0, 8},
      {"-17", 0, -17},
      {"2147483647", 0, INT32_MAX},
      {"2147483648", BRERROR_UNSPECIFIED, 0},
      {"12abc", BRERROR_UNSPECIFIED, 0},
      {"", BRERROR_UNSPECIFIED, 0},
  };
  for (const Case &c : cases) {
    // Each case is stored as text and read back: "0x20" reads as hexadecimal 32, "010" as octal 8,
    // while one past INT32_MAX, trailing letters or an empty text give -1.
    ASSERT_EQ(store_->putProperty("number", c.text), 0);
    int32_t value = 0;
    EXPECT_EQ(store_->getPropertyInt("number", &value), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  int32_t untouched = 99;
  // A failed read leaves the output untouched.
  EXPECT_EQ(store_->getPropertyInt("absent", &untouched), BRERROR_NO_ENTRY);
  EXPECT_EQ(untouched, 99);

  // A value beyond int32 round-trips through the 64-bit forms.
  ASSERT_EQ(store_->putPropertyInt64("big", -9000000000LL), 0);
  int64_t big = 0;
  EXPECT_EQ(store_->getPropertyInt64("big", &big), 0);
  EXPECT_EQ(big, -9000000000LL);
  ASSERT_EQ(store_->putPropertyInt("small", -5), 0);
  char text[8];
  // putPropertyInt stores decimal text: -5 reads back as the two characters "-5".
  EXPECT_EQ(store_->getProperty("small", text, sizeof text), 2);
  EXPECT_STREQ(text, "-5");
}

TEST_F(HBPropertiesTest, ShortBufferGetsCutCopyAndFullLength) {
  ASSERT_EQ(store_->putProperty("name", "0123456789"), 0);
  char buffer[4];
  // Ten characters into four bytes: three are copied plus the NUL, and the full length 10 comes
  // back.
  EXPECT_EQ(store_->getProperty("name", buffer, sizeof buffer), 10);
  EXPECT_STREQ(buffer, "012");
  EXPECT_EQ(store_->getProperty("name", nullptr, 0), 10);
  EXPECT_EQ(store_->getProperty(nullptr, buffer, sizeof buffer), BRERROR_UNSPECIFIED);
  EXPECT_EQ(store_->putProperty(nullptr, "x"), BRERROR_UNSPECIFIED);
}

TEST_F(HBPropertiesTest, StoredValueWinsOverDefaultUntilRemoved) {
  char buffer[64];
  // Nothing is stored yet, so the registered default answers.
  EXPECT_EQ(store_->getProperty("logseverity", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "8");
  EXPECT_EQ(store_->getProperty("nowhere", buffer, sizeof buffer), BRERROR_NO_ENTRY);

  ASSERT_EQ(store_->putProperty("logseverity", "16"), 0);
  EXPECT_EQ(store_->getProperty("logseverity", buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "16");
  // A stored empty text is a value, not an absence.
  ASSERT_EQ(store_->putProperty("svcurl", ""), 0);
  // Length 0, not -3: the default is not consulted.
  EXPECT_EQ(store_->getProperty("svcurl", buffer, sizeof buffer), 0);

  // Removing the stored value lets the default answer again; removing a name that was never set
  // also succeeds.
  ASSERT_EQ(store_->putProperty("logseverity", nullptr), 0);
  EXPECT_EQ(store_->getProperty("logseverity", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "8");
  EXPECT_EQ(store_->putProperty("never-set", nullptr), 0);
}

TEST_F(HBPropertiesTest, ValuesSurviveInEscapedFileAndOtherStores) {
  ASSERT_EQ(store_->putProperty("odd=name\\", "line one\nline two=\\x"), 0);
  ASSERT_EQ(store_->putProperty("plain", "caf\xC3\xA9"), 0);
  // In the file, '=' and backslash in names are escaped with a backslash, a newline in a value
  // becomes backslash-n and a backslash doubles, while '=' in a value stays plain; each line is
  // name=value.
  EXPECT_EQ(fileText(), "odd\\=name\\\\=line one\\nline two=\\\\x\nplain=caf\xC3\xA9\n");

  HBRef<HBProperties> other;
  // A second store of the same domain, without defaults, reads what the first wrote, so reads go
  // to the file; the unescaped value is 20 bytes long.
  ASSERT_EQ(HBPropertiesMacOS__new(other.out(), "com.kexaro.test", nullptr), 0);
  char buffer[64];
  EXPECT_EQ(other->getProperty("odd=name\\", buffer, sizeof buffer), 20);
  EXPECT_STREQ(buffer, "line one\nline two=\\x");
  // Non-ASCII bytes are stored as they are, and the length counts bytes.
  EXPECT_EQ(other->getProperty("plain", buffer, sizeof buffer), 5);

  HBRef<HBProperties> elsewhere;
  // A store of another domain sees none of these values.
  ASSERT_EQ(HBPropertiesMacOS__new(elsewhere.out(), "com.zv.print.ZX4417util", nullptr), 0);
  EXPECT_EQ(elsewhere->getProperty("plain", buffer, sizeof buffer), BRERROR_NO_ENTRY);
}

TEST_F(HBPropertiesTest, DomainMustBeAPlainFileName) {
  // Rejected: a parent-directory path, a slash, an empty name and a leading dot; *out stays null
  // for each one.
  for (const char *domain : {"../escape", "a/b", "", ".hidden"}) {
    HBProperties *store = nullptr;
    EXPECT_EQ(HBPropertiesMacOS__new(&store, domain, nullptr), BRERROR_INVALID_ARGUMENT) << domain;
    EXPECT_EQ(store, nullptr);
  }
  HBRef<HBProperties> own;
  // A null domain takes the program's own name and is accepted.
  EXPECT_EQ(HBPropertiesMacOS__new(own.out(), nullptr, nullptr), 0);
}

TEST_F(HBPropertiesTest, InstanceIsOnlyWhatSetInstanceInstalled) {
  HBProperties *got = nullptr;
  char buffer[16];
  // With no instance, both the getter and the forwarding read give -3.
  EXPECT_EQ(HBProperties__getInstance(&got), BRERROR_NO_ENTRY);
  EXPECT_EQ(HBProperites__getProperty("logseverity", buffer, sizeof buffer), BRERROR_NO_ENTRY);

  HBProperties__setInstance(store_.get());
  ASSERT_EQ(HBProperties__getInstance(&got), 0);
  EXPECT_EQ(got, store_.get());
  got->dnref();
  EXPECT_EQ(HBProperites__getProperty("logseverity", buffer, sizeof buffer), 1);

  HBRef<HBProperties> second;
  // Creating a store does not install it: the instance is still store_.
  ASSERT_EQ(HBPropertiesMacOS__new(second.out(), "com.kexaro.second", nullptr), 0);
  ASSERT_EQ(HBProperties__getInstance(&got), 0);
  EXPECT_EQ(got, store_.get());
  got->dnref();

  HBProperties__setInstance(second.get());
  // The instance holds its own reference: dropping ours keeps it alive.
  HBProperties *raw = second.release();
  // Our reference is dropped; the instance's own reference keeps the store usable.
  raw->dnref();
  ASSERT_EQ(HBProperties__getInstance(&got), 0);
  EXPECT_EQ(got, raw);
  // -3 shows that the instance is now the second store, which has no defaults.
  EXPECT_EQ(got->getProperty("logseverity", buffer, sizeof buffer), BRERROR_NO_ENTRY);
  got->dnref();
}
