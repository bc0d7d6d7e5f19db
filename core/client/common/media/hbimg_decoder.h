// hbimg_decoder: what the JPEG and PNG decoders share, kept out of hbimg.h
// because only the decoder sources use it.
//
// HBImgDecoderBase answers getifc for IHBOBJ and IHBIMGDECODER.
// HBImgDecoder__newImageRows makes the 24-bit image a decoder fills and the
// table of its row pointers that a library's row-reading step writes through.
//
// Both own C++ objects, so they stay outside the steps that run library
// calls and may long-jump; a step only receives the raw row table.
// Ownership and thread-safety as in hbimg.h.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "data/hbobj.h"
#include "media/hbimg.h"

class HBImgDecoderBase : public HBObject<HBImgDecoderBase, IHBImgDecoder> {
 public:
  using Interfaces = HBIfcTable<HBIfc<IHBImgDecoder, HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBIMGDECODER>>;

 protected:
  ~HBImgDecoderBase() override = default;
};

// A new width x height 24-bit image in *image and its rows, top to bottom,
// in *rows; HBImg__new's error or -19 otherwise, with both left empty.
inline brerror_t HBImgDecoder__newImageRows(int32_t width, int32_t height, HBRef<HBImg> *image,
                                            std::unique_ptr<uint8_t *[]> *rows) {
  brerror_t err = HBImg__new(image->out(), width, height, 24, 0);
  if (err < 0) return err;
  rows->reset(new (std::nothrow) uint8_t *[static_cast<size_t>(height)]);
  if (!*rows) {
    image->reset();
    return BRERROR_NO_MEMORY;
  }
  for (int32_t y = 0; y < height; y++) (*rows)[y] = (*image)->getRow(y);
  return BRERROR_NONE;
}
