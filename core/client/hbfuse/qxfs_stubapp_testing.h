// A drive core that does nothing, for tests of the FUSE operations: a test
// derives from it and overrides the few calls its case needs. Every lookup
// finds nothing, every change is refused, counts are not kept (objects live
// on the test's stack).
#pragma once

#include "hbfuse/qxfsapp.h"

namespace qxfstest {

class StubApp : public IQXFSApp {
 public:
  int32_t upref() override { return 1; }
  int32_t dnref() override { return 1; }
  brerror_t getifc(hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  IQXFSNode *getNodeByPath(const char *) override { return nullptr; }
  IQXFSNode *getRootNode() override { return nullptr; }
  IQXFSNode *getNodeByID(uint64_t) override { return nullptr; }
  IQXFSNode *lookupChild(uint64_t, const char *) override { return nullptr; }
  IQXFSNode *lookupChild(IQXFSNode *, const char *) override { return nullptr; }
  IQXFSNode *createChild(IQXFSNode *, const char *, int32_t, brerror_t *) override {
    return nullptr;
  }
  brerror_t renameNode(IQXFSNode *, const char *) override { return BRERROR_UNSUPPORTED; }
  brerror_t moveNode(IQXFSNode *, IQXFSNode *, const char *, bool) override {
    return BRERROR_UNSUPPORTED;
  }
  brerror_t deleteNode(IQXFSNode *) override { return BRERROR_UNSUPPORTED; }
  brerror_t statFS(QXFSStatFS *) override { return BRERROR_UNSUPPORTED; }
  IQXFSOpenFile *openFile(IQXFSNode *, uint32_t) override { return nullptr; }
  IQXFSOpenFile *getOpenFile(uint64_t) override { return nullptr; }
  brerror_t releaseOpenFile(uint64_t) override { return BRERROR_NONE; }
  IQXFSOpenDirectory *openDirectory(IQXFSNode *) override { return nullptr; }
  IQXFSOpenDirectory *getOpenDirectory(uint64_t) override { return nullptr; }
  brerror_t releaseOpenDirectory(uint64_t) override { return BRERROR_NONE; }
  bool isListingFresh(uint64_t) override { return false; }
  brerror_t shutdownNow() override { return BRERROR_NONE; }
  brerror_t start() override { return BRERROR_NONE; }
  brerror_t addQXFSAppEventSink(IQXFSAppEventSink *) override { return BRERROR_NONE; }
  brerror_t removeQXFSAppEventSink(IQXFSAppEventSink *) override { return BRERROR_NONE; }
  const char *getValtoken() override { return nullptr; }
  brerror_t notifyServiceNotAvailable() override { return BRERROR_NONE; }
};

}  // namespace qxfstest
