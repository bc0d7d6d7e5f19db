/*
 * Turns the daemon's command line, environment and stored properties into the options and
 * process-wide settings the drive runs with, then signs in and creates the file-system core.
 * qxfsdaemon__parse fills a QXFSDaemonOptions whose texts point into argv,
 * qxfsdaemon__readEnvironment fills secrets the line lacked, and qxfsdaemon__hideSecrets
 * overwrites the secret values in argv. QXFSApp__sysinit must run before any sign-in: it opens the
 * properties, starts the log sink, fills the g_ setting buffers and creates g_pool, which
 * QXFSApp__newInternal hands to the RPC client and to the core. qxfsdaemon__signIn maps the
 * options onto one of seven creation forms, each of which calls QXFSApp__newInternal, and
 * QXFSApp__sysdeinit undoes the start-up except for the pool.
 */
#include "hbfuse/qxfsdaemon.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/brlog.h"
#include "data/hbmap.h"
#include "data/hbproperties_macos.h"
#include "data/hbserialize.h"
#include "hbfuse/qxfssvc.h"
#include "io/hblogsink.h"
#include "net/brnetif.h"
#include "net/hburl.h"
#include "net/svcurl.h"
#include "rpc/hbrpcgeneric.h"

#define QXFS_STR2(x) #x
#define QXFS_STR(x) QXFS_STR2(x)

const char g_productSKU[] = "GENERIC";
const char g_swVersionNum[] = "4.5.5.14";
const char g_swVersion[] = "MACOSX GENERIC - 4.5.5.14";
const char g_protoVersion[] = "GENERIC - 0.80";
// Built from the compiler's date and time macros, so it changes with every rebuild of this file;
// "--build-date" prints it.
const char g_buildDate[] = __DATE__ " " __TIME__;
#if defined(__clang__)
const char g_compiler[] = "clang " __clang_version__;
#elif defined(__GNUC__)
const char g_compiler[] = "gcc " __VERSION__;
#else
const char g_compiler[] = "unknown compiler";
#endif

// Each setting buffer holds at most 127 characters plus the terminator; QXFSApp__sysinit fills
// them from properties, and QXFSApp__newInternal reads them as fallbacks and endpoints.
char g_user[QXFS_SETTING_SIZE];
char g_password[QXFS_SETTING_SIZE];
char g_svcurl[QXFS_SETTING_SIZE];
char g_svcurlsecure[QXFS_SETTING_SIZE];
char g_svcfileurl[QXFS_SETTING_SIZE];
HBProperties *g_prop = nullptr;
IHBHTTPConnPool *g_pool = nullptr;
int32_t g_opTimeoutMs = QXFS_DEFAULT_OP_TIMEOUT_MS;
// Set by brcrypto__initialize in QXFSApp__sysinit and cleared by QXFSApp__sysdeinit; it stays set
// if sysinit fails after that step, so sysdeinit still shuts it down.
brcrypto_state *g_crypto = nullptr;

