/*
 * Tests the JPEG path of the image library from end to end. It covers how the scale denominator
 * follows from the requested size, the flags and the pixel cap, and how whole, truncated and
 * malformed files decode. It also checks that an ICC profile survives decoding and re-encoding,
 * and how the encoder writes through its buffer. Most cases go through decodeScaled;
 * decodeWithHeader drives the decoder interface directly so a test can read the header the decoder
 * filled. Inputs come from photoJpeg, and withFrameSize rewrites one in memory so it claims a
 * different frame size over the same data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hbimg_testfixtures.h"
#include "media/hbimg.h"
#include "testing/hbstream_testing.h"

using namespace hbimgtest;

namespace {

// Joins width × 3 bytes from each row and leaves out any padding up to the pitch, so the result
// compares with a tightly packed RGB buffer; it assumes a 24-bit image.
std::vector<uint8_t> packedRGB(HBImg *img) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < img->getHeight(); y++) {
    out.insert(out.end(), img->getRow(y), img->getRow(y) + img->getWidth() * 3);
  }
  return out;
}

// Decodes through the decoder interface, returning the header it filled.
brerror_t decodeWithHeader(const std::string &file, int32_t w, int32_t h, uint32_t flags,
                           HBImgHeader *header, HBRef<HBImg> *out) {
  HBRef<IHBStream> stream = fileStream(file);
  // Up to 512 leading bytes are read once and given both to HBImageDecoder__new, which picks the
  // format from them, and to decodeHeader, because the stream has already moved past them.
  uint8_t first[512];
  brerror_t n = stream->read(first, sizeof first);
  HBRef<IHBImgDecoder> decoder;
  brerror_t err = HBImageDecoder__new(decoder.out(), first, n);
  if (err < 0) return err;
  // Flags go in before decodeHeader, but the requested size is filled only after it, so the scale
  // denominator the tests check depends on a size that decodeImage is the first to see.
  header->flags = flags;
  if ((err = decoder->decodeHeader(header, first, n, stream.get())) < 0) return err;
  header->requestedWidth = w;
  header->requestedHeight = h;
  return decoder->decodeImage(out->out(), header, stream.get());
}

// Patches the size in the first SOF0 marker.
std::string withFrameSize(std::string file, uint16_t w, uint16_t h) {
  size_t sof = file.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  // In a SOF0 segment the two marker bytes are followed by two length bytes and one precision
  // byte, then the height and the width as big-endian 16-bit values at offsets 5 to 8. The file is
  // taken by value, so the caller's copy is left intact.
  file[sof + 5] = static_cast<char>(h >> 8);
  file[sof + 6] = static_cast<char>(h & 0xFF);
  file[sof + 7] = static_cast<char>(w >> 8);
  file[sof + 8] = static_cast<char>(w & 0xFF);
  return file;
}

}  // namespace

TEST(HBImgJpegTest, PreviewOf4000x3000DecodesAtQuarterScaleAndIsNotScaledAgain) {
  const std::string file = photoJpeg(4000, 3000);
  HBRef<HBImg> preview;
  // The request is a 1024 box: 4000/2 = 2000 is still larger, while 4000/4 = 1000 fits, so the
  // decoder reduces by 4 to 1000x750.
  ASSERT_EQ(decodeScaled(file, 1024, 1024, HBIMG_FLAGS_PREVIEW, &preview), BRERROR_NONE);
  ASSERT_EQ(preview->getWidth(), 1000);
  ASSERT_EQ(preview->getHeight(), 750);
  EXPECT_EQ(preview->getDepth(), 24);
  // Byte for byte what libjpeg gives at 1/4: no second scaling pass.
  int w = 0, h = 0;
  EXPECT_EQ(packedRGB(preview.get()), referenceJpegDecode(file, 4, &w, &h));
}

TEST(HBImgJpegTest, ScaleDenominatorFollowsBothRules) {
  struct Case {
    int32_t sw, sh, w, h;
    uint32_t flags;
    int32_t denom, dw, dh;
  } cases[] = {
      {6000, 4000, 1024, 1024, HBIMG_FLAGS_PREVIEW, 8, 750, 500},  // fit: reduce while larger
      {4000, 3000, 1024, 1024, HBIMG_FLAGS_PREVIEW, 4, 1000, 750},
      {1100, 800, 1024, 1024, HBIMG_FLAG_FITDECODE, 2, 550, 400},
      {4000, 3000, 1024, 1024, 0, 2, 2000, 1500},  // stay at least as large
      {4000, 3000, 160, 160, 0, 8, 500, 375},      // never beyond 1/8
      {2000, 1500, 1000, 750, 0, 2, 1000, 750},
      {1000, 750, 1000, 750, HBIMG_FLAG_FITDECODE, 1, 1000, 750},  // the request is the size
      {1000, 750, 0, 0, HBIMG_FLAG_FITDECODE, 1, 1000, 750},       // no request
      {1000, 750, 300, 0, HBIMG_FLAG_FITDECODE, 4, 250, 188},      // width only
  };
  // The table mixes both rules. With HBIMG_FLAGS_PREVIEW or HBIMG_FLAG_FITDECODE, the denominator
  // is the smallest of 1, 2, 4 and 8 that makes the result fit (6000/4 = 1500 > 1024, so 8 gives
  // 750x500). Without them it is the largest that keeps the result at least as large as the
  // request (4000/2 = 2000 ≥ 1024 but 4000/4 = 1000 is not, so 2).
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h << " flags " << c.flags);
    HBImgHeader header;
    HBRef<HBImg> img;
    ASSERT_EQ(
        decodeWithHeader(photoJpeg(c.sw, c.sh, withQuality(50)), c.w, c.h, c.flags, &header, &img),
        BRERROR_NONE);
    // header.width keeps the source width, whatever denominator is chosen.
    EXPECT_EQ(header.width, c.sw);
    EXPECT_EQ(header.scaleDenom, c.denom);
    EXPECT_EQ(img->getWidth(), c.dw);
    // For the width-only case, 1000/4 = 250 ≤ 300, and the height 750/4 = 187.5 comes out as 188,
    // so a reduced dimension rounds up.
    EXPECT_EQ(img->getHeight(), c.dh);
  }
}

TEST(HBImgJpegTest, ExactScalingAfterDecodeUnlessKept) {
  struct Case {
    uint32_t flags;
    int32_t w, h;
  } cases[] = {
      // Reduced to fit while decoding: nothing more to do.
      {HBIMG_FLAG_FITDECODE | HBIMG_FLAG_KEEPICC, 550, 400},
      // 1100x800 at full size, then fitted exactly.
      {HBIMG_FLAG_KEEPICC, 1024, 745},
      // Kept as the decoder made it.
      {HBIMG_FLAG_KEEPICC | HBIMG_FLAG_KEEPSIZE, 1100, 800},
  };
  const std::string file = photoJpeg(1100, 800);
  for (const Case &c : cases) {
    HBRef<HBImg> img;
    // Without a fitting flag, 1100/2 = 550 would fall below 1024, so the decoder keeps 1100x800.
    // The exact fit then gives 1024 by 800 × 1024 / 1100 = 744.7, that is 745. KEEPSIZE stops that
    // second step.
    ASSERT_EQ(decodeScaled(file, 1024, 1024, c.flags, &img), BRERROR_NONE);
    EXPECT_EQ(img->getWidth(), c.w) << "flags " << c.flags;
    EXPECT_EQ(img->getHeight(), c.h) << "flags " << c.flags;
  }
}

TEST(HBImgJpegTest, GreyJpegAndSmallReadsDecodeToRGB) {
  const std::string grey = photoJpeg(64, 48, greyJpeg());
  HBRef<HBImg> img;
  // With piece=7 the source hands its bytes over in small pieces, so the decoder sees many short
  // reads.
  ASSERT_EQ(decodeScaled(grey, 0, 0, 0, &img, /*piece=*/7), BRERROR_NONE);
  ASSERT_EQ(img->getWidth(), 64);
  ASSERT_EQ(img->getDepth(), 24);
  // A grey JPEG has one component; equal R, G and B in every pixel shows it was expanded to 24-bit
  // RGB.
  for (int32_t y = 0; y < 48; y++) {
    for (int32_t x = 0; x < 64; x++) {
      const uint8_t *p = img->getRow(y) + x * 3;
      ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
    }
  }
}

