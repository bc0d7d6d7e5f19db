#include "signin.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "errors.h"

#include "soap.h"

namespace kxcloud {
namespace {

constexpr int64_t kTokenTtlSeconds = 30LL * 24 * 3600;

std::string url_decode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_field(const std::string &body, const std::string &name) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    std::string item = body.substr(pos, end - pos);
    size_t eq = item.find('=');
    if (eq != std::string::npos && url_decode(item.substr(0, eq)) == name)
      return url_decode(item.substr(eq + 1));
    pos = end + 1;
  }
  return std::string();
}

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Characters a URI may hold (RFC 3986), "%" included for escapes.
bool uri_chars(const std::string &r) {
  static const char kAllowed[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  return !r.empty() && r.size() <= 2048 && r.find_first_not_of(kAllowed) == std::string::npos;
}

bool loopback_ipv4(const std::string &h) {
  int parts = 0;
  size_t pos = 0;
  while (pos <= h.size()) {
    size_t dot = h.find('.', pos);
    if (dot == std::string::npos) dot = h.size();
    std::string p = h.substr(pos, dot - pos);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 255 || (parts == 0 && p != "127"))
      return false;
    ++parts;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool allowed_return(const std::string &r) {
  if (!uri_chars(r)) return false;
  size_t colon = r.find(':');
  if (colon == std::string::npos || r.compare(colon + 1, 2, "//") != 0) return false;
  std::string scheme = lower(r.substr(0, colon));
  size_t start = colon + 3;
  size_t end = r.find_first_of("/?#", start);
  if (end == std::string::npos) end = r.size();
  std::string authority = lower(r.substr(start, end - start));
  // The client's own address, exactly; then only a path, query or fragment.
  if (scheme == "vqzauth") return authority == "postauth";
  if (scheme != "http" && scheme != "https") return false;
  // A user part ("127.0.0.1:80@elsewhere") names another host in disguise.
  if (authority.find_first_of("@%") != std::string::npos) return false;
  std::string host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else if (size_t c = authority.find(':'); c != std::string::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    if (port.empty()) return false;
  }
  if (authority.size() > host.size() &&
      (port.empty() || port.size() > 5 ||
       port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535))
    return false;
  return host == "localhost" || host == "[::1]" || loopback_ipv4(host);
}

namespace {

std::string page(const std::string &ret, const std::string &email, const std::string &error) {
  std::string h =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kexaro sign-in</title>"
      "<style>body{font-family:sans-serif;max-width:22em;margin:4em auto}"
      "input{display:block;width:100%;margin:.3em 0 1em}.error{color:#b00}</style></head>"
      "<body><h1>Sign in to Kexaro</h1>";
  if (!error.empty()) {
    h += "<p class=\"error\">";
    xml_escape(&h, error);
    h += "</p>";
  }
  h += "<form method=\"post\" action=\"/signin\"><input type=\"hidden\" name=\"return\" value=\"";
  xml_escape(&h, ret);
  h += "\"><label>E-mail address<input type=\"email\" name=\"email\" value=\"";
  xml_escape(&h, email);
  h += "\" autofocus></label><label>Password<input type=\"password\" name=\"password\"></label>"
       "<button type=\"submit\">Sign in</button></form></body></html>";
  return h;
}

}  // namespace

int64_t Throttle::wait_ms(const std::string &account, const std::string &address, int64_t now) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t until = 0;
  for (const std::string &key : {"a:" + lower(account), "i:" + address}) {
    auto it = entries_.find(key);
    if (it != entries_.end()) until = std::max(until, it->second.until);
  }
  return until > now ? until - now : 0;
}

void Throttle::count(const std::string &key, int free, int64_t now) {
  Entry &e = entries_[key];
  e.last = now;
  if (++e.failures <= free) return;
  int shift = std::min(e.failures - free - 1, 20);
  e.until = now + std::min<int64_t>(int64_t(1000) << shift, kMaxLockMs);
}

void Throttle::failed(const std::string &account, const std::string &address, int64_t now) {
  std::lock_guard<std::mutex> l(mu_);
  if (entries_.size() > 10000) forget_old(now);
  count("a:" + lower(account), kFreeFailures, now);
  count("i:" + address, kFreeAddressFailures, now);
}

void Throttle::succeeded(const std::string &account, const std::string &address) {
  std::lock_guard<std::mutex> l(mu_);
  entries_.erase("a:" + lower(account));
  entries_.erase("i:" + address);
}

void Throttle::forget_old(int64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.until <= now && now - it->second.last > 3600 * 1000 ? entries_.erase(it)
                                                                        : std::next(it);
}

void install_signin(HttpServer &server, Store &store, Throttle &throttle) {
  server.Get("/signin", [](const httplib::Request &req, httplib::Response &res) {
    std::string ret = req.get_param_value("return");
    if (!allowed_return(ret)) {
      res.status = http::kBadRequest;
      res.set_content("return address not allowed\n", "text/plain");
      return;
    }
    res.set_content(page(ret, "", ""), "text/html; charset=utf-8");
  });
  server.Post("/signin", [&store, &throttle](const httplib::Request &req, httplib::Response &res) {
    std::string ret = form_field(req.body, "return");
    std::string email = form_field(req.body, "email");
    if (!allowed_return(ret)) {
      res.status = http::kBadRequest;
      res.set_content("return address not allowed\n", "text/plain");
      return;
    }
    int64_t userid;
    std::string token;
    if (int64_t wait = throttle.wait_ms(email, req.remote_addr, now_ms())) {
      int64_t secs = (wait + 999) / 1000;
      res.status = http::kTooManyRequests;
      res.set_header("Retry-After", std::to_string(secs));
      res.set_content(
          page(ret, email,
               "Too many failed sign-ins. Try again in " + std::to_string(secs) + " seconds."),
          "text/html; charset=utf-8");
      return;
    }
    int rc = store.check_password(email, form_field(req.body, "password"), &userid);
    if (rc == SVC_NOT_AUTHORIZED) throttle.failed(email, req.remote_addr, now_ms());
    if (!rc) throttle.succeeded(email, req.remote_addr);
    if (rc || store.add_token(userid, kTokenTtlSeconds * 1000, "", &token)) {
      res.status = rc == SVC_NOT_AUTHORIZED ? http::kOk : http::kInternalServerError;
      res.set_content(page(ret, email,
                           rc == SVC_NOT_AUTHORIZED ? "Wrong e-mail address or password."
                                                    : "The service failed; try again later."),
                      "text/html; charset=utf-8");
      return;
    }
    std::string target = ret.substr(0, ret.find('#'));
    res.status = http::kFound;
    res.set_header("Location", target + "#access_token=" + token +
                                   "&expires_in=" + std::to_string(kTokenTtlSeconds));
    res.set_header("Cache-Control", "no-store");
  });
}

}  // namespace kxcloud
