/*
 * Exercises the TLS transport end to end against real peers: an `openssl s_server` child process,
 * a TLS server run on a thread of this process for session endings no tool gives on demand, and
 * the server at KXCLOUD_BIN. The peers present certificates from TestPki, which builds a CA, a
 * rogue CA and four server certificates in a temporary folder on first use and keeps them until
 * the process exits. Before each test the fixture points KX_CA_FILE at the test CA and only then
 * registers the transport, because trust is read when the context is made. After each test it
 * unregisters and restores the default wait, so a shortened wait never carries over.
 */
#include "net/brhttp_ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "data/hbproperties.h"
#include "data/hbproperties_macos.h"
#include "net/brhttp.h"
#include "net/hbhttpconnpool.h"
#include "testing/brhttp_testing.h"
#include "testing/brlog_testing.h"

namespace {

// The tests need this exact path; REQUIRE_TOOL skips every test when it is absent, and fails them
// instead when CI is set.
constexpr const char *kOpenssl = "/usr/bin/openssl";
// Used as every connection time-out and as the default wait for a child's output, well above the
// 300 ms wait some tests set.
constexpr int32_t kTestMs = 10000;

// A tool the machine lacks skips the test, except under CI, where the
// missing install step must show.
#define REQUIRE_TOOL(path)                                              \
  do {                                                                  \
    if (access(path, X_OK) != 0) {                                      \
      if (getenv("CI")) FAIL() << (path) << " is missing";              \
      GTEST_SKIP() << (path) << " is missing (Debian package openssl)"; \
    }                                                                   \
  } while (0)

// ---- Certificates made for the test run ------------------------------------

struct KeyFree {
  // Deleters so the keys and certificates made below are freed on every early return.
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The context ties the extension to both issuer and subject before the value string is parsed;
// X509_add_ext stores a copy, so the local extension is freed on both outcomes and false means
// parse or add failed.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` valid from `fromSec` to `toSec` (relative to now),
// signed by the issuer (itself when none). `san` null makes a CA.
Cert makeCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, long fromSec,
              long toSec, const char *san) {
  // Function-local and incremented on each call, so each certificate of the run gets its own
  // serial: the CA is 1, the rogue CA 2 and the leaves 3 to 6 in table order.
  static long serial = 1;
  Cert cert(X509_new());
  // Version value 2 is X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Offsets are in seconds from now: -kDay to 30*kDay gives a day of slack behind and a month
  // ahead, and -3*kDay to -kDay gives a certificate that expired a day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromSec);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), toSec);
  X509_set_pubkey(cert.get(), key);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                             -1, -1, 0);
  // A self-signed CA names itself as issuer and, with no issuer key, is signed by its own key.
  X509 *signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok =
      san ? addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                addExtension(cert.get(), signer, NID_subject_alt_name, san) &&
                addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth")
          : addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // A null result from here makes TestPki leave ok_ false, which fails SetUp.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool writePem(const std::string &path, X509 *cert, EVP_PKEY *key) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  // A non-null certificate writes the certificate, otherwise the key is written with no passphrase
  // so OpenSSL can load it unprompted; fclose is still checked, since buffered data is written
  // only then.
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return fclose(f) == 0 && ok;
}

constexpr long kDay = 24 * 3600;
// Names both loopback forms, so one certificate verifies whether the client dials localhost or
// 127.0.0.1.
constexpr const char *kGoodSan = "DNS:localhost,IP:127.0.0.1";