namespace {

constexpr const char *kTag = "QXFSAP";
constexpr const char *kAppTag = "QXFSAPP";
constexpr const char *kStars = "**********************************************\n";
constexpr const char *kDomainPrefix = "com.kexaro.";
constexpr int32_t kPropertySize = 512;
constexpr int32_t kPoolMaxIdle = 64;
// Records whether hblogsink__init succeeded in either form, so that QXFSApp__sysdeinit destroys
// only a sink that was started.
bool g_logSinkStarted = false;

// Printed by "-h", "-?" and "--help". The parser, not this text, decides which option names are
// accepted.
const char kUsage[] =
    "Usage:\n"
    "  kexarofs [options]\n"
    "\n"
    "Where options include\n"
    "  --help           Displays this page\n"
    "  --version        Displays full version and exits\n"
    "  --ver            Displays numeric version and exits\n"
    "  --builddate      Displays date and time of build and exits\n"
    "  --compiler       Displays compiler used for build and exits\n"
    "  --valtoken <v>   Specifies a validation token <v> used to authenticate\n"
    "  --user <u>       Specifies the user to authenticate as\n"
    "  --password <p>   Specifies the password to authenticate with\n"
    "  --device <d>     Specifies the device ID to use for the mount point\n"
    "  --service <s>    Specifies the service ID to use for the mount point\n"
    "  --justshares     Only expose Collaboration Folder Shares at mointpoint\n"
    "  --skip-device <d> Specifies a comma delited set of deviceids to skip\n"
    "                         if not in specific mode\n"
    "  --skip-local     Attempt to skip mounting locally exposed services\n"
    "  --mountpoint <m> Specifies the full path on the local machine at\n"
    "                   which to mount the virtual drive\n"
    "  --fuseopts <f>   Specifies a comma delited set of fuse options\n"
    "  --notrashes      Don't allow .Trashes in root\n"
    "\n";

// Options that end the program at once, with the text they print.
struct Terminating {
  const char *name;
  const char *text;
};
// Checked before the value-taking options, and the first match ends the scan, so in "--ver --help"
// only the numeric version is printed.
const Terminating kTerminating[] = {
    {"--version", g_swVersion},    {"--ver", g_swVersionNum},  {"--sku", g_productSKU},
    {"--build-date", g_buildDate}, {"--compiler", g_compiler}, {"--help", kUsage},
};

enum Field {
  F_VALTOKEN,
  F_USER,
  F_PASSWORD,
  F_DEVICE,
  F_SERVICE,
  F_MOUNTPOINT,
  F_VOLICON,
  F_FUSEOPTS,
  F_SKIPDEVICE
};
struct Valued {
  const char *name;
  Field field;
};
// Several names share one field: "--device" and "--deviceid" both set deviceID, "--service" and
// "--serviceid" both set serviceID, and a later occurrence overwrites an earlier one.
const Valued kValued[] = {
    {"--valtoken", F_VALTOKEN},        {"--user", F_USER},
    {"--password", F_PASSWORD},        {"--device", F_DEVICE},
    {"--deviceid", F_DEVICE},          {"--service", F_SERVICE},
    {"--serviceid", F_SERVICE},        {"--mountpoint", F_MOUNTPOINT},
    {"--volicon", F_VOLICON},          {"--fuseopts", F_FUSEOPTS},
    {"--skip-deviceid", F_SKIPDEVICE},
};

// Stores the argv pointer itself, so each option stays valid only as long as argv.
void setField(QXFSDaemonOptions *out, Field field, const char *value) {
  switch (field) {
    case F_VALTOKEN: out->valtoken = value; break;
    case F_USER: out->user = value; break;
    case F_PASSWORD: out->password = value; break;
    case F_DEVICE: out->deviceID = value; break;
    case F_SERVICE: out->serviceID = value; break;
    case F_MOUNTPOINT: out->mountpoint = value; break;
    case F_VOLICON: {
      // Only a regular file that can be examined becomes the icon.
      struct stat st;
      // A path that stat cannot reach, or a directory, leaves volicon null, and this replaces any
      // icon given earlier on the line; the value is consumed in both cases.
      out->volicon = (stat(value, &st) == 0 && S_ISREG(st.st_mode)) ? value : nullptr;
      break;
    }
    case F_FUSEOPTS: out->fuseopts = value; break;
    case F_SKIPDEVICE: out->skipDeviceIDs = value; break;
  }
}

void copySetting(char *buffer, const char *value) {
  // A null value becomes an empty setting, and a longer text is cut at 127 characters by snprintf.
  snprintf(buffer, QXFS_SETTING_SIZE, "%s", value ? value : "");
}

// A property into one of the 128-byte settings; false when absent.
bool readSetting(const char *name, char *buffer) {
  // Cleared first so an absent property leaves an empty string and never stale text from an
  // earlier call.
  buffer[0] = 0;
  return g_prop && g_prop->getProperty(name, buffer, QXFS_SETTING_SIZE) >= 0;
}

// The endpoint properties count only when not empty.
void readEndpoint(const char *name, char *buffer, const char *fallback) {
  // An absent property and a stored empty string both fall back, e.g. svcurl set to "" still
  // yields SvcUrl::GetApiDefault().
  if (!readSetting(name, buffer) || !buffer[0]) copySetting(buffer, fallback);
}

bool propertyEquals(const char *name, const char *value) {
  char buffer[kPropertySize];
  // The comparison is exact and case-sensitive, so "write-log" set to "yes" counts as not equal to
  // "YES"; with no properties object the answer is false.
  return g_prop && g_prop->getProperty(name, buffer, sizeof buffer) >= 0 &&
         strcmp(buffer, value) == 0;
}

void logWelcome() {
  // Called at the end of QXFSApp__sysinit, after the endpoints are read, so the logged URLs are
  // the ones the drive will use.
  for (int i = 0; i < 3; i++) __brlog(kTag, BRLOG_INFO, "%s", kStars);
  __brlog(kTag, BRLOG_INFO, "Application Started [VERSION '%s' '%s']\n", g_swVersion,
          g_protoVersion);
  __brlog(kTag, BRLOG_INFO, "Property mode:\n");
  __brlog(kTag, BRLOG_INFO, "  SVCURL:       %s\n", g_svcurl);
  __brlog(kTag, BRLOG_INFO, "  SVCURLSECURE: %s\n", g_svcurlsecure);
  __brlog(kTag, BRLOG_INFO, "  SVCFILEURL:   %s\n", g_svcfileurl);
  brnetif__logInterfaces(BRLOG_INFO);
}

}  // namespace

