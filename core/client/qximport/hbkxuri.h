// hbkxuri: the kx URI, the text name of a remote device, service, file or
// stream of a file, with a path below it: "vqzkx://D:S:F:T/path".
//
// A kx URI owns five optional texts (device, service, file and stream ids,
// path), set at creation and never changed, so a built URI is shared
// read-only between threads; its count is atomic. Getters hand out the
// object's own texts (null when absent), valid while the caller holds a
// reference.
#pragma once

#include "data/hbobj.h"
#include "net/hburl.h"

constexpr hbtype_t HBTYPE_IID_IHBKXURI = 0x1000002b;

class IHBKXURI : public IHBURI {
 public:
  // toString(): "vqzkx://" and each part that exists while every part before
  // it exists: device, ":" service, ":" file, ":" stream, then the path (only
  // with a stream; after ":" when it does not begin with "/").
  // getScheme(): "vqzkx".
  virtual const char *getDeviceid() = 0;
  virtual const char *getServiceid() = 0;
  virtual const char *getFileid() = 0;
  virtual const char *getStreamid() = 0;
  virtual const char *getPath() = 0;
  // The file endpoint's URL of this item: `apiURL`'s path from its first
  // "/api" on becomes "/files/D/S/F" (with a stream: "/files/D/S/F/T"),
  // then the path. A new URL, or null without device, service and file ids.
  // `reserved` has no effect.
  virtual IHBURL *generateStreamURL(IHBURL *apiURL, const char *reserved) = 0;
};

// Parses the text form; "kx://" is read like "vqzkx://". BRERROR_INVALID_ARGUMENT
// (logged "Invalid URI" under "KXURI") for any other scheme.
brerror_t HBKXURI__newFromString(IHBKXURI **out, const char *text);
// A file of a service; null ids are left absent.
brerror_t HBKXURI__newForFile(IHBKXURI **out, const char *deviceid, const char *serviceid,
                              const char *fileid);
// Another file on `base`'s device and service.
brerror_t HBKXURI__newRelativeFile(IHBKXURI **out, IHBKXURI *base, const char *fileid);
// Every part given; null parts are absent.
brerror_t HBKXURI__newWithParts(IHBKXURI **out, const char *deviceid, const char *serviceid,
                                const char *fileid, const char *streamid, const char *path);
// The kx URI face of any URI (a new reference), or null when it has none.
IHBKXURI *HBKXURI__from(IHBObj *object);
