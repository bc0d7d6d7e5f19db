// Test helpers for reference counting: an object that records every upref,
// dnref, getifc and its destruction, so tests can show that nothing leaks,
// nothing is released twice, and whether anyone looked at the object.
#pragma once

#include <gtest/gtest.h>

#include "data/hbobj.h"

struct HBCounts {
  int uprefs = 0;
  int dnrefs = 0;
  int destroyed = 0;
  int getifcs = 0;
};

class HBCountingObj : public HBObject<HBCountingObj, IHBObj> {
 public:
  using Interfaces = HBIfcTable<HBIfc<IHBObj, HBTYPE_IID_IHBOBJ>>;

  explicit HBCountingObj(HBCounts *counts) : counts_(counts) {}
  int32_t upref() override {
    counts_->uprefs++;
    return HBObject::upref();
  }
  int32_t dnref() override {
    counts_->dnrefs++;
    EXPECT_GT(refCount(), 0) << "released more often than referenced";
    return HBObject::dnref();
  }
  brerror_t getifc(hbtype_t id, void **out) override {
    counts_->getifcs++;
    return HBObject::getifc(id, out);
  }
  int32_t refs() const { return refCount(); }

 private:
  ~HBCountingObj() override { counts_->destroyed++; }
  HBCounts *counts_;
};