const char *qxfsdaemon__usage() { return kUsage; }

QXFSParseResult qxfsdaemon__parse(int argc, char **argv, QXFSDaemonOptions *out, char *text,
                                  int32_t size) {
  *out = QXFSDaemonOptions();
  // The buffer is cleared only when it has room, so text stays empty on QXFS_PARSE_RUN; the
  // options are reset to their defaults above before any argument is read.
  if (size > 0) text[0] = 0;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    // Words without a leading dash are skipped; argv[0] is never looked at because the scan starts
    // at 1.
    if (arg[0] != '-') continue;
    // Only the second character is tested, so any single-dash word starting "-h", such as "-help",
    // prints the usage and ends the scan; other single-dash words are skipped.
    if (arg[1] == 'h' || arg[1] == '?') {
      snprintf(text, size, "%s", kUsage);
      return QXFS_PARSE_EXIT;
    }
    if (arg[1] != '-') continue;
    bool known = false;
    // Exact full-string matches only; "--builddate" matches nothing here and falls through to be
    // ignored.
    for (const Terminating &t : kTerminating) {
      if (strcmp(arg, t.name) == 0) {
        snprintf(text, size, "%s", t.text);
        return QXFS_PARSE_EXIT;
      }
    }
    for (const Valued &v : kValued) {
      if (strcmp(arg, v.name) != 0) continue;
      // The next argument is taken as the value whatever it looks like, so "--user --help" sets
      // user to "--help" and never reaches the help check.
      known = true;
      // An option missing its value at the end of the line is ignored.
      if (i + 1 < argc) setField(out, v.field, argv[++i]);
      break;
    }
    // A recognised value option skips the flag tests below; a double-dash word that matches
    // nothing at all is ignored without error.
    if (known) continue;
    if (strcmp(arg, "--justshares") == 0)
      out->justShares = true;
    else if (strcmp(arg, "--notrashes") == 0)
      out->noTrashes = true;
    else if (strcmp(arg, "--skip-local") == 0)
      out->skipLocal = true;
  }
  return QXFS_PARSE_RUN;
}

// Meant to run after qxfsdaemon__parse, since the parser resets every field.
void qxfsdaemon__readEnvironment(QXFSDaemonOptions *options) {
  const char *token = getenv("KEXARO_VALTOKEN");
  // Only a null field is filled, so a token given on the line, even an empty one, wins, and an
  // empty environment variable is treated as unset.
  if (!options->valtoken && token && *token) options->valtoken = token;
  const char *password = getenv("KEXARO_PASSWORD");
  if (!options->password && password && *password) options->password = password;
}

// Because parse stores argv pointers, the options' valtoken and password see this overwrite; their
// values must be copied before this is called.
void qxfsdaemon__hideSecrets(int argc, char **argv) {
  // The bound i + 1 < argc means a trailing "--password" with no value is left alone.
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "--valtoken") != 0 && strcmp(argv[i], "--password") != 0) continue;
    // Overwrites in place with the same length, e.g. "secret-token" becomes twelve x characters,
    // so argv keeps its layout.
    memset(argv[i + 1], 'x', strlen(argv[i + 1]));
    // Skips over the value just blanked so it is never taken for an option name.
    i++;
  }
}

