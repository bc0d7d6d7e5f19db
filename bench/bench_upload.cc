// Uploads every file named on the command line into a new folder of the
// demo cloud through the upload pipeline (content, preview and thumbnail of
// each photo), and prints "<files> <seconds>". bench_upload.sh runs it next
// to the shell alternative.
//
//   bench_upload API_URL TOKEN DEVICE SERVICE FILE...
#include <cstdio>
#include <cstring>
#include <string>

#include "base/brthread.h"
#include "net/hbhttpconnpool.h"
#include "qximport/qximport.h"
#include "qximport/qxsvccache.h"

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: bench_upload API_URL TOKEN DEVICE SERVICE FILE...\n");
    return 2;
  }
  HBURL__newFromString(&g_qximport__svcurl, argv[1]);
  auto *pool = new HBHTTPConnPool(-1, 8);
  HBHTTPConnPool__setInstance(pool);
  qxsvccache__init(argv[2], 0);
  qxsvccache__fullUpdate();
  volatile int32_t cancel = 0;
  int64_t start = brthread__getticks();
  int done = 0;
  for (int i = 5; i < argc; ++i) {
    qximport__args_t args{};
    args.valtoken = argv[2];
    args.deviceid = argv[3];
    args.serviceid = argv[4];
    args.parentid = "0";
    args.cancel = &cancel;
    args.flags = QXIMPORT_FLAG_ORIGINALS | QXIMPORT_FLAG_PARENTID;
    brerror_t rc = qximport__perform(&args, argv[i]);
    if (rc < 0) {
      fprintf(stderr, "bench_upload: %s: %d\n", argv[i], rc);
      return 1;
    }
    ++done;
  }
  double seconds = static_cast<double>(brthread__getticks() - start) / 1000.0;
  printf("%d %.3f\n", done, seconds);
  qxsvccache__shutdown();
  HBHTTPConnPool__setInstance(nullptr);
  pool->dnref();
  return 0;
}
