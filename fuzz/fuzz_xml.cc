// Feeds the XML parser the input whole and in pieces (sizes drawn from the
// first byte), as a caller of parse_buffer does, and stops when the two
// runs report different events.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/brlog.h"
#include "data/brxml.h"

namespace {

// Records each callback as one line of list; text is collected and written as a single T line at
// the next other event, so a text run that arrives split across buffers compares equal to one that
// arrives whole.
struct Events {
  std::vector<std::string> list;
  std::string text;
  void flush() {
    if (!text.empty()) list.push_back("T" + text);
    text.clear();
  }
};

Events *ev(void *u) { return static_cast<Events *>(u); }

// Attributes arrive as name and value pairs ending at a null name, and each start element becomes
// "S" plus its name followed by " name=value" for each pair.
const BRXMLCallbacks kCallbacks = {
    [](BRXMLParser *, void *u) { ev(u)->flush(), ev(u)->list.push_back("D"); },
    [](BRXMLParser *, void *u) { ev(u)->flush(), ev(u)->list.push_back("/D"); },
    [](BRXMLParser *, const char *name, const char **attributes, void *u) {
      ev(u)->flush();
      std::string line = std::string("S") + name;
      for (const char **a = attributes; *a; a += 2) line += std::string(" ") + a[0] + "=" + a[1];
      ev(u)->list.push_back(line);
    },
    [](BRXMLParser *, const char *name, void *u) {
      ev(u)->flush(), ev(u)->list.push_back(std::string("E") + name);
    },
    [](BRXMLParser *, const char *text, int32_t length, void *u) {
      ev(u)->text.append(text, static_cast<size_t>(length));
    },
    nullptr,
};

// Seed 0 feeds all of data in one piece; any other seed gives pieces of 1 to 97 bytes and advances
// after each one.
brerror_t run(const uint8_t *data, size_t size, uint32_t seed, Events *events) {
  BRXMLParser parser;
  BRXMLParser__init(&parser);
  std::string pending;
  size_t pos = 0;
  brerror_t rc = 0;
  while (pos < size && rc == 0) {
    size_t piece = seed == 0 ? size : 1 + (seed % 97);
    seed = seed * 1103515245u + 12345u;
    if (piece > size - pos) piece = size - pos;
    pending.append(reinterpret_cast<const char *>(data) + pos, piece);
    pos += piece;
    // A fresh copy each time, so that the parser sees exactly the bytes still pending.
    std::vector<char> buf(pending.begin(), pending.end());
    int32_t length = static_cast<int32_t>(buf.size());
    rc = BRXMLParser__parse_buffer(&parser, buf.data(), &length, &kCallbacks, events);
    // Keeps the bytes from offset length onward; the next piece is appended to them.
    pending.assign(pending, static_cast<size_t>(length));
  }
  // Writes out any text still gathered when the input ends.
  events->flush();
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  brlog_setverbosity(0);
  if (size < 1) return 0;
  // Setting the low bit keeps the seed nonzero, so the second run always goes in pieces.
  uint32_t seed = data[0] | 1u;
  Events whole, pieces;
  brerror_t a = run(data + 1, size - 1, 0, &whole);
  brerror_t b = run(data + 1, size - 1, seed, &pieces);
  // The two runs must end with the same code and report the same events.
  if (a != b || whole.list != pieces.list) abort();
  return 0;
}
