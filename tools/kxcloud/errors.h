// errors.h - the service error codes and the HTTP statuses, by name.
//
// Service error codes travel inside RPC faults ("errorCode") and are what the
// client's callers act on; HTTP statuses are the transport's. They are two
// separate vocabularies: a method fails with a `SvcError`, and only the HTTP
// binding (api.cc, files.cc) maps it to a status. Functions that return a
// service error return `int` so that 0 (`SVC_OK`) means success.
#pragma once

namespace kxcloud {

enum SvcError : int {
  SVC_OK = 0,
  SVC_CLIENT_ERROR = 400,
  SVC_SERVER_ERROR = 500,
  SVC_INVALID_ARGUMENT = 600,
  SVC_OUT_OF_RANGE = 601,
  SVC_NOT_IMPLEMENTED = 602,
  SVC_NOT_AUTHORIZED = 606,
  SVC_TIMEOUT = 607,
  SVC_TEMPORARY_FAILURE = 608,
  SVC_NO_SUCH_USER = 800,
  SVC_NO_SUCH_DEVICE = 801,
  SVC_NO_SUCH_SERVICE = 802,
  SVC_NO_SUCH_ALBUM = 803,
  SVC_NO_SUCH_FILE = 804,
  SVC_PERMISSION_DENIED = 805,
  SVC_NOT_AVAILABLE = 806,
  SVC_STORAGE_OFFLINE = 807,
  SVC_FILE_EXISTS = 808,
  SVC_NAMED_FILE_MISSING = 809,
  SVC_USER_EXISTS = 810,
  SVC_EMAIL_NOT_VALIDATED = 811,
  SVC_NAME_TOO_LONG = 812,
  SVC_PASSWORD_NOT_SET = 813,
  SVC_DELETE_FAILED = 814,
  SVC_SERVICE_EXPIRED = 815,
  SVC_SERVICE_NEEDS_SETUP = 816,
  SVC_NO_SPACE = 817,
  SVC_NOT_SUPPORTED = 818,
  SVC_PROVISION_FAILED = 819,
  SVC_NOT_PROVISIONED = 820,
  SVC_ACTIVE_COPY_EXISTS = 821,
  SVC_INVALID_NAME = 822,
  SVC_PRINTER_DRIVER_UNKNOWN = 823,
  SVC_PRINT_NOT_AUTHORIZED = 824,
  SVC_LIMIT_REACHED = 825,
  SVC_INVALID_TOKEN = 826,
  SVC_UPLOAD_PENDING = 890,
};

// The HTTP statuses the service answers.
namespace http {
constexpr int kContinue = 100;
constexpr int kOk = 200;
constexpr int kPartialContent = 206;
constexpr int kFound = 302;
constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kRequestTimeout = 408;
constexpr int kLengthRequired = 411;
constexpr int kPayloadTooLarge = 413;
constexpr int kRangeNotSatisfiable = 416;
constexpr int kExpectationFailed = 417;
constexpr int kTooManyRequests = 429;
constexpr int kHeaderFieldsTooLarge = 431;
constexpr int kInternalServerError = 500;
constexpr int kNotImplemented = 501;
constexpr int kServiceUnavailable = 503;
constexpr int kInsufficientStorage = 507;
}  // namespace http

}  // namespace kxcloud
