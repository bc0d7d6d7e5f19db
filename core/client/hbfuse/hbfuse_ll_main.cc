// kexarofs: mounts the user's cloud services as one local folder.
//
//   kexarofs [--valtoken T | --user U --password P] [--device D [--service S]]
//            [--justshares] [--mountpoint M] [--fuseopts LIST] [--notrashes] ...
//
// The token and the password may also come from KEXARO_VALTOKEN and
// KEXARO_PASSWORD, which other local users cannot read. The program stays in
// the foreground until the volume is unmounted or it gets SIGINT or SIGTERM.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/brlog.h"
#include "base/bropbound.h"
#include "hbfuse/hbfuse_ll.h"
#include "hbfuse/qxfsdaemon.h"
#include "io/hbfile.h"
#include "net/brhttp.h"
#include "net/brhttp_ssl.h"

namespace {

constexpr int32_t kTextSize = 4096;

void finish() {
  QXFSApp__sysdeinit();
  BRHTTPSSL__unregister();
  BRHTTP__setDefaultUserAgent(nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  // The design clears the creation mask here; the mount point is created
  // below and must not become world-writable, so the inherited mask stays.
  QXFSDaemonOptions options;
  char text[kTextSize];
  if (qxfsdaemon__parse(argc, argv, &options, text, sizeof text) == QXFS_PARSE_EXIT) {
    fprintf(stdout, "%s\n", text);
    return QXFS_EXIT_OK;
  }
  qxfsdaemon__readEnvironment(&options);
  // The options point into argv: keep private copies before blanking them.
  std::string token = options.valtoken ? options.valtoken : "";
  std::string password = options.password ? options.password : "";
  if (options.valtoken) options.valtoken = token.c_str();
  if (options.password) options.password = password.c_str();
  qxfsdaemon__hideSecrets(argc, argv);

  BRHTTPSSL__register(BRHTTPSSL_CA_FILE, BRHTTPSSL_CA_DIR);
  BRHTTP__setDefaultUserAgent(" DRIVEAPP");
  if (options.mountpoint && !*options.mountpoint) {
    fprintf(stderr, "ERROR: No mountpoint specified!\n");
    BRHTTPSSL__unregister();
    BRHTTP__setDefaultUserAgent(nullptr);
    return QXFS_EXIT_NO_MOUNTPOINT;
  }

  brerror_t rc = QXFSApp__sysinit(options.skipDeviceIDs, options.skipLocal ? 1 : 0);
  if (rc < 0) {
    fprintf(stderr, "ERROR: Failed to initialize system: %d!\n", rc);
    finish();
    return QXFS_EXIT_SYSINIT;
  }
  // The default mount point depends on the user and the "mount-root"
  // property, which is only readable once the settings are open.
  char mountpoint[HBFILE_MAX_PATH + 1];
  if (options.mountpoint) {
    snprintf(mountpoint, sizeof mountpoint, "%s", options.mountpoint);
  } else if (qxfsdaemon__defaultMountpoint(mountpoint, sizeof mountpoint) < 0) {
    fprintf(stderr, "ERROR: No mountpoint specified!\n");
    finish();
    return QXFS_EXIT_NO_MOUNTPOINT;
  }

  IQXFSApp *app = nullptr;
  rc = qxfsdaemon__signIn(&options, &app);
  if (rc != 0 || !app) {
    fprintf(stderr, "ERROR: Failed to connect to server: %d!\n", rc);
    finish();
    return QXFS_EXIT_CONNECT;
  }
  app->start();
  HBFile__createDirectory(mountpoint, HBFILE_MKDIR_PARENTS);

  HBFUSE__configure(options.volicon, options.noTrashes);
  HBFUSE__setOperationBound(g_opTimeoutMs);
  int result = HBFUSE__serve(app, argv[0], mountpoint,
                             options.fuseopts ? options.fuseopts : QXFS_DEFAULT_FUSEOPTS);

  {
    // Uploads still held are completed, but a stalled service must not
    // keep an unmounted daemon alive longer than one operation.
    BROpBound bound(g_opTimeoutMs);
    app->shutdownNow();
  }
  app->dnref();
  finish();
  return result < 0 ? QXFS_EXIT_MOUNT : result;
}
