/*
 * Builds and parses URIs of the "vqzkx" scheme that name a device, service, file, stream and path,
 * kept as five optional copied texts in an HBKXURI object. Every constructor ends in make, which
 * copies the non-null parts; HBKXURI__newFromString first splits the text after either prefix. An
 * object turns its parts back into text with toString, or into a stream URL derived from an API
 * URL with generateStreamURL.
 */
#include "qximport/hbkxuri.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/brlog.h"
#include "data/hbstr.h"

namespace {

constexpr const char *kTag = "KXURI";
constexpr const char *kScheme = "vqzkx";
constexpr const char *kLongPrefix = "vqzkx://";
constexpr const char *kShortPrefix = "kx://";

// Indexes parts_; the order is also the order of ids in the text, which the kDevice..kStream loops
// rely on.
enum Part { kDevice, kService, kFile, kStream, kPath, kParts };

class HBKXURI final : public HBObject<HBKXURI, IHBKXURI> {
 public:
  using Interfaces =
      HBIfcTable<HBIfc<IHBKXURI, HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBURI, HBTYPE_IID_IHBKXURI>>;

  // Copies every part; false when a copy cannot be had.
  bool init(const char *const parts[kParts]) {
    for (int i = 0; i < kParts; i++) {
      if (!parts[i]) continue;
      parts_[i] = strdup(parts[i]);
      if (!parts_[i]) return false;
    }
    return true;
  }

  IHBStr *toString() override {
    std::string text = kLongPrefix;
    for (int i = kDevice; i <= kStream && parts_[i]; i++) {
      if (i != kDevice) text += ':';
      text += parts_[i];
    }
    if (parts_[kStream] && parts_[kPath]) {
      if (parts_[kPath][0] != '/') text += ':';
      text += parts_[kPath];
    }
    auto *str = new (std::nothrow) HBStrHeap(text.c_str());
    // A string whose copy failed is released and reported as null.
    if (str && !str->getString()) {
      str->dnref();
      return nullptr;
    }
    return str;
  }
  const char *getScheme() override { return kScheme; }
  const char *getDeviceid() override { return parts_[kDevice]; }
  const char *getServiceid() override { return parts_[kService]; }
  const char *getFileid() override { return parts_[kFile]; }
  const char *getStreamid() override { return parts_[kStream]; }
  const char *getPath() override { return parts_[kPath]; }

  IHBURL *generateStreamURL(IHBURL *apiURL, const char *) override {
    // Device, service and file are required; stream and path are added only when present.
    if (!apiURL || !parts_[kDevice] || !parts_[kService] || !parts_[kFile]) return nullptr;
    IHBURL *url = nullptr;
    if (HBURL__copy(&url, apiURL) < 0) return nullptr;
    HBRef<IHBURL> held(url);
    // Replaced in the path alone: a host named "api..." must stay as it is.
    std::string path = url->getPath() ? url->getPath() : "";
    // Everything from the first "/api" on is dropped: the path "/v1/api/x" with D,S,F becomes
    // "/v1/files/D/S/F".
    size_t api = path.find("/api");
    if (api != std::string::npos) path.erase(api);
    path += "/files";
    for (int i = kDevice; i <= kStream && parts_[i]; i++) {
      path += '/';
      path += parts_[i];
    }
    if (parts_[kPath] && parts_[kPath][0]) {
      if (parts_[kPath][0] != '/') path += '/';
      path += parts_[kPath];
    }
    if (url->setPath(path.c_str()) < 0) return nullptr;
    // release hands the copy's reference to the caller; every earlier return lets held drop it.
    return held.release();
  }

 private:
  ~HBKXURI() override {
    for (char *part : parts_) free(part);
  }

  char *parts_[kParts] = {};
};

brerror_t make(IHBKXURI **out, const char *const parts[kParts]) {
  auto *uri = new (std::nothrow) HBKXURI();
  if (!uri) return BRERROR_NO_MEMORY;
  if (!uri->init(parts)) {
    // The destructor frees the parts copied before the failure; the others are still null.
    uri->dnref();
    return BRERROR_NO_MEMORY;
  }
  *out = uri;
  return BRERROR_NONE;
}

}  // namespace

brerror_t HBKXURI__newFromString(IHBKXURI **out, const char *text) {
  BRASSERT(out);
  const char *rest = nullptr;
  // Either prefix is accepted; toString always writes the long one.
  if (text && strncmp(text, kLongPrefix, strlen(kLongPrefix)) == 0) {
    rest = text + strlen(kLongPrefix);
  } else if (text && strncmp(text, kShortPrefix, strlen(kShortPrefix)) == 0) {
    rest = text + strlen(kShortPrefix);
  } else {
    __brlog(kTag, BRLOG_WARNING, "Invalid URI: '%s'\n", text ? text : "");
    return BRERROR_INVALID_ARGUMENT;
  }
  // Ids run to the next ":"; a "/" ends them and starts the path, and after
  // the stream id a ":" starts a path that does not begin with "/".
  std::string parts[kParts];
  bool present[kParts] = {};
  const char *p = rest;
  for (int i = kDevice; i <= kStream && *p; i++) {
    size_t length = strcspn(p, ":/");
    parts[i].assign(p, length);
    present[i] = true;
    p += length;
    if (*p == '/') break;
    if (*p == ':') {
      p++;
      if (i == kStream) break;
      // "D:" names an empty next id.
      if (!*p) present[i + 1] = true;
    }
  }
  // Whatever is left is the path; nothing left leaves the path absent.
  if (*p) {
    parts[kPath] = p;
    present[kPath] = true;
  }
  const char *ptrs[kParts];
  // Absent parts become null and present ones, even empty, point into parts, which live until make
  // has copied them.
  for (int i = 0; i < kParts; i++) ptrs[i] = present[i] ? parts[i].c_str() : nullptr;
  return make(out, ptrs);
}

brerror_t HBKXURI__newForFile(IHBKXURI **out, const char *deviceid, const char *serviceid,
                              const char *fileid) {
  return HBKXURI__newWithParts(out, deviceid, serviceid, fileid, nullptr, nullptr);
}

brerror_t HBKXURI__newRelativeFile(IHBKXURI **out, IHBKXURI *base, const char *fileid) {
  if (!base) return BRERROR_INVALID_ARGUMENT;
  // Only device and service come from base; its stream and path are dropped.
  return HBKXURI__newForFile(out, base->getDeviceid(), base->getServiceid(), fileid);
}

brerror_t HBKXURI__newWithParts(IHBKXURI **out, const char *deviceid, const char *serviceid,
                                const char *fileid, const char *streamid, const char *path) {
  BRASSERT(out);
  const char *parts[kParts] = {deviceid, serviceid, fileid, streamid, path};
  return make(out, parts);
}

IHBKXURI *HBKXURI__from(IHBObj *object) {
  void *ifc = nullptr;
  // Null for a null object or one that does not answer IHBKXURI.
  if (!object || object->getifc(HBTYPE_IID_IHBKXURI, &ifc) < 0) return nullptr;
  return static_cast<IHBKXURI *>(ifc);
}