// The test CA (trusted through KX_CA_FILE), a rogue CA nobody trusts, and
// one server certificate per case, in a temporary folder.
class TestPki {
 public:
  // Any failing step returns with ok_ false; if the folder was made it is still removed by the
  // destructor, which sees a non-empty dir_.
  TestPki() {
    char folder[] = "/tmp/brhttp_ssl_test.XXXXXX";
    if (!mkdtemp(folder)) return;
    dir_ = folder;
    Key caKey(EVP_EC_gen("P-256"));
    Key rogueKey(EVP_EC_gen("P-256"));
    // One server key serves all four leaves, so a single key file pairs with any of them.
    Key serverKey(EVP_EC_gen("P-256"));
    Cert ca = makeCert(caKey.get(), "Kexaro Test CA", nullptr, nullptr, -kDay, 30 * kDay, nullptr);
    Cert rogue =
        makeCert(rogueKey.get(), "Rogue Test CA", nullptr, nullptr, -kDay, 30 * kDay, nullptr);
    // Only the trusted CA is written to disk; the rogue CA exists only to sign the untrusted leaf,
    // so no trust location can ever hold it.
    if (!ca || !rogue || !writePem(caFile(), ca.get(), nullptr) ||
        !writePem(path("server.key"), nullptr, serverKey.get())) {
      return;
    }
    struct Leaf {
      const char *name;
      X509 *issuer;
      EVP_PKEY *issuerKey;
      long from, to;
      const char *san;
    } leaves[] = {
        {"good", ca.get(), caKey.get(), -kDay, 30 * kDay, kGoodSan},
        {"untrusted", rogue.get(), rogueKey.get(), -kDay, 30 * kDay, kGoodSan},
        {"wronghost", ca.get(), caKey.get(), -kDay, 30 * kDay, "DNS:files.example.net,IP:10.1.2.3"},
        {"expired", ca.get(), caKey.get(), -3 * kDay, -kDay, kGoodSan},
    };
    for (const Leaf &leaf : leaves) {
      Cert cert = makeCert(serverKey.get(), leaf.name, leaf.issuer, leaf.issuerKey, leaf.from,
                           leaf.to, leaf.san);
      if (!cert || !writePem(certFile(leaf.name), cert.get(), nullptr)) return;
    }
    ok_ = true;
  }
  ~TestPki() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string caFile() const { return path("ca.pem"); }
  std::string keyFile() const { return path("server.key"); }
  std::string certFile(const std::string &which) const { return path(which + ".pem"); }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Built once on first use, when SetUp first calls it, and destroyed at process exit, so every test
// shares one set of files.
TestPki &pki() {
  static TestPki instance;
  return instance;
}

// ---- Peers -------------------------------------------------------------------

// A child process whose standard output is collected; its standard input
// is a pipe held open (openssl s_server ends a session at end of input).
class Child {
 public:
  // Both pipes are close-on-exec so the child keeps no stray ends; dup2 gives the new descriptors
  // 0, 1 and 2 without that flag, so they survive execv, and standard error shares the output
  // pipe.
  explicit Child(std::vector<std::string> args) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      std::vector<char *> argv;
      // argv points into `args`, the copy owned by this constructor, which outlives the execv
      // call.
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails: the child exits at once, and its empty output makes waitFor
      // answer "".
      _exit(127);
    }
    // The parent drops the child's ends so the reader sees end of file once the child exits, and
    // keeps the write end of stdin open until its own destructor.
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    // Appends each read under the lock and wakes waiters; ended_ is set after end of file or a
    // read error, so waitFor stops waiting on a child that is gone.
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~Child() {
    // The child is killed and reaped before the join, because the reader only stops once the
    // child's end of the output pipe is closed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (reader_.joinable()) reader_.join();
  }
  // The first match of `pattern` in the output, waiting for it while the
  // child runs (at most `ms`); "" when it never came.
  std::string waitFor(const std::string &pattern, int ms = kTestMs) {
    std::regex re(pattern);
    std::smatch match;
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits until the pattern shows, the output ends, or `ms` pass, then searches again because a
    // time-out leaves `match` unset.
    changed_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return ended_ || std::regex_search(output_, match, re); });
    if (!std::regex_search(output_, match, re)) return "";
    return match.size() > 1 ? match[1].str() : match[0].str();
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
};