TEST(HBImgJpegTest, DamagedFilesFailWithoutAPicture) {
  const std::string good = photoJpeg(640, 480);
  std::string badHuffman = good;
  size_t dht = badHuffman.find("\xFF\xC4");
  ASSERT_NE(dht, std::string::npos);
  // After the FF C4 marker come two length bytes and one class/id byte, so offsets 5 to 20 are the
  // sixteen code-count bytes; setting all of them to 255 claims 16 × 255 = 4080 codes.
  for (int i = 0; i < 16; i++) badHuffman[dht + 5 + i] = '\xFF';  // counts past 256 codes
  std::string markerInScan = good;
  markerInScan.replace(good.size() / 2, 2, "\xFF\xD9");  // EOI in the middle of the data

  struct Case {
    const char *what;
    std::string file;
    brerror_t want;
  } cases[] = {
      {"cut in the header", good.substr(0, 100), BRERROR_EOF},
      {"cut in the data", good.substr(0, good.size() / 2), BRERROR_EOF},
      {"broken Huffman table", badHuffman, BRERROR_UNSPECIFIED},
      {"marker inside the data", markerInScan, BRERROR_UNSPECIFIED},
      {"SOI only", std::string("\xFF\xD8", 2), BRERROR_EOF},
      {"no frame", std::string("\xFF\xD8\xFF\xD9", 4), BRERROR_UNSPECIFIED},
  };
  for (const Case &c : cases) {
    HBRef<HBImg> img;
    // A file cut anywhere, in the header or in the scan, gives BRERROR_EOF, while malformed
    // structure gives BRERROR_UNSPECIFIED. In every case the output reference must stay empty.
    EXPECT_EQ(decodeScaled(c.file, 1024, 1024, HBIMG_FLAGS_PREVIEW, &img), c.want) << c.what;
    EXPECT_FALSE(img) << c.what;
  }
  // Only the end marker missing: every scanline is there, the picture is whole.
  HBRef<HBImg> img;
  // A request of 0x0 with no flags decodes at full size.
  EXPECT_EQ(decodeScaled(good.substr(0, good.size() - 2), 0, 0, 0, &img), BRERROR_NONE);
}

