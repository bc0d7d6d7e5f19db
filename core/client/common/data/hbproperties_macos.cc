/*
 * Implements the store over platform_prefs: each read asks the domain's preference file for the
 * name and falls back to the default table copied at creation; each write goes straight to
 * platformprefs__write. The domain and the defaults are const after construction, so concurrent
 * calls share no mutable state in this class.
 */
#include "data/hbproperties_macos.h"

#include <errno.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/brlog.h"
#include "base/brstring.h"
#include "base/platform_prefs.h"

namespace {

// Used through its class pointer: getifc answers no interface.
class HBPropertiesFile : public HBObject<HBPropertiesFile, HBProperties> {
 public:
  using Interfaces = HBIfcTable<>;

  HBPropertiesFile(std::string domain, std::vector<std::pair<std::string, std::string>> defaults)
      : domain_(std::move(domain)), defaults_(std::move(defaults)) {}

  brerror_t getProperty(const char *name, char *buffer, int32_t size) override {
    if (!name) return BRERROR_UNSPECIFIED;
    std::string value;
    brerror_t err = platformprefs__read(domain_.c_str(), name, &value);
    // Absent: the registered default answers, or -3 when there is none.
    if (err == BRERROR_NO_ENTRY) {
      const std::string *fallback = findDefault(name);
      if (!fallback) return BRERROR_NO_ENTRY;
      value = *fallback;
    } else if (err < 0) {
      // An unreadable file must not hide the defaults.
      brlog("PREFS", BRLOG_WARNING, "Can't read preferences of '%s': %d\n", domain_.c_str(), err);
      const std::string *fallback = findDefault(name);
      // Without a default, the read error itself is passed on.
      if (!fallback) return err;
      value = *fallback;
    }
    // A null buffer or a size of 0 only measures. Otherwise the copy is cut: "0123456789" with
    // size 4 leaves "012" in the buffer and returns 10.
    if (buffer && size > 0) {
      buffer[0] = '\0';
      brstrcatn(buffer, value.c_str(), static_cast<size_t>(size));
    }
    // A stored empty text gives 0, which differs from the -3 of an absent value.
    return static_cast<brerror_t>(value.size());
  }

  brerror_t putProperty(const char *name, const char *value) override {
    if (!name) return BRERROR_UNSPECIFIED;
    return platformprefs__write(domain_.c_str(), name, value);
  }

 protected:
  ~HBPropertiesFile() override = default;

 private:
  const std::string *findDefault(const char *name) const {
    // Linear scan; with duplicate names the first entry wins.
    for (const auto &entry : defaults_)
      if (entry.first == name) return &entry.second;
    return nullptr;
  }

  const std::string domain_;
  const std::vector<std::pair<std::string, std::string>> defaults_;
};

}  // namespace

brerror_t HBPropertiesMacOS__new(HBProperties **out, const char *domain,
                                 const HBPropertyDefault *defaults) {
  // program_invocation_short_name is the executable's name without its directory.
  if (!domain) domain = program_invocation_short_name;
  if (!platformprefs__validDomain(domain)) return BRERROR_INVALID_ARGUMENT;
  std::vector<std::pair<std::string, std::string>> table;
  // Stops at the first null name; a null table gives no defaults.
  for (const HBPropertyDefault *d = defaults; d && d->name; ++d)
    if (d->value) table.emplace_back(d->name, d->value);
  HBPropertiesFile *store = new (std::nothrow) HBPropertiesFile(domain, std::move(table));
  if (!store) return BRERROR_NO_MEMORY;
  *out = store;
  return 0;
}