// openssl s_server with the named certificate on a free loopback port.
class SServer {
 public:
  SServer(const std::string &cert, std::vector<std::string> extra)
      : child_([&] {
          // Port 0 lets the system choose a free port, which s_server prints after ACCEPT;
          // -tlsextdebug prints each TLS extension the client sends, which the SNI test reads.
          std::vector<std::string> args = {kOpenssl,      "s_server",      "-accept",
                                           "127.0.0.1:0", "-cert",         pki().certFile(cert),
                                           "-key",        pki().keyFile(), "-tlsextdebug"};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {
    std::string port = child_.waitFor("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    // Stays 0 when the ACCEPT line never came within kTestMs; every test asserts a non-zero port
    // and prints the output when it is 0.
    port_ = port.empty() ? 0 : static_cast<uint16_t>(std::stoi(port));
  }
  uint16_t port() const { return port_; }
  Child &child() { return child_; }

 private:
  Child child_;
  uint16_t port_ = 0;
};

// kxcloud serving HTTPS with the trusted certificate.
class KxCloudTls {
 public:
  // data_ is declared before child_ and so is set first, as child_'s arguments use it.
  KxCloudTls()
      : data_(pki().path("kxcloud")),
        child_({KXCLOUD_BIN, "--data", data_, "--listen", "127.0.0.1:0", "--seed", "demo", "--tls",
                pki().certFile("good"), pki().keyFile()}) {
    base = child_.waitFor("(https://127\\.0\\.0\\.1:[0-9]+)");
  }
  ~KxCloudTls() { std::filesystem::remove_all(data_); }
  std::string base;

 private:
  std::string data_;
  Child child_;
};

// A TLS server in this process, for what no tool does on demand: after the
// handshake it runs `script` on the session, then closes the socket (with
// close_notify only if the script sent it).
class TlsPeer {
 public:
  using Script = std::function<void(SSL *ssl, TlsPeer *self)>;
  // The SSL context loads the trusted "good" certificate, so every client handshake should verify
  // when it dials 127.0.0.1.
  explicit TlsPeer(Script script) : script_(std::move(script)) {
    // A write to a client that already left must not end the test run.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ ||
        SSL_CTX_use_certificate_file(ctx_, pki().certFile("good").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pki().keyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding port 0 on loopback and reading the address back gives the free port; any failure
    // leaves port_ at 0, which the tests assert against.
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The thread serves exactly one connection, then ends.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsPeer() {
    // Releasing first lets a script blocked in waitReleased return; the listener's shutdown lets
    // an accept no client reached return, so the join does not hang.
    release();
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  // Ends waitReleased in the script.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void waitReleased() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
  }
  // Reads until the end of a request head.
  static void readHead(SSL *ssl) {
    // Stops at the blank line ending the head, or when the read fails or the session ends; bytes
    // after the head are discarded.
    std::string seen;
    char buffer[4096];
    int n;
    while (seen.find("\r\n\r\n") == std::string::npos &&
           (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
      seen.append(buffer, static_cast<size_t>(n));
    }
  }
  static void write(SSL *ssl, const std::string &text) {
    // One write and no result check; the client-side result is what the tests check.
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
  }

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The script runs only after a completed handshake, so a client that refuses the certificate
    // runs no script.
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) script_(ssl, this);
    // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed here; with no
    // SSL_shutdown from the script, the client sees the socket end with no close_notify.
    SSL_free(ssl);
    ::close(fd);
  }

  Script script_;
  SSL_CTX *ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// ---- Fixture -------------------------------------------------------------------

class TlsTest : public ::testing::Test {
 protected:
  // A skip or assertion here ends only this function, and the test body is then skipped.
  void SetUp() override {
    REQUIRE_TOOL(kOpenssl);
    ASSERT_TRUE(pki().ok()) << "could not make the test certificates";
    // Set before register, as the context reads KX_CA_FILE only when it is made.
    setenv("KX_CA_FILE", pki().caFile().c_str(), 1);
    ASSERT_EQ(BRHTTPSSL__register(BRHTTPSSL_CA_FILE, BRHTTPSSL_CA_DIR), 0);
  }
  void TearDown() override {
    // Its result is ignored: a test may end registered or not.
    BRHTTPSSL__unregister();
    BRHTTPSSL__setWaitMs(BRHTTPSSL_WAIT_MS);
    unsetenv("KX_CA_FILE");
  }

  static brerror_t connectTo(const char *scheme, const char *host, uint16_t port, uint32_t flags,
                             BRHTTPConnection **conn) {
    // All three time-outs passed are kTestMs.
    return BRHTTPConnection__new(conn, scheme, host, port, flags, kTestMs, kTestMs, kTestMs);
  }

  // One GET on the connection: the status, with the body in *body.
  static brerror_t get(BRHTTPConnection *conn, const char *path, std::string *body) {
    BRHTTPRequest *req = nullptr;
    brerror_t status = BRHTTPConnection__newRequest(conn, &req, "GET", path, nullptr);
    if (status < 0) return status;
    status = BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0);
    char buffer[8192];
    brerror_t n = 0;
    while (status >= 0 &&
           (n = BRHTTPRequest__receiveResponseBody(req, buffer, sizeof buffer)) > 0) {
      body->append(buffer, static_cast<size_t>(n));
    }
    BRHTTPRequest__destroy(req);
    return n < 0 ? n : status;
  }
};

TEST_F(TlsTest, TrustedCertificateConnectsByAddressAndByNameWithSniForNamesOnly) {
  // A fresh s_server per host keeps the extension dump of one connection apart from the other.
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    SServer server("good", {"-www"});
    ASSERT_NE(server.port(), 0) << server.child().output();
    // Capture starts before connecting, so the handshake's log lines are seen.
    BRLogCapture log;
    BRHTTPConnection *conn = nullptr;
    ASSERT_EQ(connectTo("https", host, server.port(), 0, &conn), 0) << server.child().output();
    std::string body;
    EXPECT_EQ(get(conn, "/", &body), 200);
    // The status page tells the protocol the server agreed to.
    EXPECT_NE(body.find("TLSv1.3"), std::string::npos) << body;
    EXPECT_TRUE(log.contains("SSL Connection complete using cipher: "));
    EXPECT_TRUE(log.contains("    subject: /CN=good"));
    BRHTTPConnection__destroy(conn);
    // The client sends server_name before supported_groups.
    ASSERT_NE(server.child().waitFor("\"supported_groups\""), "");
    bool named = std::string(host) == "localhost";
    std::string seen = server.child().output();
    EXPECT_EQ(seen.find("\"server name\"") != std::string::npos, named) << seen;
    // The dump's text column shows the name the client sent; for the address literal neither the
    // extension nor the name may appear.
    EXPECT_EQ(seen.find(".localhost") != std::string::npos, named) << seen;
  }
}

struct Refusal {
  const char *name;
  const char *cert;
  std::vector<std::string> serverArgs;
  const char *host;
  const char *logged;  // a line the refusal must have logged
};

TEST_F(TlsTest, UnverifiablePeersAndOldProtocolsAreRefusedWithNoConnection) {
  const Refusal cases[] = {
      {"untrusted root",
       "untrusted",
       {"-www"},
       "127.0.0.1",
       "    error:   20:unable to get local issuer certificate"},
      {"wrong host name", "wronghost", {"-www"}, "localhost", "    error:   62:hostname mismatch"},
      {"wrong address", "wronghost", {"-www"}, "127.0.0.1", "    error:   64:IP address mismatch"},
      {"expired", "expired", {"-www"}, "127.0.0.1", "    error:   10:certificate has expired"},
      {"TLS 1.0 only",
       "good",
       {"-www", "-tls1", "-cipher", "DEFAULT@SECLEVEL=0"},
       "127.0.0.1",
       "SSL\n"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    SServer server(c.cert, c.serverArgs);
    ASSERT_NE(server.port(), 0) << server.child().output();
    BRLogCapture log;
    BRHTTPConnection *conn = nullptr;
    EXPECT_EQ(connectTo("https", c.host, server.port(), 0, &conn), BRERROR_NO_CONNECTION);
    // A refused connect hands back no connection, so nothing is left to destroy.
    EXPECT_EQ(conn, nullptr);
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_TRUE(log.contains("connect was controlledly shut down on socket["));
    // The TLS 1.0 case fails on protocol before any certificate is checked, so it has no
    // certificate line to log.
    if (std::string(c.cert) != "good") {
      // Depth 0 is the server's own certificate, the one at fault in each of these cases.
      EXPECT_TRUE(log.contains("Error with certificate at depth: 0"));
      EXPECT_TRUE(log.contains("    subject: /CN=" + std::string(c.cert)));
      EXPECT_TRUE(log.contains("    issuer:  /CN="));
    }
  }
}

TEST_F(TlsTest, TrustComesFromKxCaFileOrThePreferenceAndTheFirstContextStays) {
  SServer server("good", {"-www"});
  ASSERT_NE(server.port(), 0) << server.child().output();
  auto connects = [&] {
    BRHTTPConnection *conn = nullptr;
    brerror_t err = connectTo("https", "localhost", server.port(), 0, &conn);
    if (conn) BRHTTPConnection__destroy(conn);
    return err;
  };
  // Registered with KX_CA_FILE set: a second register without it keeps the
  // first context and so still trusts the test CA.
  unsetenv("KX_CA_FILE");
  EXPECT_EQ(BRHTTPSSL__register(BRHTTPSSL_CA_FILE, BRHTTPSSL_CA_DIR), 0);
  EXPECT_EQ(connects(), 0);

  // Without it the test CA is trusted by nobody.
  ASSERT_EQ(BRHTTPSSL__unregister(), 0);
  // A second unregister finds nothing registered and says so.
  EXPECT_EQ(BRHTTPSSL__unregister(), BRERROR_NO_ENTRY);
  ASSERT_EQ(BRHTTPSSL__register(BRHTTPSSL_CA_FILE, BRHTTPSSL_CA_DIR), 0);
  // With neither the variable nor the preference, no trust location holds the test CA.
  EXPECT_EQ(connects(), BRERROR_NO_CONNECTION);

  // The preference "cafile" names it again.
  ASSERT_EQ(BRHTTPSSL__unregister(), 0);
  setenv("KX_CONFIG_DIR", pki().dir().c_str(), 1);
  std::string ca = pki().caFile();
  // The default table ends with a null pair; `ca` outlives it, since the table holds only its
  // pointer.
  const HBPropertyDefault defaults[] = {{"cafile", ca.c_str()}, {nullptr, nullptr}};
  HBProperties *store = nullptr;
  ASSERT_EQ(HBPropertiesMacOS__new(&store, "com.kexaro.tlstest", defaults), 0);
  // Set as the instance before register, which reads "cafile" when it makes the context.
  HBProperties__setInstance(store);
  EXPECT_EQ(BRHTTPSSL__register(BRHTTPSSL_CA_FILE, BRHTTPSSL_CA_DIR), 0);
  EXPECT_EQ(connects(), 0);
  HBProperties__setInstance(nullptr);
  // The store is taken down only after it stops being the instance; the transport stays registered
  // and TearDown unregisters it.
  store->dnref();
  unsetenv("KX_CONFIG_DIR");
}

TEST_F(TlsTest, OnlySecureConnectionsReachTheTransport) {
  // An "http" connection stays plain: the scripted server reads clear text.
  brhttp_testing::ScriptServer plain(
      {{brhttp_testing::readHead(), brhttp_testing::send("HTTP/1.1 200 OK\r\n"
                                                         "Content-Length: 2\r\n\r\nok")}});
  BRHTTPConnection *conn = nullptr;
  ASSERT_EQ(connectTo("http", "127.0.0.1", plain.port(), 0, &conn), 0);
  std::string body;
  EXPECT_EQ(get(conn, "/plain", &body), 200);
  EXPECT_EQ(body, "ok");
  BRHTTPConnection__destroy(conn);
  plain.waitFinished(1);
  // rfind with position 0 is a starts-with check: the first connection's bytes must begin with the
  // plain request line.
  EXPECT_EQ(plain.received(0).rfind("GET /plain HTTP/1.1\r\n", 0), 0u);

  // The secure flag takes any scheme to TLS.
  SServer server("good", {"-www"});
  ASSERT_NE(server.port(), 0) << server.child().output();
  // s_server speaks only TLS, so a 200 from an "http" connection shows the flag routed it through
  // the transport.
  ASSERT_EQ(connectTo("http", "127.0.0.1", server.port(), BRHTTP_FLAG_SECURE, &conn), 0);
  body.clear();
  EXPECT_EQ(get(conn, "/", &body), 200);
  BRHTTPConnection__destroy(conn);
}

TEST_F(TlsTest, SilentServerTimesTheReadOutAndTheConnectionIsNotKept) {
  // Shortened from 30 s; the rule is the same.
  BRHTTPSSL__setWaitMs(300);
  // Without -www, s_server prints what it receives and never answers.
  SServer server("good", {});
  ASSERT_NE(server.port(), 0) << server.child().output();
  BRHTTPConnection *conn = nullptr;
  ASSERT_EQ(connectTo("https", "127.0.0.1", server.port(), 0, &conn), 0);
  BRLogCapture log;
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "GET", "/", nullptr), 0);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), BRERROR_TIMED_OUT);
  EXPECT_TRUE(log.contains("LOWREAD_NF: Timeout waiting for data on connection...\n"));
  // The connection marks that its last receive timed out.
  EXPECT_TRUE(conn->lastRecvTimedOut);
  // The request reached the server: the time-out is on the answer.
  EXPECT_NE(server.child().waitFor("GET / HTTP/1.1"), "");
  BRHTTPRequest__destroy(req);
  // Destroying the request whose answer never came leaves the connection unconnected, so no pool
  // would keep it.
  EXPECT_FALSE(BRHTTPConnection__isConnected(conn));
  BRHTTPConnection__destroy(conn);
}

