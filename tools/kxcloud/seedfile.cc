#include "seedfile.h"

#include <cstdlib>
#include <fstream>
#include <vector>

namespace kxcloud {
namespace {

std::vector<std::string> split_tabs(const std::string &line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

bool to_number(const std::string &text, int64_t *out) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *out = std::atoll(text.c_str());
  return true;
}

struct Seeding {
  Store &store;
  Content &content;
  int64_t user = 0;

  int account(const std::vector<std::string> &f) {
    std::string token;
    int rc = store.add_user(f[1], f[2], f[1], &user);
    return rc ? rc : store.add_token(user, 0, f[3], &token);
  }

  // The demo account unless an account line came first.
  int owner() {
    if (user) return SVC_OK;
    User u;
    int rc = store.user_by_email("demo@kexaro.test", &u);
    user = u.id;
    return rc;
  }

  int service(const std::vector<std::string> &f) {
    int64_t total = 0, used = 0, svc = 0;
    if ((f[4] != "0" && f[4] != "1") || !to_number(f[5], &total) || !to_number(f[6], &used) ||
        used > kSeedMaxUsed)
      return SVC_INVALID_ARGUMENT;
    int rc = store.add_service(user, f[1], f[2], f[7], f[3], f[4] == "1", total, &svc);
    if (rc || used == 0) return rc;
    FileRec file;
    int64_t t = now_ms();
    rc = store.create(svc, 0, "filler.bin", 0, t, t, "application/octet-stream", 0, {}, &file);
    if (!rc) rc = content.put(svc, file.id, Part::Content, std::string(used, '\0'));
    if (!rc) rc = store.set_size(svc, file.id, Part::Content, used, Store::kWritten, t);
    return rc;
  }

  int record(const std::vector<std::string> &f) {
    const std::string &kind = f[0];
    if (kind == "account" && f.size() == 4) return account(f);
    if (int rc = owner()) return rc;
    if (kind == "device" && f.size() == 3) return store.add_device(user, f[1], f[2], "pc");
    if (kind == "service" && f.size() == 8) return service(f);
    if (kind == "album" && f.size() == 6) return album(f);
    return SVC_INVALID_ARGUMENT;
  }

  int album(const std::vector<std::string> &f) {
    int64_t svc = 0, root = -1;
    for (auto &s : store.list_services(user))
      if (s.serviceid == f[3]) svc = s.svc;
    if (!svc) return SVC_NO_SUCH_SERVICE;
    if (!f[4].empty()) {
      FileRec folder;
      int64_t t = now_ms();
      int rc = store.lookup(svc, 0, f[4], &folder);
      if (rc) rc = store.create(svc, 0, f[4], 1, t, t, "", 0, {}, &folder);
      if (rc) return rc;
      root = folder.id;
    }
    return store.add_album(user, f[1], f[5], f[2], svc, root);
  }
};

}  // namespace

int seed_file(Store &store, Content &content, const std::string &path, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return SVC_INVALID_ARGUMENT;
  }
  Seeding s{store, content};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = split_tabs(line);
    int rc = s.record(f);
    if (rc) {
      *error =
          path + ":" + std::to_string(number) + ": record refused (" + std::to_string(rc) + ")";
      return rc;
    }
  }
  return SVC_OK;
}

}  // namespace kxcloud
