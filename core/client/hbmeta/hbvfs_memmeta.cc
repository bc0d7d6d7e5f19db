/*
 * Keeps a file's metadata in memory. HBVFSMetadata stores copies of its id, name, parent id and
 * mime type, plus its type, size and times, and one reference-counted HBVFSResource per
 * sub-resource slot. An optional backing store fills the fields on first read and lists children.
 * Stream ids and mime types depend on which slots are filled, and getRPCFieldText turns the same
 * fields into the service's "file" record through a fixed field table. Only the store* methods
 * change fields; the other setters go to BRABORT unless a subclass overrides them.
 */
#include "hbmeta/hbvfs_memmeta.h"

#include <cstdlib>
#include <cstring>

#include "base/brlog.h"
#include "io/hbfile.h"

// Copies the text including its terminator. Null input gives null, and so does a failed
// allocation; callers tell the two apart by checking the input.
char *hbvfs__strdup(const char *text) {
  if (!text) return nullptr;
  size_t length = strlen(text) + 1;
  char *copy = static_cast<char *>(malloc(length));
  if (copy) memcpy(copy, text, length);
  return copy;
}

namespace {

// Replaces *field with a copy of text; a failed copy keeps the old value.
brerror_t replaceText(char **field, const char *text) {
  // A null text clears the field; the old string is freed only after the new copy exists.
  char *copy = nullptr;
  if (text) {
    copy = hbvfs__strdup(text);
    if (!copy) return BRERROR_NO_MEMORY;
  }
  free(*field);
  *field = copy;
  return BRERROR_NONE;
}

bool startsWith(const char *text, const char *prefix) {
  // Compares only the prefix's length, so "VQZTN-abc" matches HBVFS_STREAMID_THUMBNAIL; a null
  // text matches nothing.
  return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

// --- HBVFSResource

HBVFSResource::HBVFSResource(const char *mimeType, const char *path)
    : mimeType_(hbvfs__strdup(mimeType)), path_(hbvfs__strdup(path)) {
  // ok_ is false only when a non-null input failed to copy; null inputs stay null and count as
  // fine.
  ok_ = (!mimeType || mimeType_) && (!path || path_);
}

HBVFSResource::~HBVFSResource() {
  free(mimeType_);
  free(path_);
}

int32_t HBVFSResource::dnref() {
  int32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

brerror_t HBVFSResource::getifc(hbtype_t id, void **out) {
  if (id != HBTYPE_IID_IHBOBJ) return BRERROR_NO_ENTRY;
  upref();
  *out = static_cast<IHBObj *>(this);
  return BRERROR_NONE;
}

// --- HBVFSMetadata

HBVFSMetadata::HBVFSMetadata(const char *id, IHBVFSMetadataBackingStore *store)
    : store_(store), id_(hbvfs__strdup(id ? id : "")) {
  // A null id becomes an empty string. The store gets a reference of its own, which the destructor
  // releases.
  if (store_) store_->upref();
}

HBVFSMetadata::~HBVFSMetadata() {
  for (auto *resource : resources_) {
    if (resource) resource->dnref();
  }
  if (store_) store_->dnref();
  free(id_);
  free(name_);
  free(parentID_);
  free(mimeType_);
}

int32_t HBVFSMetadata::dnref() {
  int32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

// IHBObj and IHBMetadataFile both give the IHBMetadataFile pointer, and IHBRPCSerializable gives
// its own base. The reference is taken only once an id has matched.
brerror_t HBVFSMetadata::getifc(hbtype_t id, void **out) {
  if (id == HBTYPE_IID_IHBOBJ || id == HBTYPE_IID_IHBMETADATAFILE) {
    *out = static_cast<IHBMetadataFile *>(this);
  } else if (id == HBTYPE_IID_IHBRPCSERIALIZABLE) {
    *out = static_cast<IHBRPCSerializable *>(this);
  } else {
    return BRERROR_NO_ENTRY;
  }
  upref();
  return BRERROR_NONE;
}

void HBVFSMetadata::load() {
  // A null name_ marks the fields as not loaded, so the store is asked again on every read until a
  // name is stored.
  if (store_ && !name_) store_->loadFields(this);
}

// commitChanges succeeds with nothing to write and getProperty has no properties; the remaining
// mutators go to BRABORT.
brerror_t HBVFSMetadata::commitChanges(uint32_t) { return BRERROR_NONE; }
brerror_t HBVFSMetadata::deleteMetadata(uint32_t) { BRABORT(); }
brerror_t HBVFSMetadata::copyMetadata(IHBMetadataFile **, IHBMetadataFile *, const char *,
                                      uint32_t) {
  BRABORT();
}
brerror_t HBVFSMetadata::moveMetadata(IHBMetadataFile *, const char *, uint32_t) { BRABORT(); }
brerror_t HBVFSMetadata::getProperty(const char *, hbtype_t *, void **) { return BRERROR_NO_ENTRY; }
brerror_t HBVFSMetadata::setProperty(const char *, hbtype_t, const void *) { BRABORT(); }
brerror_t HBVFSMetadata::addChild(IHBMetadataFile *, uint32_t) { BRABORT(); }
brerror_t HBVFSMetadata::removeChild(IHBMetadataFile *, uint32_t) { BRABORT(); }
brerror_t HBVFSMetadata::iteratePropKeys(IHBIter **) { BRABORT(); }
brerror_t HBVFSMetadata::setParentID(const char *) { BRABORT(); }
brerror_t HBVFSMetadata::setMimeType(const char *) { BRABORT(); }
brerror_t HBVFSMetadata::setFileType(int32_t) { BRABORT(); }
brerror_t HBVFSMetadata::setFileSize(int64_t) { BRABORT(); }
brerror_t HBVFSMetadata::setCreationTime(int64_t) { BRABORT(); }
brerror_t HBVFSMetadata::setModifiedTime(int64_t) { BRABORT(); }

brerror_t HBVFSMetadata::iterateChildren(IHBIter **out, uint32_t flags, const char *sortCriteria,
                                         const char *filter, int64_t offset, int64_t count) {
  // Children come only from the backing store; without one the call logs and returns
  // BRERROR_NO_ENTRY.
  if (store_) return store_->iterateChildren(this, out, flags, sortCriteria, filter, offset, count);
  __brlog("VFSMEM", 2, "Asked to iterate something we don't support: %s '%s'\n", id_,
          name_ ? name_ : "");
  return BRERROR_NO_ENTRY;
}

const char *HBVFSMetadata::getFileName() {
  // Each getter loads the fields first, so its value comes from the store when one is attached.
  load();
  return name_;
}

const char *HBVFSMetadata::getParentID() {
  load();
  return parentID_;
}

const char *HBVFSMetadata::getMimeType() {
  load();
  // A sub-resource's id asks for that resource's type; the primary one
  // stands in for a missing sub-resource.
  HBVFSResource *chosen = resources_[HBVFS_RESOURCE_PRIMARY];
  // For example, id "VQZTN-1" with only a preview returns the preview's type, while "VQZPV-1"
  // without a preview keeps the primary's.
  if (startsWith(id_, HBVFS_STREAMID_THUMBNAIL)) {
    if (resources_[HBVFS_RESOURCE_THUMBNAIL]) {
      chosen = resources_[HBVFS_RESOURCE_THUMBNAIL];
    } else if (resources_[HBVFS_RESOURCE_PREVIEW]) {
      chosen = resources_[HBVFS_RESOURCE_PREVIEW];
    }
  } else if (startsWith(id_, HBVFS_STREAMID_PREVIEW)) {
    if (resources_[HBVFS_RESOURCE_PREVIEW]) chosen = resources_[HBVFS_RESOURCE_PREVIEW];
  } else if (startsWith(id_, HBVFS_STREAMID_STREAMING)) {
    if (resources_[HBVFS_RESOURCE_STREAM]) chosen = resources_[HBVFS_RESOURCE_STREAM];
  }
  // A chosen resource without a mime type, or no primary at all, falls back to the file's own
  // stored type.
  if (chosen && chosen->getMimeType()) return chosen->getMimeType();
  return mimeType_;
}

int32_t HBVFSMetadata::getFileType() {
  load();
  return type_;
}

int64_t HBVFSMetadata::getFileSize() {
  load();
  return size_;
}

int64_t HBVFSMetadata::getCreationTime() {
  load();
  return ctime_;
}

int64_t HBVFSMetadata::getModifiedTime() {
  load();
  return mtime_;
}

brerror_t HBVFSMetadata::getStreamID(int32_t type, char *buffer, int32_t length) {
  load();
  const char *prefix = nullptr;
  switch (type) {
    // The primary id is the file id itself; a thumbnail id is given when either a thumbnail or a
    // preview exists.
    case HBMETADATAFILE_STREAM_PRIMARY: prefix = ""; break;
    case HBMETADATAFILE_STREAM_THUMBNAIL:
      if (resources_[HBVFS_RESOURCE_THUMBNAIL] || resources_[HBVFS_RESOURCE_PREVIEW])
        prefix = HBVFS_STREAMID_THUMBNAIL;
      break;
    case HBMETADATAFILE_STREAM_PREVIEW:
      if (resources_[HBVFS_RESOURCE_PREVIEW]) prefix = HBVFS_STREAMID_PREVIEW;
      break;
    case HBMETADATAFILE_STREAM_STREAMING:
      if (resources_[HBVFS_RESOURCE_STREAM]) prefix = HBVFS_STREAMID_STREAMING;
      break;
    default: break;
  }
  if (!prefix) return BRERROR_NO_ENTRY;
  if (!buffer || length <= 0) return BRERROR_INVALID_ARGUMENT;
  int written = snprintf(buffer, static_cast<size_t>(length), "%s%s", prefix, id_);
  // A cut id would name another file's stream.
  if (written < 0 || written >= length) return BRERROR_NAME_TOO_LONG;
  return written;
}

brerror_t HBVFSMetadata::storeFileName(const char *name) { return replaceText(&name_, name); }
brerror_t HBVFSMetadata::storeParentID(const char *id) { return replaceText(&parentID_, id); }
brerror_t HBVFSMetadata::storeMimeType(const char *type) { return replaceText(&mimeType_, type); }

void HBVFSMetadata::storeResource(HBVFSResourceSlot_e slot, HBVFSResource *resource) {
  // The new resource is retained before the old one is released, so storing the same resource
  // again never drops it to zero; a null resource empties the slot.
  if (resource) resource->upref();
  if (resources_[slot]) resources_[slot]->dnref();
  resources_[slot] = resource;
}

// --- serialization as the service's "file" record

namespace {

// Positions in this table are the indexes getRPCFieldText switches on, and the names at 13 to 17
// are also the getProperty keys; the null entry ends the table.
const HBRPCSerializableField_s kFileFields[] = {
    {"name", HBTYPE_STRING},       {"fileid", HBTYPE_STRING},    {"spaceid", HBTYPE_STRING},
    {"parentid", HBTYPE_STRING},   {"mimetype", HBTYPE_STRING},  {"size", HBTYPE_STRING},
    {"ctime", HBTYPE_STRING},      {"mtime", HBTYPE_STRING},     {"type", HBTYPE_STRING},
    {"thumbnail", HBTYPE_STRING},  {"preview", HBTYPE_STRING},   {"stream", HBTYPE_STRING},
    {"filename", HBTYPE_STRING},   {"xcstamp", HBTYPE_STRING},   {"tnstamp", HBTYPE_STRING},
    {"mdstamp", HBTYPE_STRING},    {"origtime", HBTYPE_STRING},  {"streamtype", HBTYPE_STRING},
    {"livestream", HBTYPE_STRING}, {"flvstream", HBTYPE_STRING}, {nullptr, 0},
};

}  // namespace

const HBRPCSerializableField_s *HBVFSMetadata::getRPCFieldTable() { return kFileFields; }

brerror_t HBVFSMetadata::getRPCFieldText(int index, char *buffer, int32_t size) {
  load();
  bool hasStream = resources_[HBVFS_RESOURCE_STREAM] != nullptr;
  switch (index) {
    case 0:
    // Both "name" and "filename" carry the stored name.
    case 12: return HBRPCSerialize__stringHelper(buffer, size, name_);
    case 1: return HBRPCSerialize__stringHelper(buffer, size, id_);
    // The space id is always "0".
    case 2: return HBRPCSerialize__stringHelper(buffer, size, "0");
    case 3: return HBRPCSerialize__stringHelper(buffer, size, parentID_);
    case 4: {
      const char *mime = getMimeType();
      // When getMimeType gives no type, one is derived from the file name.
      if (!mime && name_) mime = HBFile__mimeForFileName(name_);
      return HBRPCSerialize__stringHelper(buffer, size, mime);
    }
    case 5: return HBRPCSerialize__int64Helper(buffer, size, size_);
    case 6: return HBRPCSerialize__int64Helper(buffer, size, ctime_);
    // Modified time goes through the virtual getter, while size and creation time are read
    // directly from the fields.
    case 7: return HBRPCSerialize__int64Helper(buffer, size, getModifiedTime());
    case 8: return HBRPCSerialize__intHelper(buffer, size, type_);
    case 9:
      // The same rule as getStreamID applies: a preview alone is enough to publish a thumbnail id.
      if (!resources_[HBVFS_RESOURCE_THUMBNAIL] && !resources_[HBVFS_RESOURCE_PREVIEW]) break;
      return HBRPCSerialize__sprintfHelper(buffer, size, "%s%s", HBVFS_STREAMID_THUMBNAIL, id_);
    case 10:
      if (!resources_[HBVFS_RESOURCE_PREVIEW]) break;
      return HBRPCSerialize__sprintfHelper(buffer, size, "%s%s", HBVFS_STREAMID_PREVIEW, id_);
    case 11:
      if (!hasStream) break;
      return HBRPCSerialize__sprintfHelper(buffer, size, "%s%s", HBVFS_STREAMID_STREAMING, id_);
    case 13:
    case 14:
    case 15:
    case 16:
    case 17: {
      hbtype_t type = HBTYPE_STRING;
      void *value = nullptr;
      // These fields come from getProperty by their table name. The base getProperty has none, so
      // they end as BRERROR_NO_ENTRY unless a subclass supplies string values.
      if (getProperty(kFileFields[index].name, &type, &value) < 0 || type != HBTYPE_STRING) break;
      return HBRPCSerialize__stringHelper(buffer, size, static_cast<const char *>(value));
    }
    case 18:
      if (!hasStream) break;
      // For example, id "1" gives "VQZST-1/a.vqz.als.m3u8".
      return HBRPCSerialize__sprintfHelper(buffer, size, "%s%s/a.vqz.als.m3u8",
                                           HBVFS_STREAMID_STREAMING, id_);
    case 19:
      if (!hasStream) break;
      return HBRPCSerialize__sprintfHelper(buffer, size, "%s%s/a.vqz.als.flv",
                                           HBVFS_STREAMID_STREAMING, id_);
    default: break;
  }
  // Fields without a value, and indexes past the table, return BRERROR_NO_ENTRY.
  return BRERROR_NO_ENTRY;
}

// No field is serialized as an object.
brerror_t HBVFSMetadata::getRPCFieldObject(int, hbtype_t, void **) { return BRERROR_NO_ENTRY; }
