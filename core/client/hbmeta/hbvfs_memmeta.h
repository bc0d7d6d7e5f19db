// hbvfs_memmeta: the metadata object over plain fields (HBVFSMetadata), the
// sub-resource record (HBVFSResource) and the backing store that may fill
// a metadata object lazily.
//
// HBVFSMetadata answers the getters from its fields and refuses the
// operations it cannot perform: those are programming errors for this class
// and end the process; subclasses that support them override them. Fields
// are plain: the object carries no lock (see hbvfs.h).
#pragma once

#include <atomic>

#include <cstdint>

#include "data/hbserialize.h"
#include "hbmeta/hbvfs.h"

class HBVFSResource final : public IHBObj {
 public:
  // Copies both texts (either may be null). Check ok() after creation.
  HBVFSResource(const char *mimeType, const char *path);
  bool ok() const { return ok_; }

  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override;
  brerror_t getifc(hbtype_t id, void **out) override;

  const char *getMimeType() const { return mimeType_; }
  const char *getPath() const { return path_; }

 private:
  ~HBVFSResource() override;
  HBRefCount refs_;
  char *mimeType_ = nullptr;
  char *path_ = nullptr;
  bool ok_ = true;
};

class HBVFSMetadata;

// Fills a metadata object on first use and lists a folder's children.
class IHBVFSMetadataBackingStore : public IHBObj {
 public:
  virtual brerror_t loadFields(HBVFSMetadata *file) = 0;
  virtual brerror_t iterateChildren(HBVFSMetadata *folder, IHBIter **out, uint32_t flags,
                                    const char *sortCriteria, const char *filter, int64_t offset,
                                    int64_t count) = 0;
};

enum HBVFSResourceSlot_e : int {
  HBVFS_RESOURCE_PRIMARY = 0,
  HBVFS_RESOURCE_THUMBNAIL = 1,
  HBVFS_RESOURCE_PREVIEW = 2,
  HBVFS_RESOURCE_STREAM = 3,
};

class HBVFSMetadata : public IHBMetadataFile, public IHBRPCSerializable {
 public:
  // Copies `id`; `store` (may be null) gets one reference. Check ok().
  HBVFSMetadata(const char *id, IHBVFSMetadataBackingStore *store);
  bool ok() const { return id_ != nullptr; }

  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override;
  // IHBOBJ, IHBMETADATAFILE, IHBRPCSERIALIZABLE; else -3.
  brerror_t getifc(hbtype_t id, void **out) override;

  const char *getID() override { return id_; }
  brerror_t commitChanges(uint32_t flags) override;
  brerror_t deleteMetadata(uint32_t flags) override;
  brerror_t copyMetadata(IHBMetadataFile **out, IHBMetadataFile *destParent, const char *name,
                         uint32_t flags) override;
  brerror_t moveMetadata(IHBMetadataFile *destParent, const char *name, uint32_t flags) override;
  brerror_t getProperty(const char *key, hbtype_t *type, void **value) override;
  brerror_t setProperty(const char *key, hbtype_t type, const void *value) override;
  brerror_t addChild(IHBMetadataFile *file, uint32_t flags) override;
  brerror_t removeChild(IHBMetadataFile *file, uint32_t flags) override;
  brerror_t iterateChildren(IHBIter **out, uint32_t flags, const char *sortCriteria,
                            const char *filter, int64_t offset, int64_t count) override;
  const char *getFileName() override;
  const char *getParentID() override;
  const char *getMimeType() override;
  int32_t getFileType() override;
  int64_t getFileSize() override;
  brerror_t iteratePropKeys(IHBIter **out) override;
  int64_t getCreationTime() override;
  int64_t getModifiedTime() override;
  brerror_t setParentID(const char *id) override;
  brerror_t setMimeType(const char *type) override;
  brerror_t setFileType(int32_t type) override;
  brerror_t setFileSize(int64_t size) override;
  brerror_t setCreationTime(int64_t time) override;
  brerror_t setModifiedTime(int64_t time) override;
  brerror_t getStreamID(int32_t type, char *buffer, int32_t length) override;

  // IHBRPCSerializable: the type "file".
  const HBRPCSerializableField_s *getRPCFieldTable() override;
  brerror_t getRPCFieldText(int index, char *buffer, int32_t size) override;
  brerror_t getRPCFieldObject(int index, hbtype_t iid, void **out) override;

  // Field stores for builders and backing stores. Texts are copied; a copy
  // that cannot be made answers BRERROR_NO_MEMORY and keeps the old value.
  brerror_t storeFileName(const char *name);
  brerror_t storeParentID(const char *id);
  brerror_t storeMimeType(const char *type);
  void storeFileType(int32_t type) { type_ = type; }
  void storeFileSize(int64_t size) { size_ = size; }
  void storeCreationTime(int64_t time) { ctime_ = time; }
  void storeModifiedTime(int64_t time) { mtime_ = time; }
  // Takes one reference on `resource` (null clears the slot).
  void storeResource(HBVFSResourceSlot_e slot, HBVFSResource *resource);
  HBVFSResource *resource(HBVFSResourceSlot_e slot) const { return resources_[slot]; }

 protected:
  ~HBVFSMetadata() override;
  // Asks the backing store for the fields while the name is still absent.
  void load();

  HBRefCount refs_;
  IHBVFSMetadataBackingStore *store_;
  char *id_ = nullptr;
  char *name_ = nullptr;
  char *parentID_ = nullptr;
  char *mimeType_ = nullptr;
  int32_t type_ = HBVFS_FILETYPE_FILE;
  // Read without a lock by other threads while a write or a create in the
  // same folder updates them.
  std::atomic<int64_t> size_{-1};
  std::atomic<int64_t> ctime_{0};
  std::atomic<int64_t> mtime_{0};
  HBVFSResource *resources_[4] = {nullptr, nullptr, nullptr, nullptr};
};

// A copy of `text` from malloc (null for null); the owned texts of this
// subsystem are freed with free().
char *hbvfs__strdup(const char *text);