// A body that runs to the end of the connection is whole only when the
// server ends the session with close_notify; a cut connection could be an
// attacker's truncation.
TEST_F(TlsTest, BodyToTheEndIsWholeOnlyAfterCloseNotify) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify" : "cut");
    // HTTP/1.0 with no Content-Length makes the body run until the session ends.
    TlsPeer peer([notify](SSL *ssl, TlsPeer *) {
      TlsPeer::readHead(ssl);
      TlsPeer::write(ssl, "HTTP/1.0 200 OK\r\n\r\npartial");
      // SSL_shutdown sends close_notify; otherwise serve only closes the socket.
      if (notify) SSL_shutdown(ssl);
    });
    ASSERT_NE(peer.port(), 0);
    BRHTTPConnection *conn = nullptr;
    ASSERT_EQ(connectTo("https", "127.0.0.1", peer.port(), 0, &conn), 0);
    BRHTTPRequest *req = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "GET", "/", nullptr), 0);
    ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
    std::string body;
    char buffer[64];
    brerror_t n;
    while ((n = BRHTTPRequest__receiveResponseBody(req, buffer, sizeof buffer)) > 0) {
      body.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(body, "partial");
    // All seven bytes arrive either way; only the ending differs: 0 after close_notify,
    // BRERROR_EOF after a bare close.
    EXPECT_EQ(n, notify ? 0 : BRERROR_EOF);
    BRHTTPRequest__destroy(req);
    BRHTTPConnection__destroy(conn);
  }
}

