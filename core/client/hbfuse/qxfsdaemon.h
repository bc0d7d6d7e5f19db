// qxfsdaemon: the drive daemon around its file-system core: the command
// line, the process-wide settings and their start-up and shutdown
// (QXFSApp__sysinit / QXFSApp__sysdeinit), and sign-in with the creation of
// the core (QXFSApp__newInternal and its seven public forms).
//
// The settings below are written once by the main thread before the core
// exists and only read afterwards. g_pool is the one HTTP connection pool of
// the process; it outlives sysdeinit on purpose (connections may still be in
// the hands of threads that are winding down).
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "base/brcrypto.h"
#include "data/hbproperties.h"
#include "hbfuse/qxfsapp.h"
#include "net/hbhttpconnpool.h"

constexpr int32_t QXFS_SETTING_SIZE = 128;
// The bound of every drive operation that waits on the service, and the
// time-out of each call on the pool's connections: a stalled service costs
// a program this long, never more. The "optimeout" setting (milliseconds)
// changes it; values outside [QXFS_MIN_OP_TIMEOUT_MS, QXFS_MAX_OP_TIMEOUT_MS]
// are ignored.
constexpr int32_t QXFS_DEFAULT_OP_TIMEOUT_MS = 30000;
constexpr int32_t QXFS_MIN_OP_TIMEOUT_MS = 100;
constexpr int32_t QXFS_MAX_OP_TIMEOUT_MS = 600000;

extern const char g_productSKU[];
extern const char g_swVersionNum[];
extern const char g_swVersion[];
extern const char g_protoVersion[];
extern const char g_buildDate[];
extern const char g_compiler[];

extern char g_user[QXFS_SETTING_SIZE];
extern char g_password[QXFS_SETTING_SIZE];
extern char g_svcurl[QXFS_SETTING_SIZE];
extern char g_svcurlsecure[QXFS_SETTING_SIZE];
extern char g_svcfileurl[QXFS_SETTING_SIZE];
extern HBProperties *g_prop;
extern IHBHTTPConnPool *g_pool;
extern int32_t g_opTimeoutMs;
extern brcrypto_state *g_crypto;

// Exit codes of the daemon.
enum : int {
  QXFS_EXIT_OK = 0,
  QXFS_EXIT_MOUNT = 1,
  QXFS_EXIT_NO_MOUNTPOINT = 4,
  QXFS_EXIT_SYSINIT = 5,
  QXFS_EXIT_CONNECT = 6,
};

// The parsed command line. Texts point into argv (or the environment).
struct QXFSDaemonOptions {
  const char *valtoken = nullptr;
  const char *user = nullptr;
  const char *password = nullptr;
  const char *deviceID = nullptr;
  const char *serviceID = nullptr;
  bool justShares = false;
  const char *mountpoint = nullptr;  // null: the default mount point
  const char *volicon = nullptr;     // only a regular file is taken
  const char *fuseopts = nullptr;    // null: QXFS_DEFAULT_FUSEOPTS
  bool noTrashes = false;
  const char *skipDeviceIDs = nullptr;
  bool skipLocal = false;
};

constexpr const char *QXFS_DEFAULT_FUSEOPTS = "local,auto_xattr,volname=Kexaro,daemon_timeout=420";

enum QXFSParseResult { QXFS_PARSE_RUN = 0, QXFS_PARSE_EXIT = 1 };

// Scans the arguments left to right. A terminating option (versions, help)
// writes its text into `text` (bounded, terminated) and answers
// QXFS_PARSE_EXIT; otherwise QXFS_PARSE_RUN with `out` filled.
QXFSParseResult qxfsdaemon__parse(int argc, char **argv, QXFSDaemonOptions *out, char *text,
                                  int32_t size);
// The usage text, as printed by "--help".
const char *qxfsdaemon__usage();
// Takes KEXARO_VALTOKEN and KEXARO_PASSWORD when the command line gave none.
void qxfsdaemon__readEnvironment(QXFSDaemonOptions *options);
// Blanks the values of "--valtoken" and "--password" in argv, so that other
// local users no longer read them in /proc once the copies are taken.
void qxfsdaemon__hideSecrets(int argc, char **argv);
// The default mount point, "<mount root>/Kexaro": the "mount-root"
// property, else /Volumes for the super-user and ~/Kexaro for other users.
// Answers the length, or BRERROR_NO_ENTRY when no home folder is known.
brerror_t qxfsdaemon__defaultMountpoint(char *buffer, int32_t size);

brerror_t QXFSApp__sysinit(const char *skipDeviceIDs, int skipLocal);
void QXFSApp__sysdeinit();

// Signs in (a token: "getUser"; else "loginUser" with the user and password
// or g_user/g_password) and creates the core. A service fault answers the
// service's error number (positive); a transport failure its brerror_t.
brerror_t QXFSApp__newInternal(IQXFSApp **out, const char *user, const char *password,
                               const char *token, const char *deviceID, const char *serviceID,
                               bool justShares, IQXFSAppEventSink *sink);
brerror_t QXFSApp__newWithToken(IQXFSApp **out, const char *token, IQXFSAppEventSink *sink);
brerror_t QXFSApp__newForService(IQXFSApp **out, const char *token, const char *deviceID,
                                 const char *serviceID);
brerror_t QXFSApp__newForDevice(IQXFSApp **out, const char *token, const char *deviceID);
brerror_t QXFSApp__newJustShares(IQXFSApp **out, const char *token);
brerror_t QXFSApp__new(IQXFSApp **out, const char *user, const char *password,
                       IQXFSAppEventSink *sink);
brerror_t QXFSApp__newForServiceUser(IQXFSApp **out, const char *user, const char *password,
                                     const char *deviceID, const char *serviceID);
brerror_t QXFSApp__newJustSharesUser(IQXFSApp **out, const char *user, const char *password);

// Picks the creation form the command line asks for.
brerror_t qxfsdaemon__signIn(const QXFSDaemonOptions *options, IQXFSApp **out);
