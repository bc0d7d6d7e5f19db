// qximport: the per-file upload pipeline. qximport__perform uploads one
// local file into a folder of a cloud service: it classifies the file by
// MIME type, reads its media metadata, decides where it goes (on services
// older than 3.2 it makes a folder path by media type and date), creates
// the remote record with "createFile", then sends the content streams: the
// original, a reduced picture, a preview ("pv") and a thumbnail ("tn"), by
// the task flags and the media type. When a stream fails the half-made
// remote file is removed again.
//
// Streams go from the file, or from a temporary file, straight into the
// request body; nothing is held whole in memory. The pipeline keeps no state
// between files; it runs on the caller's thread, reads the service cache and
// uses the process connection pool. The cancel flag, the bytes-sent counter
// and the progress state are plain stores shared with another thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/brerror.h"

// Task flags the pipeline reads (and 0x10000, which it sets itself).
enum : uint32_t {
  QXIMPORT_FLAG_ORIGINALS = 0x1,  // send the original (and "pv" beside it)
  QXIMPORT_FLAG_PARENTID = 0x4,   // put the file into args->parentid
  QXIMPORT_FLAG_AUDIO = 0x10,     // media filter: audio files
  QXIMPORT_FLAG_IMAGES = 0x20,    // media filter: pictures
  QXIMPORT_FLAG_VIDEOS = 0x40,    // media filter: videos
  QXIMPORT_FLAG_MEDIA_FILTER = 0x70,
  QXIMPORT_FLAG_SKIP_EXISTING = 0x80,  // an equal remote file counts as imported
  QXIMPORT_FLAG_OLDER_SERVICE = 0x10000,
};

// The progress the pipeline reports through args->progressState.
enum QXClientTaskProgressState_e : int32_t {
  QXCLIENTTASK_PROGRESS_PARSING = 0,
  QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL = 1,
  QXCLIENTTASK_PROGRESS_TRANSCODING = 2,
  QXCLIENTTASK_PROGRESS_SENDING_TRANSCODE = 3,
};

struct qximport__args_t {
  const char *valtoken;
  const char *deviceid;
  const char *serviceid;
  const char *parentid;  // optional
  void *reserved;        // always null
  const char *apiurl;    // optional override of the service's API URL
  volatile int32_t *cancel;
  uint32_t flags;
  volatile int64_t *bytesSent;      // optional
  volatile int32_t *progressState;  // optional
};

// Uploads the file at `path` (a path or a "file://" URL). 0 on success,
// BRERROR_EXISTS when the existence check found the same file remotely, or
// an error (a brerror_t, or a service error code negated). A directory is
// the caller's error and aborts.
brerror_t qximport__perform(qximport__args_t *args, const char *path);

// The path of an upload: the API path up to "/api" becomes "/files", then
// device, service, file id and tag; without a tag and without a cookie the
// token leads (older services reached by an IPv4 address).
std::string qximport__streamPath(const char *apiPath, const char *deviceid, const char *serviceid,
                                 const char *fileid, const char *tag, const char *tokenInPath);
