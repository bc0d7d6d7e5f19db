/*
 * Turns error codes into fixed texts and errno values into brerror_t codes. Runtime codes index
 * kTexts by their negation. Service codes are found by a linear search of kServiceTexts, and
 * hberrcode_tostring hands codes up to 99 to brerror_tostring. All data is constant, so every call
 * only reads static tables.
 */
#include "base/brerror.h"

#include <cerrno>

namespace {

// clang-format off
const char *const kTexts[] = {
    "No Error",           "Unspecified Error", "Try Again",        "No Entry",
    "Not Implemented",    "Bad State",         "Invalid Argument", "Out Of Range",
    "I/O Error",          "Key or Service Busy", "No Connection",  "Timed Out",
    "No Space",           "Too Few",           "Too Many",         "Fault",
    "Unsupported",        "Not Authorized",    "Operation Canceled", "Not enough memory",
    "No Such File",       "Interrupted",       "Inprogress",       "Exists",
    "EOF",                "Already Handled",   "Expired",          "Read-only",
    "Unknown Error",      "Unknown Error",     "Unknown Error",    "Unknown Error",
    "Skipped",            "Unknown Error",     "Not Empty",        "Connection Reset",
    "Connection Aborted",
};
// clang-format on
constexpr int kTextCount = sizeof(kTexts) / sizeof(kTexts[0]);

struct ServiceText {
  int code;
  const char *text;
};

// Order does not matter here: hberrcode_tostring scans the table and returns the first entry whose
// code matches. Codes without an entry, such as 603 or 850, fall through to the default text.
const ServiceText kServiceTexts[] = {
    {HBERRCODE_CLIENT_ERROR, "Unspecified client error"},
    {HBERRCODE_SERVER_ERROR, "Unspecified server error"},
    {HBERRCODE_INVALID_ARGUMENT, "Invalid argument"},
    {HBERRCODE_OUT_OF_RANGE, "Out of range"},
    {HBERRCODE_NOT_IMPLEMENTED, "Not implemented"},
    {HBERRCODE_NOT_AUTHORIZED, "Not authorized"},
    {HBERRCODE_TIMEOUT, "Timeout Occurred"},
    {HBERRCODE_TEMPORARY_FAILURE, "A temporary failure occurred"},
    {HBERRCODE_NO_SUCH_USER, "No such user"},
    {HBERRCODE_NO_SUCH_DEVICE, "No such device"},
    {HBERRCODE_NO_SUCH_SERVICE, "No such service"},
    {HBERRCODE_NO_SUCH_ALBUM, "No such album"},
    {HBERRCODE_NO_SUCH_FILE, "No such file"},
    {HBERRCODE_PERMISSION_DENIED, "Permission denied"},
    {HBERRCODE_NOT_AVAILABLE, "Not available"},
    {HBERRCODE_STORAGE_OFFLINE, "Storage offline"},
    {HBERRCODE_FILE_EXISTS, "File Exists"},
    {HBERRCODE_NAMED_FILE_MISSING, "Named file does not exist"},
    {HBERRCODE_USER_EXISTS, "User record already exists"},
    {HBERRCODE_EMAIL_NOT_VALIDATED, "User hasn't validate email"},
    {HBERRCODE_NAME_TOO_LONG, "Name too long"},
    {HBERRCODE_PASSWORD_NOT_SET, "Password not set"},
    {HBERRCODE_DELETE_FAILED, "Failed to delete"},
    {HBERRCODE_SERVICE_EXPIRED, "Service Expired"},
    {HBERRCODE_SERVICE_NEEDS_SETUP, "Service Needs Setup"},
    {HBERRCODE_NO_SPACE, "Insufficient Space or Too Big"},
    {HBERRCODE_NOT_SUPPORTED, "Request is not supported"},
    {HBERRCODE_PROVISION_FAILED, "Failed to provision requested feature"},
    {HBERRCODE_NOT_PROVISIONED, "Necessary feature is not provisioned"},
    {HBERRCODE_ACTIVE_COPY_EXISTS, "Active Copy already exists"},
    {HBERRCODE_INVALID_NAME, "Invalid name"},
    {HBERRCODE_PRINTER_DRIVER_UNKNOWN, "Printer Driver Unknown"},
    {HBERRCODE_PRINT_NOT_AUTHORIZED, "Not Authorized for Google Cloud Print"},
    {HBERRCODE_LIMIT_REACHED, "Limit Reached"},
    {HBERRCODE_INVALID_TOKEN, "Invalid Token"},
    {HBERRCODE_UPLOAD_PENDING, "Upload is still pending"},
};

}  // namespace

const char *brerror_tostring(brerror_t code) {
  // Zero and every positive value, including data counts, read as success.
  if (code >= 0) return kTexts[0];
  // Negate in 64 bits: INT32_MIN has no 32-bit negation.
  int64_t index = -static_cast<int64_t>(code);
  // kTexts is indexed by the negated code, so -12 gives index 12, "No Space". Anything below -36
  // lies past the 37 entries and gets the fallback text.
  if (index < kTextCount) return kTexts[index];
  return "Unknown Error";
}

const char *hberrcode_tostring(int code) {
  // Zero and negative values are already brerror_t codes.
  if (code <= 0) return brerror_tostring(code);
  // Codes 1 to 99 are negated brerror_t codes. For example, 23 becomes -23, "Exists", while 99
  // becomes -99, which lies past the table and gives "Unknown Error".
  if (code < 100) return brerror_tostring(-code);
  for (const ServiceText &entry : kServiceTexts) {
    if (entry.code == code) return entry.text;
  }
  return "UNSPECIFIED HBERRCODE!";
}

// Only the errno values listed get their own code, and any other value, 0 included, gives
// BRERROR_UNSPECIFIED. EFBIG and ENOSPC share BRERROR_NO_SPACE, and EAGAIN is reported as a
// timeout.
brerror_t brposix__maperrno(int err) {
  switch (err) {
    case ENOENT: return BRERROR_NO_ENTRY;
    case EINTR: return BRERROR_INTERRUPTED;
    case EIO: return BRERROR_IO;
    case ENOMEM: return BRERROR_NO_MEMORY;
    case EACCES: return BRERROR_NOT_AUTHORIZED;
    case EFAULT: return BRERROR_FAULT;
    case EEXIST: return BRERROR_EXISTS;
    case ENOTDIR: return BRERROR_INVALID_ARGUMENT;
    case EFBIG:
    case ENOSPC: return BRERROR_NO_SPACE;
    case EPIPE: return BRERROR_NO_CONNECTION;
    case EAGAIN: return BRERROR_TIMED_OUT;
    case ECONNABORTED: return BRERROR_CONNECTION_ABORTED;
    case ECONNRESET: return BRERROR_CONNECTION_RESET;
    case ENAMETOOLONG: return BRERROR_NAME_TOO_LONG;
    case ENOTEMPTY: return BRERROR_NOT_EMPTY;
    default: return BRERROR_UNSPECIFIED;
  }
}