TEST_F(TlsTest, WriteToAPeerThatStopsReadingTimesOutAndClosesTheConnection) {
  BRHTTPSSL__setWaitMs(300);
  // The peer completes the handshake, then never reads, so the socket buffers fill and the
  // client's writes stall.
  TlsPeer peer([](SSL *, TlsPeer *self) { self->waitReleased(); });
  ASSERT_NE(peer.port(), 0);
  BRHTTPConnection *conn = nullptr;
  ASSERT_EQ(connectTo("https", "127.0.0.1", peer.port(), 0, &conn), 0);
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "PUT", "/upload", nullptr), 0);
  BRHTTPRequest__addRequestHeader(req, "Transfer-Encoding", "chunked");
  BRLogCapture log;
  std::string block(64 * 1024, 'x');
  brerror_t n = 0;
  // Loopback buffers hold a few MiB at most; 256 MiB is never reached.
  for (int i = 0; i < 4096 && n >= 0; ++i) {
    n = BRHTTPRequest__writeRequestBody(req, block.data(), static_cast<int32_t>(block.size()));
  }
  // The stalled write waits the 300 ms, then fails and closes the connection, as a cut record
  // cannot be resumed.
  EXPECT_EQ(n, BRERROR_TIMED_OUT);
  EXPECT_TRUE(log.contains("LOWWRITE: Timeout waiting to write on connection: "));
  EXPECT_FALSE(BRHTTPConnection__isConnected(conn));
  BRHTTPRequest__destroy(req);
  BRHTTPConnection__destroy(conn);
  // Lets the peer's script return; the destructor would release it too.
  peer.release();
}

