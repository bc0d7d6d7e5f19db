// qxfssvc: the top of the drive. The user's services ("listServices") and
// shared albums ("listAlbums") become service and album nodes under the
// static root and "Team Folders", refreshed by the app's work thread; in
// direct-to-service mode the root service is refreshed ("getService"). It
// also keeps the drive information document (node 3), which lists every
// service shown.
//
// The refresh functions are QXFSApp members (declared in qxfsapp.h, defined
// in qxfssvc.cc) and run on the work thread only; qxfssvc__update is the
// app's default tree updater.
//
// Settings: the skip options and the agent URL are set once, before the app
// starts; g_localDeviceID is written by the work thread only.
//
// The drive information document and its list of per-service entries are
// guarded by one lock (taken before the node layer's document lock, never
// after). Names and ids are XML-escaped, and the document holds only whole
// entries, so it stays well-formed whatever the service sends; it is bounded
// to QXFS_DRIVEINFO_SIZE - 1 bytes and QXFS_DRIVEINFO_MAX_SERVICES entries.
#pragma once

#include <cstdint>

#include "base/brthread.h"
#include "data/hbmap.h"
#include "hbdisc/hbvfs_rpc.h"

class QXFSApp;

// The version the document names (defined with the daemon's versions).
extern const char g_swVersionNum[];

// "--skip-deviceid" text (device ids found in it are skipped, substrings
// included), "--skip-local", and the device id the local agent reported.
extern char *g_skipDeviceIDs;
extern int g_skipLocal;
extern char *g_localDeviceID;
void qxfssvc__setSkip(const char *skipDeviceIDs, int skipLocal);

// The local device agent asked for "getStatus" with "--skip-local".
constexpr const char *QXFSSVC_DEFAULT_AGENT_URL = "http://vqzlvqzhbplug/svc/hbpctrl";
// Null restores the default.
void qxfssvc__setAgentURL(const char *url);

// The app's default tree refresh: services then albums under "Team Folders"
// (albums under the root in just-shares mode), or the root service.
void qxfssvc__update(QXFSApp *app, void *user);

// The maps listed at `listName` of an RPC result: a list, or a map whose
// `itemName` entry is a list or a single map (the form a SOAP reply with
// repeated elements decodes to); an empty element is an empty list.
// Anything else is no answer (-15), so that a reply of an unexpected shape
// never empties the tree; -3 when the result has no such entry.
brerror_t qxfssvc__listItems(IHBMap *result, const char *listName, const char *itemName,
                             IHBIter **out);
// Whether a service map is online: its "online" begins with "1", "T" or "t".
bool qxfssvc__isOnline(IHBMap *service);
// The file URL of an "apiurl" whose last path segment is "api" (one
// trailing "/" ignored): that segment becomes "files". False (and an empty
// result) when none can be derived or it does not fit.
bool qxfssvc__deriveFileURL(const char *apiURL, char *out, int32_t size);

// --- the drive information document
constexpr int32_t QXFS_DRIVEINFO_MAX_SERVICES = 4096;
// The first form, written at sign-in: the header and the mode line (device
// and service; device only when signed in with a token; shared; or
// multiservice). Forgets the service entries.
void qxfs__driveInfoBegin(const char *deviceID, const char *serviceID, bool token, bool justShares);
// Closes the first form.
void qxfs__driveInfoEnd();
// Adds the entry of a shown service, or renames the one with the same ids
// in place, and rewrites the document.
brerror_t qxfs__driveInfoAddService(const char *deviceID, const char *serviceID, const char *name);
// Renames the entry with these ids (a service renamed by the service);
// -3 when the service is not listed.
brerror_t qxfs__driveInfoRenameService(const char *deviceID, const char *serviceID,
                                       const char *name);
// Removes the entry with these ids and rewrites the document; -3 when none.
brerror_t qxfs__driveInfoRemoveService(const char *deviceID, const char *serviceID);
// Writes `text` XML-escaped into `out` (always terminated): the five markup
// characters become entities, control characters XML cannot carry and
// bytes that are not UTF-8 become "?". The length written; text that does
// not fit is cut before an entity or character, never inside one.
int32_t qxfs__xmlEscape(const char *text, char *out, int32_t size);

// --- album information
constexpr hbtype_t QXFS_TYPE_ALBUM_INFO = 0x30020001;

// One shared album's record from "listAlbums". The RPC file system of the
// album asks it whether writes are allowed; refreshes replace the record.
// Thread-safe: the record is swapped and read under the object's mutex.
class QXFSVFSRPCAlbumInfo final : public HBObject<QXFSVFSRPCAlbumInfo, IHBVFSRPCAlbumInfo> {
 public:
  using Interfaces = HBIfcTable<HBIfc<IHBVFSRPCAlbumInfo, HBTYPE_IID_IHBOBJ>,
                                HBIfc<QXFSVFSRPCAlbumInfo, QXFS_TYPE_ALBUM_INFO>>;
  // Writable unless the record's "perms" begins with "0".
  bool isAlbumWritable() override;
  // Takes a reference on `album`.
  void updateFromMap(IHBMap *album);

 private:
  friend brerror_t QXFSVFSRPCAlbumInfo__new(QXFSVFSRPCAlbumInfo **, IHBMap *);
  QXFSVFSRPCAlbumInfo() = default;
  ~QXFSVFSRPCAlbumInfo() override;

  brmutex_t mutex_ = nullptr;
  IHBMap *album_ = nullptr;
};

brerror_t QXFSVFSRPCAlbumInfo__new(QXFSVFSRPCAlbumInfo **out, IHBMap *album);
