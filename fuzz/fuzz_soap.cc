// Feeds the SOAP reply decoder the input through a 4,096-byte window in
// pieces whose sizes come from the first bytes, as the RPC transport does,
// with and without a type list, then checks that the result map can be
// walked and that the decoder agrees with itself on a whole-input run.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/brlog.h"
#include "data/hblistiter.h"
#include "data/hbmap.h"
#include "data/hbstr.h"
#include "rpc/hbcommandparser.h"

namespace {

// Type list handed to the parser only when the input's first byte is odd; it marks the keys
// "files" and "services" as lists and ends at the entry with a null name.
const HBSoapType_s kTypes[] = {
    {"files", HBSOAP_TYPE_LIST}, {"services", HBSOAP_TYPE_LIST}, {nullptr, 0}};

// Declared ahead because walkMap and walk call each other for nested values.
size_t walk(IHBObj *object, int depth);

// Counts each key whose value can be fetched, and adds what walk finds inside each non-plain value
// before releasing it; a key whose lookup fails is skipped and not counted.
size_t walkMap(IHBMap *map, int depth) {
  IHBIter *keys = nullptr;
  if (map->iterateKeys(&keys) < 0) return 0;
  size_t count = 0;
  hbtype_t keyType = HBTYPE_STRING;
  void *key;
  while (keys->getNext(&keyType, &key) >= 0) {
    hbtype_t type = HBTYPE_ANY;
    void *value = nullptr;
    if (map->getAtKey(static_cast<const char *>(key), &type, &value) < 0) continue;
    count++;
    if (!hbtype__isPlain(type) && value) {
      count += walk(static_cast<IHBObj *>(value), depth + 1);
      static_cast<IHBObj *>(value)->dnref();
    }
  }
  keys->dnref();
  return count;
}

// Counts the entries below object: a map or an iterator is walked, a string must give a non-null
// text, and nesting deeper than 64 levels aborts.
size_t walk(IHBObj *object, int depth) {
  if (depth > 64) abort();
  void *ifc = nullptr;
  size_t count = 0;
  if (object->getifc(HBTYPE_IID_IHBMAP, &ifc) == 0) {
    count = walkMap(static_cast<IHBMap *>(ifc), depth);
  } else if (object->getifc(HBTYPE_IID_IHBITER, &ifc) == 0) {
    auto *list = static_cast<IHBIter *>(ifc);
    hbtype_t type = HBTYPE_ANY;
    void *item = nullptr;
    while (list->getNext(&type, &item) >= 0) {
      count++;
      if (!hbtype__isPlain(type) && item) {
        count += walk(static_cast<IHBObj *>(item), depth + 1);
        static_cast<IHBObj *>(item)->dnref();
      }
      // Reset so that the next getNext again asks for a value of any type.
      type = HBTYPE_ANY;
    }
    void *again = nullptr;
    // A list iterator that has been drained is rewound, and the extra reference that getifc
    // returned is released.
    if (list->getifc(HBTYPE_CID_HBLISTITERATOR, &again) == 0) {
      static_cast<HBListIterator *>(again)->reset();
      static_cast<HBListIterator *>(again)->dnref();
    }
  } else if (object->getifc(HBTYPE_IID_IHBSTR, &ifc) == 0) {
    if (!static_cast<IHBStr *>(ifc)->getString()) abort();
  }
  // Releases the interface that the matching getifc call returned.
  if (ifc) static_cast<IHBObj *>(ifc)->dnref();
  return count;
}

size_t run(const uint8_t *data, size_t size, uint32_t seed, bool types, brerror_t *finish) {
  HBMap *map = new HBMap(nullptr, 4096, 4096, nullptr);
  HBCommandParserCore parser;
  parser.initParser("getFile", map, types ? kTypes : nullptr);
  char window[4096];
  int32_t fill = 0;
  size_t pos = 0;
  while (pos < size) {
    // Seed 0 sends the whole rest in one piece; any other seed gives a piece of 1 to 251 bytes,
    // e.g. seed 259 gives 1 + 259 % 251 = 9.
    size_t piece = seed == 0 ? size : 1 + (seed % 251);
    seed = seed * 1103515245u + 12345u;
    piece = std::min(piece, size - pos);
    piece = std::min(piece, sizeof window - static_cast<size_t>(fill));
    // Zero only when the window is full and the parser kept every byte of it, so no further input
    // can be added.
    if (piece == 0) break;
    memcpy(window + fill, data + pos, piece);
    pos += piece;
    fill += static_cast<int32_t>(piece);
    // fill goes in as the bytes held in the window and comes back as the bytes the parser left
    // there, which the next piece is appended after, so it must stay within 0 to 4096.
    if (parser.parseBuffer(window, &fill) < 0) break;
    if (fill < 0 || fill > static_cast<int32_t>(sizeof window)) abort();
  }
  *finish = parser.finishParser();
  parser.cleanupParser();
  // The map is walked only after cleanupParser, so the count covers what the parser left in the
  // map.
  size_t count = walk(static_cast<IHBMap *>(map), 0);
  map->dnref();
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brlog_setverbosity(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes form the seed, and the low bit of the first byte chooses the type list;
  // e.g. 0x03 0x01 gives seed 259 with types.
  uint32_t seed = data[0] | (data[1] << 8);
  bool types = data[0] & 1;
  data += 2;
  size -= 2;
  brerror_t pieces, whole;
  size_t a = run(data, size, seed, types, &pieces);
  size_t b = run(data, size, 0, types, &whole);
  // Split or not, an input that fits the window decodes the same.
  if (size <= 4096 && pieces == 0 && whole == 0 && a != b) abort();
  return 0;
}