// ---- Against kxcloud -----------------------------------------------------------

class KxCloudTlsTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    // A skip or fatal failure inside TlsTest::SetUp only ends that call, so this SetUp checks for
    // one before starting the server.
    if (IsSkipped() || HasFatalFailure()) return;
    if (access(KXCLOUD_BIN, X_OK) != 0) GTEST_SKIP() << "kxcloud is not built at " << KXCLOUD_BIN;
    cloud_ = std::make_unique<KxCloudTls>();
    // Empty when the server printed no https URL within kTestMs.
    ASSERT_FALSE(cloud_->base.empty()) << "kxcloud did not start";
  }
  std::unique_ptr<KxCloudTls> cloud_;
};

TEST_F(KxCloudTlsTest, PoolReusesOneTlsConnectionForConsecutiveRequests) {
  std::string url = cloud_->base + "/signin?return=vqzauth%3A%2F%2Fpostauth";
  HBHTTPConnPool *pool = new HBHTTPConnPool(-1, 4);
  BRLogCapture log;
  BRHTTPConnection *first = nullptr;
  for (int round = 0; round < 3; ++round) {
    BRHTTPConnection *conn = nullptr;
    ASSERT_EQ(pool->getHTTPConn(url.c_str(), &conn), 0);
    if (round == 0) first = conn;
    // The pool must give back the same connection each round after release.
    EXPECT_EQ(conn, first);
    std::string body;
    EXPECT_EQ(get(conn, "/signin?return=vqzauth%3A%2F%2Fpostauth", &body), 200);
    EXPECT_NE(body.find("<form"), std::string::npos);
    EXPECT_EQ(pool->releaseHTTPConn(url.c_str(), conn), 0);
  }
  int handshakes = 0;
  for (const std::string &line : log.lines) {
    if (line.find("SSL Connection complete") != std::string::npos) ++handshakes;
  }
  // Three requests but one logged handshake shows TLS sessions are not redone on reuse.
  EXPECT_EQ(handshakes, 1);
  EXPECT_TRUE(log.contains("Reusing Connection"));
  pool->dnref();
}

