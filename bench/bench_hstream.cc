// The HTTP stream's side of bench_hstream.sh: reads a remote file through
// the stream in 128 KiB preads at increasing offsets, or writes a local
// file to it in 128 KiB pwrites followed by sync, and prints the seconds
// taken and the bytes moved.
//   bench_hstream read URL TOKEN
//   bench_hstream write URL TOKEN LOCAL_FILE
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/brhttp_ssl.h"
#include "net/hbhttpstream.h"

namespace {

constexpr int32_t kBlock = 128 * 1024;

int fail(const char *what, int rc) {
  fprintf(stderr, "bench_hstream: %s: %d %s\n", what, rc, brerror_tostring(rc));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || (strcmp(argv[1], "write") == 0 && argc < 5)) {
    fprintf(stderr, "usage: bench_hstream read|write URL TOKEN [LOCAL_FILE]\n");
    return 2;
  }
  const bool writing = strcmp(argv[1], "write") == 0;
  // "https" addresses go through the verified TLS transport (KX_CA_FILE
  // names the test CA).
  if (strncmp(argv[2], "https:", 6) == 0) BRHTTPSSL__register(BRHTTPSSL_CA_FILE, BRHTTPSSL_CA_DIR);
  std::string cookie = std::string("valtoken=") + argv[3];
  HBHTTPHeader headers[] = {{"Cookie", cookie.c_str()}};
  HBRef<IHBHTTPConnPool> pool(new HBHTTPConnPool(-1, 64));
  HBRef<IHBHTTPStream> stream;
  int rc = HBHTTPStream__new(stream.out(), pool.get(), argv[2],
                             writing ? uint32_t{HBSTREAM_TRUNCATE} : 0u,
                             HBHTTPSTREAM_HINT_LINEAR | HBHTTPSTREAM_HINT_RETRY, headers, 1);
  if (rc < 0) return fail("open", rc);
  // For comparisons only: the bytes of a held PUT kept for a resend.
  if (const char *spool = getenv("BENCH_HSTREAM_SPOOL")) {
    static_cast<HBHTTPStream *>(stream.get())->setSpoolLimit(atoll(spool));
  }
  std::vector<char> block(kBlock);
  int fd = -1;
  if (writing && (fd = open(argv[4], O_RDONLY | O_CLOEXEC)) < 0) return fail("source", -1);

  auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  for (;;) {
    if (writing) {
      ssize_t n = read(fd, block.data(), block.size());
      if (n < 0) return fail("source read", -1);
      if (n == 0) break;
      rc = stream->pwrite(block.data(), static_cast<int32_t>(n), total);
      if (rc != n) return fail("pwrite", rc);
    } else {
      rc = stream->pread(block.data(), kBlock, total);
      if (rc < 0) return fail("pread", rc);
      if (rc == 0) break;
    }
    total += rc;
  }
  if (writing && (rc = stream->sync()) < 0) return fail("sync", rc);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if ((rc = stream->close()) < 0) return fail("close", rc);
  if (fd >= 0) close(fd);
  printf("%.6f %lld\n", seconds, static_cast<long long>(total));
  return 0;
}