brerror_t qxfsdaemon__defaultMountpoint(char *buffer, int32_t size) {
  char root[kPropertySize] = "";
  // The "mount-root" property is used only when present and not empty; otherwise the root comes
  // from the effective user.
  if (!g_prop || g_prop->getProperty("mount-root", root, sizeof root) < 0 || !root[0]) {
    if (geteuid() == 0) {
      snprintf(root, sizeof root, "/Volumes");
    } else {
      const char *home = getenv("HOME");
      if (!home || !*home) {
        struct passwd *pw = getpwuid(geteuid());
        home = pw ? pw->pw_dir : nullptr;
      }
      if (!home || !*home) return BRERROR_NO_ENTRY;
      // For a user other than the super-user the fixed folder name is added here to make the root
      // and again below, so home "/h" yields "/h/Kexaro/Kexaro".
      snprintf(root, sizeof root, "%s/Kexaro", home);
    }
  }
  int n = snprintf(buffer, size, "%s/Kexaro", root);
  // A result that would not fit, e.g. 20 characters into a size of 16, answers BRERROR_NO_SPACE
  // instead of a cut path; success answers the length without the terminator.
  return (n < 0 || n >= size) ? BRERROR_NO_SPACE : n;
}

// Must complete before any QXFSApp__new form runs, because those read g_pool and the endpoint
// buffers filled here. Steps run in order: skip list, crypto, properties, log sink, settings,
// time-out, welcome log, pool.
brerror_t QXFSApp__sysinit(const char *skipDeviceIDs, int skipLocal) {
  qxfssvc__setSkip(skipDeviceIDs, skipLocal);
  brerror_t rc = brcrypto__initialize(&g_crypto);
  if (rc < 0) return rc;

  HBProperties *instance = nullptr;
  // An already registered properties instance is reused as is; the log severity below is set only
  // when this function creates the instance.
  if (HBProperties__getInstance(&instance) >= 0) {
    g_prop = instance;
  } else {
    char domain[64];
    snprintf(domain, sizeof domain, "%s%s", kDomainPrefix, g_productSKU);
    // The domain is the fixed prefix followed by the SKU, lowercased character by character, e.g.
    // SKU "GENERIC" contributes "generic".
    for (char *c = domain; *c; c++) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    rc = HBPropertiesMacOS__new(&g_prop, domain, nullptr);
    if (rc < 0) return rc;
    HBProperties__setInstance(g_prop);
    char severity[kPropertySize];
    if (g_prop->getProperty("logseverity", severity, sizeof severity) >= 0)
      brlog_setverbosity(static_cast<int>(strtoul(severity, nullptr, 0)));
    else
      brlog_setverbosity(BRLOG_INFO);
  }

  // Only the exact value "YES" writes a log file at info severity; any other value or an absent
  // property logs to standard error only.
  if (propertyEquals("write-log", "YES")) {
    if (hblogsink__init("zx4417fs", "zx4417fs.log", nullptr, 0, nullptr) >= 0) {
      g_logSinkStarted = true;
      hblogsink__setLogSeverity(BRLOG_INFO);
    }
  } else if (hblogsink__init("zx4417fs", "zx4417fs.log", nullptr,
                             HBLOGSINK_NOFILE | HBLOGSINK_STDERR, nullptr) >= 0) {
    // Without a log file the lines go to standard error, so that whoever
    // started the daemon sees why a mount failed.
    g_logSinkStarted = true;
  }

  readSetting("svcuser", g_user);
  readSetting("svcpassword", g_password);
  readEndpoint("svcurl", g_svcurl, SvcUrl::GetApiDefault());
  readEndpoint("svcurlsecure", g_svcurlsecure, SvcUrl::GetSecureDefault());
  // When no file URL is stored it is derived from the API URL; if that fails the setting stays
  // empty.
  if (!readSetting("svcfileurl", g_svcfileurl) || !g_svcfileurl[0]) {
    g_svcfileurl[0] = 0;
    IHBURL *files = nullptr;
    if (HBURL__filesURLFromSvcURL(g_svcurl, &files) >= 0) {
      files->toString(g_svcfileurl, QXFS_SETTING_SIZE);
      files->dnref();
    }
  }
  char agent[kPropertySize];
  if (g_prop->getProperty("agenturl", agent, sizeof agent) >= 0 && agent[0])
    qxfssvc__setAgentURL(agent);

  char timeout[kPropertySize];
  if (g_prop->getProperty("optimeout", timeout, sizeof timeout) >= 0) {
    long ms = strtol(timeout, nullptr, 10);
    // strtol in base 10 yields 0 for non-numeric text, so "abc" and "50" both fall below
    // QXFS_MIN_OP_TIMEOUT_MS and keep the previous value, which the warning then prints.
    if (ms >= QXFS_MIN_OP_TIMEOUT_MS && ms <= QXFS_MAX_OP_TIMEOUT_MS)
      g_opTimeoutMs = static_cast<int32_t>(ms);
    else
      __brlog(kTag, BRLOG_WARNING, "optimeout '%s' ignored: %d ms\n", timeout, g_opTimeoutMs);
  }

  logWelcome();
  // The designed pool waits 300 s per call, longer than any program waits
  // for a file operation; each call now waits as long as one operation may.
  auto *pool = new (std::nothrow) HBHTTPConnPool(g_opTimeoutMs, kPoolMaxIdle);
  if (!pool) return BRERROR_NO_MEMORY;
  g_pool = pool;
  return BRERROR_NONE;
}