// A chunked upload and its download, a few MiB each way, keep every byte.
TEST_F(KxCloudTlsTest, LargeUploadAndDownloadKeepEveryByte) {
  BRHTTPConnection *conn = nullptr;
  uint16_t port =
      static_cast<uint16_t>(std::stoi(cloud_->base.substr(cloud_->base.rfind(':') + 1)));
  // Dials localhost, a name the "good" certificate carries, as in the other name tests.
  ASSERT_EQ(connectTo("https", "localhost", port, 0, &conn), 0);

  // A new file through the RPC endpoint.
  const std::string dev = "kxcloud-dev";
  const std::string svc = "6b786364-0000-4000-8000-000000000001";
  std::string soap =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><createFile>"
      "<valtoken>demo-token</valtoken><deviceid>" +
      dev + "</deviceid><serviceid>" + svc +
      "</serviceid><parentid>0</parentid><filename>tls.bin</filename><type>0</type>"
      "</createFile></soapenv:Body></soapenv:Envelope>";
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "POST", "/svc/api", nullptr), 0);
  BRHTTPRequest__addRequestHeader(req, "SoapAction", "createFile");
  BRHTTPRequest__addRequestHeader(req, "Content-Length", std::to_string(soap.size()).c_str());
  ASSERT_EQ(BRHTTPRequest__writeRequestBody(req, soap.data(), static_cast<int32_t>(soap.size())),
            static_cast<brerror_t>(soap.size()));
  ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
  std::string reply;
  char buffer[65536];
  brerror_t n;
  while ((n = BRHTTPRequest__receiveResponseBody(req, buffer, sizeof buffer)) > 0) {
    reply.append(buffer, static_cast<size_t>(n));
  }
  BRHTTPRequest__destroy(req);
  std::smatch id;
  // The new file's id is read from the first fileid element of the reply and forms the upload
  // path.
  ASSERT_TRUE(std::regex_search(reply, id, std::regex("<fileid[^>]*>([0-9]+)<"))) << reply;
  std::string path = "/svc/files/" + dev + "/" + svc + "/" + id[1].str();

  // 3 MiB plus 12345 bytes is 3158073 bytes, not a multiple of any write size or buffer size
  // below, so the final write is a short remainder.
  std::string data(3 * 1024 * 1024 + 12345, '\0');
  RAND_bytes(reinterpret_cast<unsigned char *>(data.data()), static_cast<int>(data.size()));
  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "PUT", path.c_str(), nullptr), 0);
  BRHTTPRequest__addRequestHeader(req, "Cookie", "valtoken=demo-token");
  BRHTTPRequest__addRequestHeader(req, "Transfer-Encoding", "chunked");
  // Writes of uneven sizes, small and large, so that chunk framing and
  // data share records in every way.
  size_t sizes[] = {1, 100, 20000, 70000, 4096, 300000};
  size_t at = 0;
  for (int i = 0; at < data.size(); ++i) {
    // One cycle of the six sizes moves 394197 bytes; each write asks for the smaller of its size
    // and what remains, and `at` moves by what the call took, which may be less.
    size_t want = std::min(sizes[i % 6], data.size() - at);
    brerror_t took =
        BRHTTPRequest__writeRequestBody(req, data.data() + at, static_cast<int32_t>(want));
    ASSERT_GT(took, 0);
    at += static_cast<size_t>(took);
  }
  // The request is completed before its answer is read.
  ASSERT_EQ(BRHTTPRequest__sendRequest(req), 0);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
  BRHTTPRequest__destroy(req);

  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "GET", path.c_str(), nullptr), 0);
  BRHTTPRequest__addRequestHeader(req, "Cookie", "valtoken=demo-token");
  ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
  // An encrypted body cannot be spliced: asked to, it moves nothing, and
  // the copying receive below still gets every byte.
  int fds[2];
  // Non-blocking, so a splice that did move data could never block the test.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_EQ(BRHTTPRequest__spliceResponseBody(req, fds[1], sizeof buffer), BRERROR_UNSUPPORTED);
  close(fds[0]);
  close(fds[1]);
  std::string back;
  while ((n = BRHTTPRequest__receiveResponseBody(req, buffer, sizeof buffer)) > 0) {
    back.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(n, 0);
  BRHTTPRequest__destroy(req);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  // After the upload and the full download the same connection is still usable.
  EXPECT_TRUE(BRHTTPConnection__isConnected(conn));
  BRHTTPConnection__destroy(conn);
}

}  // namespace