TEST(HBImgJpegTest, PixelCapHoldsBeforeAnyBuffer) {
  // Headers of a tiny file patched to claim huge sizes: whatever happens, the
  // answer is an error and never a buffer beyond the cap.
  const std::string small = photoJpeg(64, 64);
  struct Case {
    uint16_t sw, sh;
    int32_t w, h;
    brerror_t want;
    int32_t denom;
  } cases[] = {
      {65000, 65000, 0, 0, BRERROR_NO_SPACE, 1},             // no request: decoded whole
      {9000, 9000, 9000, 9000, BRERROR_NO_SPACE, 1},         // the request is the size
      {65000, 65000, 1024, 1024, BRERROR_UNSPECIFIED, 8},    // 8125x8125: data runs out
      {20000, 16000, 20000, 15999, BRERROR_UNSPECIFIED, 4},  // cap reduces to 5000x4000
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh);
    HBImgHeader header;
    HBRef<HBImg> img;
    // 65000² at denominator 1 is about 4.2 billion pixels and 9000² = 81,000,000; both are above
    // the 0x4000000 = 67,108,864 cap, so they stop with BRERROR_NO_SPACE. At 1/8, 65000 becomes
    // 8125, and 8125² = 66,015,625 fits, so decoding goes on until the tiny file runs out of data.
    // For 20000x16000 the request alone would keep denominator 1, but 1 and 2 give 320,000,000 and
    // 80,000,000 pixels, so the cap pushes it to 4.
    EXPECT_EQ(decodeWithHeader(withFrameSize(small, c.sw, c.sh), c.w, c.h, 0, &header, &img),
              c.want);
    // The header reports the patched frame size even though decoding fails.
    EXPECT_EQ(header.width, c.sw);
    EXPECT_EQ(header.scaleDenom, c.denom);
    EXPECT_FALSE(img);
  }
}

TEST(HBImgJpegTest, ICCProfileSurvivesDecodeAndEncode) {
  // Larger than one APP2 marker holds, so it spans several.
  std::string profile(70000, '\0');
  // The pattern depends on the index, so a segment that is dropped or out of order shows up in the
  // comparison.
  for (size_t i = 0; i < profile.size(); i++) profile[i] = static_cast<char>(i * 7 + i / 251);
  const std::string file = photoJpeg(320, 240, withICC(profile));

  HBRef<HBImg> plain;
  ASSERT_EQ(decodeScaled(file, 0, 0, 0, &plain), BRERROR_NONE);
  uint32_t length = 0;
  EXPECT_EQ(plain->getICCProfile(&length), nullptr);  // not asked for

  HBRef<HBImg> img;
  // With HBIMG_FLAGS_PREVIEW the profile is kept.
  ASSERT_EQ(decodeScaled(file, 1024, 1024, HBIMG_FLAGS_PREVIEW, &img), BRERROR_NONE);
  const uint8_t *icc = img->getICCProfile(&length);
  ASSERT_EQ(length, profile.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(icc), length), profile);

  HBRef<ScriptedStream> out(ScriptedStream::create());
  ASSERT_EQ(HBImg__encodeToStreamJPEG(img.get(), out.get(), 80), BRERROR_NONE);
  // Written right after the start: SOI, the JFIF APP0, then APP2.
  const std::string &jpeg = out->written;
  ASSERT_GT(jpeg.size(), 24u);
  EXPECT_EQ(jpeg.substr(0, 4), "\xFF\xD8\xFF\xE0");
  // The APP0 length in bytes 4 and 5 is big-endian and counts itself but not the marker, so the
  // next marker starts at 4 plus that length.
  size_t app0 = 4 + ((static_cast<uint8_t>(jpeg[4]) << 8) | static_cast<uint8_t>(jpeg[5]));
  EXPECT_EQ(jpeg.substr(app0, 2), "\xFF\xE2");
  // The APP2 marker and its two length bytes are followed by the 12-byte identifier, including its
  // terminating zero.
  EXPECT_EQ(jpeg.substr(app0 + 4, 12), std::string("ICC_PROFILE\0", 12));

  HBRef<HBImg> again;
  // Reading the output back with KEEPICC checks that the encoder split the 70000 bytes across
  // segments in order and that the decoder joined them again.
  ASSERT_EQ(decodeScaled(jpeg, 0, 0, HBIMG_FLAG_KEEPICC, &again), BRERROR_NONE);
  icc = again->getICCProfile(&length);
  ASSERT_EQ(length, profile.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(icc), length), profile);
}