// Farewell lines are logged before hblogsink__destroy so they still reach the sink; the global
// instance is cleared before its release so no later HBProperties__getInstance hands out a
// released object.
void QXFSApp__sysdeinit() {
  if (g_crypto) brcrypto__shutdown(g_crypto);
  g_crypto = nullptr;
  __brlog(kTag, BRLOG_INFO, "Application Gracefully exiting...\n");
  __brlog(kTag, BRLOG_INFO, "%s", kStars);
  __brlog(kTag, BRLOG_INFO, "%s", kStars);
  __brlog(kTag, BRLOG_INFO, "\n");
  __brlog(kTag, BRLOG_INFO, "\n");
  if (g_logSinkStarted) hblogsink__destroy();
  g_logSinkStarted = false;
  HBProperties__setInstance(nullptr);
  if (g_prop) g_prop->dnref();
  g_prop = nullptr;
}

// All seven public forms end here. A token signs in by "getUser" over the API endpoint, a user and
// password by "loginUser" over the secure endpoint. On success the core is created with a copy of
// the token, or with the valtoken the service returned.
brerror_t QXFSApp__newInternal(IQXFSApp **out, const char *user, const char *password,
                               const char *token, const char *deviceID, const char *serviceID,
                               bool justShares, IQXFSAppEventSink *sink) {
  *out = nullptr;
  // Opened before the RPC and closed by qxfs__driveInfoEnd before any return below except the
  // allocation failure, so the drive-info record is finished on success and on a refused sign-in.
  qxfs__driveInfoBegin(deviceID, serviceID, token != nullptr, justShares);

  HBRef<HBRPCGeneric> rpc(new (std::nothrow)
                              HBRPCGeneric(token ? g_svcurl : g_svcurlsecure, g_pool));
  if (!rpc) return BRERROR_NO_MEMORY;
  brerror_t rc;
  char *session = nullptr;
  const char *who = nullptr;
  if (token) {
    rc = rpc->syncOp("getUser", "valtoken", token, nullptr);
    if (rc == 0) session = strdup(token);
  } else {
    // A null or empty user or password falls back to the svcuser and svcpassword properties read
    // by QXFSApp__sysinit.
    who = (user && *user) ? user : g_user;
    rc = rpc->syncOp("loginUser", "email", who, "password",
                     (password && *password) ? password : g_password, nullptr);
    const char *valtoken = rc == 0 ? rpc->getArgumentByName("valtoken") : nullptr;
    // A successful login without a non-empty valtoken leaves session null, which ends in
    // BRERROR_UNSPECIFIED after the drive-info record is closed.
    if (valtoken && *valtoken) session = strdup(valtoken);
  }
  HBRef<IHBMap> userMap(rc == 0 ? rpc->getArgumentMap("user") : nullptr);
  if (rc == 0) {
    if (token) {
      const char *email = userMap ? userMap->getStringAtKey("email") : nullptr;
      // The token is logged only in the masked form HBRPCSerialize__loggedValue writes into this
      // 32-byte scratch; the password path logs the literal "(null)" in place of a token.
      char scratch[32];
      __brlog(kAppTag, BRLOG_INFO, "Logged in as '%s' -> '%s'\n", email ? email : g_user,
              HBRPCSerialize__loggedValue("valtoken", token, scratch, sizeof scratch));
    } else {
      __brlog(kAppTag, BRLOG_INFO, "Logged in as '%s' -> '%s'\n", who, "(null)");
    }
    // The event goes out only when a sink was given and the service returned a "user" map; the
    // same sink is then registered on the core below.
    if (sink && userMap) {
      __brlog(kAppTag, BRLOG_INFO, "+++ Dispaching QXFSAppEvent: 0x%x 0x%x %p\n", QXFS_EVENT_USER,
              QXFS_EVENT_TYPE_MAP, static_cast<void *>(userMap.get()));
      sink->onQXFSAppEvent(QXFS_EVENT_USER, QXFS_EVENT_TYPE_MAP, userMap.get());
    }
  }
  qxfs__driveInfoEnd();

  if (rc != 0) {
    int code = rpc->getLastErrorCode();
    free(session);
    // The service's own error number tells the user more than "fault".
    return (rc == BRERROR_FAULT && code > 0) ? code : rc;
  }
  if (!session) return BRERROR_UNSPECIFIED;

  char cacheSize[kPropertySize];
  bool haveCacheSize =
      g_prop && g_prop->getProperty("nodecachesize", cacheSize, sizeof cacheSize) >= 0;
  QXFSAppConfig config;
  config.token = session;
  config.deviceID = deviceID;
  config.serviceID = serviceID;
  config.justShares = justShares;
  config.apiURL = g_svcurl;
  config.fileURL = g_svcfileurl;
  config.pool = g_pool;
  config.nodeCacheSize = haveCacheSize ? cacheSize : nullptr;
  QXFSApp *app = nullptr;
  rc = QXFSApp__newInternal(&app, &config);
  // The session copy is freed right after the core's creation, on its success or failure alike.
  free(session);
  if (rc < 0) return rc;
  // *out is set only on success, so every failure leaves it null as set at entry.
  if (sink) app->addQXFSAppEventSink(sink);
  *out = app;
  return BRERROR_NONE;
}

