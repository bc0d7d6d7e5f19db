// signin.h - the web sign-in pages: "GET /signin?return=<address>" shows a
// form; a correct e-mail address and password redirect to the return address
// followed by "#access_token=<token>&expires_in=<seconds>"; a wrong one shows
// the form again with an error. Only return addresses of the client (exactly
// "vqzauth://postauth", then a path, query or fragment) and http(s) addresses
// of loopback hosts without a user part are accepted, so the page cannot be
// used to hand tokens to another site. Repeated failures are slowed down per
// account and per client address (`Throttle`), for this form and for the
// "loginUser" method alike. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "httpd.h"
#include "store.h"

namespace kxcloud {

// Failed sign-ins per account and per client address. After `kFreeFailures`
// (account) or `kFreeAddressFailures` (address) failures in a row, each
// further attempt must wait 1 s, 2 s, 4 s ... up to `kMaxLockMs`; attempts
// made while waiting are refused unchecked and do not count. A success
// clears the account and the address. Times are passed in (ms), so that tests
// can drive the clock.
class Throttle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr int kFreeAddressFailures = 20;
  static constexpr int64_t kMaxLockMs = 15 * 60 * 1000;

  // 0 when an attempt may go ahead, else the milliseconds left to wait.
  int64_t wait_ms(const std::string &account, const std::string &address, int64_t now);
  void failed(const std::string &account, const std::string &address, int64_t now);
  void succeeded(const std::string &account, const std::string &address);

 private:
  struct Entry {
    int failures = 0;
    int64_t until = 0, last = 0;
  };
  void count(const std::string &key, int free, int64_t now);
  void forget_old(int64_t now);

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Whether the sign-in may redirect (with the token) to `address`.
bool allowed_return(const std::string &address);

void install_signin(HttpServer &server, Store &store, Throttle &throttle);

}  // namespace kxcloud