TEST(HBImgJpegTest, EncoderWritesThrough8KBufferAndReportsFailure) {
  const int32_t w = 400, h = 300;
  for (int32_t depth : {24, 32}) {
    SCOPED_TRACE(depth);
    HBRef<HBImg> img;
    ASSERT_EQ(HBImg__new(img.out(), w, h, depth, 0), BRERROR_NONE);
    const int c = depth / 8;
    std::vector<uint8_t> px = photoPixels(w, h, c);
    // Copies the packed fixture pixels one row at a time, because the image pitch may exceed w ×
    // c.
    for (int32_t y = 0; y < h; y++) memcpy(img->getRow(y), &px[y * w * c], w * c);

    HBRef<ScriptedStream> out(ScriptedStream::create());
    ASSERT_EQ(HBImg__encodeToStreamJPEG(img.get(), out.get(), 80), BRERROR_NONE);
    const std::vector<int32_t> &writes = out->writeSizes;
    ASSERT_GE(writes.size(), 2u);
    // Every write except the last is a full 8192 bytes, so only the final flush is partial.
    for (size_t i = 0; i + 1 < writes.size(); i++) EXPECT_EQ(writes[i], 8192);
    EXPECT_LE(writes.back(), 8192);
    // A stream that takes less per write still gets every byte.
    HBRef<ScriptedStream> shortWrites(ScriptedStream::create());
    // writeLimit caps what the stream takes per write. Output equal to the unlimited stream's
    // shows the encoder wrote the rest in further calls, with nothing lost or repeated.
    shortWrites->writeLimit = 5000;
    ASSERT_EQ(HBImg__encodeToStreamJPEG(img.get(), shortWrites.get(), 80), BRERROR_NONE);
    EXPECT_EQ(shortWrites->written, out->written);

    HBRef<HBImg> back;
    ASSERT_EQ(decodeScaled(out->written, 0, 0, 0, &back), BRERROR_NONE);
    ASSERT_EQ(back->getWidth(), w);
    ASSERT_EQ(back->getHeight(), h);
    double se = 0;
    for (int32_t y = 0; y < h; y++) {
      for (int32_t x = 0; x < w; x++) {
        for (int ch = 0; ch < 3; ch++) {
          // The decoded image has 3 bytes per pixel while the source has c, so for 32-bit input
          // only the first three channels of each pixel are compared.
          double d = double(back->getRow(y)[x * 3 + ch]) - px[(y * w + x) * c + ch];
          se += d * d;
        }
      }
    }
    // This is PSNR over all w × h × 3 samples: 255² divided by the mean squared error, in
    // decibels.
    EXPECT_GT(10 * std::log10(255.0 * 255 * w * h * 3 / se), 30.0);
  }

  HBRef<HBImg> img;
  ASSERT_EQ(HBImg__new(img.out(), 64, 64, 24, 0), BRERROR_NONE);
  // Fills all pitch × 64 bytes, padding included, with one grey level.
  memset(img->getBits(), 100, static_cast<size_t>(img->getPitch()) * 64);
  HBRef<ScriptedStream> broken(ScriptedStream::create());
  broken->writeResults({BRERROR_IO});
  // The stream's first write fails with BRERROR_IO; the encoder reports BRERROR_UNSPECIFIED rather
  // than passing the stream's code through.
  EXPECT_EQ(HBImg__encodeToStreamJPEG(img.get(), broken.get(), 80), BRERROR_UNSPECIFIED);
}