brerror_t QXFSApp__newWithToken(IQXFSApp **out, const char *token, IQXFSAppEventSink *sink) {
  return QXFSApp__newInternal(out, nullptr, nullptr, token, nullptr, nullptr, false, sink);
}

brerror_t QXFSApp__newForService(IQXFSApp **out, const char *token, const char *deviceID,
                                 const char *serviceID) {
  return QXFSApp__newInternal(out, nullptr, nullptr, token, deviceID, serviceID, false, nullptr);
}

brerror_t QXFSApp__newForDevice(IQXFSApp **out, const char *token, const char *deviceID) {
  return QXFSApp__newInternal(out, nullptr, nullptr, token, deviceID, nullptr, false, nullptr);
}

brerror_t QXFSApp__newJustShares(IQXFSApp **out, const char *token) {
  return QXFSApp__newInternal(out, nullptr, nullptr, token, nullptr, nullptr, true, nullptr);
}

brerror_t QXFSApp__new(IQXFSApp **out, const char *user, const char *password,
                       IQXFSAppEventSink *sink) {
  return QXFSApp__newInternal(out, user, password, nullptr, nullptr, nullptr, false, sink);
}

brerror_t QXFSApp__newForServiceUser(IQXFSApp **out, const char *user, const char *password,
                                     const char *deviceID, const char *serviceID) {
  return QXFSApp__newInternal(out, user, password, nullptr, deviceID, serviceID, false, nullptr);
}

brerror_t QXFSApp__newJustSharesUser(IQXFSApp **out, const char *user, const char *password) {
  return QXFSApp__newInternal(out, user, password, nullptr, nullptr, nullptr, true, nullptr);
}

// Token forms take precedence over user forms. With a token: device and service, then device
// alone, then shares only, then the whole account. Without a token a device ID alone is ignored
// and only both IDs together select a service; a service ID alone is ignored in every case.
brerror_t qxfsdaemon__signIn(const QXFSDaemonOptions *o, IQXFSApp **out) {
  bool both = o->deviceID && o->serviceID;
  if (o->valtoken) {
    if (both) return QXFSApp__newForService(out, o->valtoken, o->deviceID, o->serviceID);
    if (o->deviceID) return QXFSApp__newForDevice(out, o->valtoken, o->deviceID);
    if (o->justShares) return QXFSApp__newJustShares(out, o->valtoken);
    return QXFSApp__newWithToken(out, o->valtoken, nullptr);
  }
  if (both) return QXFSApp__newForServiceUser(out, o->user, o->password, o->deviceID, o->serviceID);
  if (o->justShares) return QXFSApp__newJustSharesUser(out, o->user, o->password);
  return QXFSApp__new(out, o->user, o->password, nullptr);
}
