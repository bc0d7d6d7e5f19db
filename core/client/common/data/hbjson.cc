/*
 * Parses a JSON-like text incrementally into maps and lists, and offers helpers that quote a
 * string for output and decode JSON escapes in place. HBJSONParser keeps a stack of Levels, one
 * per open container or pending scalar, each with its State; parseBuffer drives the state machine
 * a character at a time and reports each key, scalar and finished container to an HBJSONSink.
 * HBJSONMapSink builds an HBMap tree with HBListIterator lists. A scalar cut off by the buffer's
 * end is moved to the buffer's front with BRERROR_TRY_AGAIN, so callers append more after it and
 * call again. initParser or initWithSink must come before parseBuffer.
 */
#include "data/hbjson.h"

#include <cstring>
#include <memory>
#include <new>

#include "base/brlog.h"
#include "base/brstring.h"
#include "base/brunicode.h"
#include "data/hblistiter.h"
#include "data/hbmap.h"
#include "data/hbstr.h"
#include "data/hbstralloc.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Unquoted keys and values are runs of digits, ASCII letters and '_'; they reach the sink as
// strings, like quoted ones.
bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isQuote(char c) { return c == '"' || c == '\''; }

// Indexed by State value through getStateName, so the order must match the enum's.
const char *const kStateNames[] = {
    "TOP",        "MAPSTART", "MAPKEY",   "MAPKEYSEP", "MAPVAL",  "MAPSEP",
    "ARRAYSTART", "ARRAYVAL", "ARRAYSEP", "TOKEN",     "QSTRING", "FINISHED",
};

}  // namespace

const char *HBJSONParser::getStateName(int state) {
  if (state < 0 || state > FINISHED) return "UNKNOWN";
  return kStateNames[state];
}

// Drops, innermost first and through the sink, each container whose level is still on the stack.
void HBJSONParser::releaseLevels() {
  // Level 0 holds the root, which the sink's owner keeps.
  for (int i = depth_ - 1; i >= 1; i--) {
    Level &level = levels_[i];
    if (level.container) sink_->dropContainer(level.container, level.isList);
  }
  depth_ = 0;
}

// A null parent marks the top-level object, which fills the root map itself; nested maps are
// created as children of the root, whatever their parent.
brerror_t HBJSONMapSink::openMap(void *parent, void **out) {
  if (!parent) {
    *out = root;
    return BRERROR_NONE;
  }
  HBMap *child = root->createChild(nullptr);
  if (!child) return BRERROR_NO_MEMORY;
  *out = child;
  return BRERROR_NONE;
}

// Each list gets a new iterator that owns its list; the parent is not needed.
brerror_t HBJSONMapSink::openList(void *, void **out) {
  *out =
      new (std::nothrow) HBListIterator(nullptr, HBTYPE_IID_IHBOBJ, HBLISTITER_OWNS_LIST, nullptr);
  return *out ? BRERROR_NONE : BRERROR_NO_MEMORY;
}

// The parser keeps the returned key in its Level until the value after the colon completes,
// possibly after later calls have moved the buffer's bytes, so the key goes through the map's
// allocator rather than staying a pointer into `text`.
brerror_t HBJSONMapSink::keepKey(void *map, const char *text, int32_t length, const char **out) {
  *out = static_cast<HBMap *>(map)->getAllocator()->adoptString(text, length);
  return *out ? BRERROR_NONE : BRERROR_NO_MEMORY;
}

// A null key means the container is a list.
brerror_t HBJSONMapSink::setString(void *container, const char *key, const char *text,
                                   int32_t length) {
  // The parser ends `text` with a NUL before this call, which is why map entries get no length.
  if (key) return static_cast<HBMap *>(container)->setAtKey(key, HBTYPE_STRING, text, 0);
  // List strings use the root's allocator and the explicit length; the local reference ends with
  // `str`.
  HBRef<HBStrSA> str(new (std::nothrow) HBStrSA(root->getAllocator(), text, length));
  if (!str || !str->getString()) return BRERROR_NO_MEMORY;
  return static_cast<HBListIterator *>(container)->appendChild(static_cast<IHBStr *>(str.get()));
}

brerror_t HBJSONMapSink::setContainer(void *container, const char *key, void *child,
                                      bool childIsList) {
  // Stored as their interface pointers, which is what readers get back.
  IHBObj *object;
  hbtype_t type;
  if (childIsList) {
    object = static_cast<IHBIter *>(static_cast<HBListIterator *>(child));
    type = HBTYPE_IID_IHBITER;
  } else {
    object = static_cast<IHBMap *>(static_cast<HBMap *>(child));
    type = HBTYPE_IID_IHBMAP;
  }
  HBRef<IHBObj> held(object);
  if (key) return static_cast<HBMap *>(container)->setAtKey(key, type, object, 0);
  return static_cast<HBListIterator *>(container)->appendChild(object);
}

void HBJSONMapSink::closeList(void *list) { static_cast<HBListIterator *>(list)->reset(); }

// The void pointer is cast back to the type that made it, as `isList` records, before the
// reference is released.
void HBJSONMapSink::dropContainer(void *container, bool isList) {
  if (isList) {
    static_cast<HBListIterator *>(container)->dnref();
  } else {
    static_cast<HBMap *>(container)->dnref();
  }
}

// A given map is shared: it gains a reference that cleanupParser releases; without one, a new root
// map is made.
brerror_t HBJSONParser::initParser(HBMap *map) {
  cleanupParser();
  if (map) {
    map->upref();
  } else {
    map = new (std::nothrow) HBMap(nullptr, 1024, 1024, nullptr);
    if (!map) return BRERROR_NO_MEMORY;
    if (!map->getAllocator()) {
      map->dnref();
      return BRERROR_NO_MEMORY;
    }
  }
  // Switching the order of a map that already holds entries is not allowed.
  if (map->getMapSize() == 0) map->setFlags(map->getFlags() | HBMAP_FLAG_INSERTION_ORDER);
  mapSink_.root = map;
  initWithSink(&mapSink_);
  return BRERROR_NONE;
}

// Open containers are released before `sink_` is cleared, since releaseLevels goes through it.
void HBJSONParser::cleanupParser() {
  if (sink_) releaseLevels();
  sink_ = nullptr;
  if (mapSink_.root) {
    mapSink_.root->dnref();
    mapSink_.root = nullptr;
  }
  depth_ = 0;
  quote_ = 0;
  error_ = 0;
}

// Level 0 starts in TOP with no container; the root container is opened when its '{' is read.
void HBJSONParser::initWithSink(HBJSONSink *sink) {
  if (sink_) releaseLevels();
  sink_ = sink;
  depth_ = 1;
  levels_[0] = Level{TOP, TOP, false, nullptr, nullptr};
  quote_ = 0;
  error_ = 0;
}

// The error stays in `error_`, so each later parseBuffer call returns it at once until the parser
// is initialized again.
brerror_t HBJSONParser::fail(brerror_t error, const char *format, char c, int32_t offset) {
  const Level &level = levels_[depth_ - 1];
  brlog("HBJSON", BRLOG_WARNING, format, depth_, getStateName(level.state), c, offset);
  error_ = error;
  return error;
}

// `parentNext` is the state the parent takes once this child completes; the parent's state before
// the push becomes the child's resumeState, so a cut-off scalar can rewind it. Containers are
// opened in the sink here; on failure nothing is pushed and the parent's state is unchanged.
brerror_t HBJSONParser::push(State state, State parentNext, char c, int32_t offset) {
  if (depth_ >= kMaxDepth) {
    return fail(BRERROR_NO_MEMORY, "DEPTH EXCEEDED IN STATE %d - '%s': '%c' @ %d\n", c, offset);
  }
  Level &parent = levels_[depth_ - 1];
  Level level{state, parent.state, state == ARRAYSTART, nullptr, nullptr};
  if (state == MAPSTART || state == ARRAYSTART) {
    brerror_t rc = state == MAPSTART ? sink_->openMap(parent.container, &level.container)
                                     : sink_->openList(parent.container, &level.container);
    if (rc < 0) {
      error_ = rc;
      return rc;
    }
  }
  parent.state = parentNext;
  levels_[depth_++] = level;
  return BRERROR_NONE;
}

// Pops the scalar's level. A parent in MAPKEYSEP was waiting for a key, since push gives that
// state only for key scalars; any other parent gets a value, stored under its key or, for a list,
// appended.
brerror_t HBJSONParser::completeScalar(char *text, int32_t length) {
  depth_--;
  Level &parent = levels_[depth_ - 1];
  brerror_t rc;
  if (parent.state == MAPKEYSEP) {
    rc = sink_->keepKey(parent.container, text, length, &parent.key);
  } else {
    rc = sink_->setString(parent.container, parent.isList ? nullptr : parent.key, text, length);
  }
  if (rc < 0) error_ = rc;
  return rc;
}

// At depth 1 the bracket closes the root, which stays in level 0 and only turns FINISHED.
// Otherwise the child's level is popped before the sink is called, so releaseLevels will not drop
// it even if storing fails.
brerror_t HBJSONParser::closeContainer() {
  if (depth_ == 1) {
    levels_[0].state = FINISHED;
    return BRERROR_NONE;
  }
  Level child = levels_[--depth_];
  Level &parent = levels_[depth_ - 1];
  if (child.isList) sink_->closeList(child.container);
  brerror_t rc = sink_->setContainer(parent.container, parent.isList ? nullptr : parent.key,
                                     child.container, child.isList);
  if (rc < 0) error_ = rc;
  return rc;
}

// `*length` is the byte count in; on return it is the count the caller must keep: 0 on success,
// the cut-off scalar's bytes (moved to the front) with BRERROR_TRY_AGAIN, or the failing
// character's offset.
brerror_t HBJSONParser::parseBuffer(char *text, int32_t *length) {
  BRASSERT(sink_ && length && (text || *length == 0));
  if (error_ < 0) return error_;
  const int32_t len = *length;
  int32_t pos = 0;
  while (pos < len) {
    Level &level = levels_[depth_ - 1];
    const char c = text[pos];
    // Scalar levels are pushed without consuming their first character, so the scan starts on it;
    // a string's scan counts the opening quote.
    if (level.state == TOKEN || level.state == QSTRING) {
      int32_t start = pos;
      int32_t end = pos;
      if (level.state == TOKEN) {
        while (end < len && isTokenChar(text[end])) end++;
      } else {
        end++;  // the opening quote
        while (end < len && text[end] != quote_) end += text[end] == '\\' ? 2 : 1;
      }
      // The scalar ran to the end: no terminator was seen or, for a token, the buffer ends right
      // after it. Example: for `{"a":"bc` (8 bytes) the string starts at 5, the map goes back from
      // MAPSEP to MAPVAL, `"bc` moves to offset 0 and `*length` becomes 3.
      if (end >= len) {
        // Start the item over once the caller has appended more.
        levels_[depth_ - 2].state = level.resumeState;
        depth_--;
        memmove(text, text + start, static_cast<size_t>(len - start));
        *length = len - start;
        return BRERROR_TRY_AGAIN;
      }
      brerror_t rc;
      if (level.state == TOKEN) {
        // The byte after the token becomes a NUL only while the sink reads it, then is restored,
        // as it is the next character to parse.
        char saved = text[end];
        text[end] = '\0';
        rc = completeScalar(text + start, end - start);
        text[end] = saved;
        pos = end;
      } else {
        // Only a backslash before a double quote is decoded.
        int32_t out = start + 1;
        for (int32_t in = start + 1; in < end; in++) {
          // Pairs as the scan above did, so a hidden character never is
          // the closing quote.
          if (text[in] == '\\') {
            if (text[in + 1] != '"') text[out++] = '\\';
            in++;
          }
          text[out++] = text[in];
        }
        // The decoded text is never longer than the raw one, so the NUL lands at most on the
        // closing quote, which parsing has already passed.
        text[out] = '\0';
        rc = completeScalar(text + start + 1, out - start - 1);
        pos = end + 1;
      }
      // On a sink failure the scalar's first byte is reported as the offset.
      if (rc < 0) {
        *length = start;
        return rc;
      }
      continue;
    }
    if (isSpace(c)) {
      pos++;
      continue;
    }
    brerror_t rc = BRERROR_NONE;
    bool bad = false;
    switch (level.state) {
      case TOP:
        // The root '{' opens the map in level 0 itself rather than pushing a level; an openMap
        // failure is kept in `error_` and returned after the switch.
        if (c == '{') {
          rc = sink_->openMap(nullptr, &level.container);
          if (rc < 0) error_ = rc;
          level.state = MAPKEY;
          pos++;
        } else {
          bad = true;
        }
        break;
      case MAPSTART:
      case ARRAYSTART:
        if (c == (level.state == MAPSTART ? '}' : ']')) {
          rc = closeContainer();
          pos++;
        } else {
          // Anything but the matching close bracket is read again as the first key or value.
          level.state = level.state == MAPSTART ? MAPKEY : ARRAYVAL;
        }
        break;
      case MAPKEY:
        // Keys, like scalar values, are pushed without advancing `pos`.
        if (isQuote(c)) {
          quote_ = c;
          rc = push(QSTRING, MAPKEYSEP, c, pos);
        } else if (isTokenChar(c)) {
          rc = push(TOKEN, MAPKEYSEP, c, pos);
        } else {
          bad = true;
        }
        break;
      case MAPKEYSEP:
        if (c == ':') {
          level.state = MAPVAL;
          pos++;
        } else if (c == '}') {
          rc = closeContainer();
          pos++;
        } else {
          bad = true;
        }
        break;
      case MAPVAL:
      case ARRAYVAL: {
        State next = level.state == MAPVAL ? MAPSEP : ARRAYSEP;
        if (isQuote(c)) {
          quote_ = c;
          rc = push(QSTRING, next, c, pos);
        } else if (isTokenChar(c)) {
          rc = push(TOKEN, next, c, pos);
        } else if (c == '[') {
          // Brackets are consumed here; the new level starts in MAPSTART or ARRAYSTART to catch an
          // empty container.
          rc = push(ARRAYSTART, next, c, pos);
          pos++;
        } else if (c == '{') {
          rc = push(MAPSTART, next, c, pos);
          pos++;
        } else {
          bad = true;
        }
        break;
      }
      case MAPSEP:
      case ARRAYSEP: {
        bool isMap = level.state == MAPSEP;
        if (c == ',') {
          level.state = isMap ? MAPKEY : ARRAYVAL;
          pos++;
        } else if (c == (isMap ? '}' : ']')) {
          rc = closeContainer();
          pos++;
        } else {
          bad = true;
        }
        break;
      }
      // Once the root is closed, any further non-space byte is refused.
      case FINISHED:
        *length = pos;
        return fail(BRERROR_BAD_STATE, "BAD CHARACTER IN STATE %d - '%s': '%c' @ %d\n", c, pos);
      default: bad = true; break;
    }
    if (bad) {
      *length = pos;
      return fail(BRERROR_INVALID_ARGUMENT, "BAD CHARACTER IN STATE %d - '%s': '%c' @ %d\n", c,
                  pos);
    }
    if (rc < 0) {
      *length = pos;
      return rc;
    }
  }
  *length = 0;
  return BRERROR_NONE;
}

// Parses one whole document in `text`, which is changed in place. On success the caller gets its
// own reference to the map and the return value is `length`; a document cut off anywhere gives
// BRERROR_TRY_AGAIN.
brerror_t HBJSON__parseBuffer(HBMap **out, char *text, int32_t length) {
  BRASSERT(out);
  HBJSONParser parser;
  brerror_t rc = parser.initParser(nullptr);
  if (rc < 0) return rc;
  int32_t left = length;
  rc = parser.parseBuffer(text, &left);
  if (rc < 0) return rc;
  // An unclosed root would otherwise pass for a whole document.
  if (!parser.isFinished()) return BRERROR_TRY_AGAIN;
  HBMap *map = parser.getMap();
  map->upref();
  *out = map;
  return length;
}

brerror_t HBJSON__parseStream(HBMap **out, IHBStream *stream) {
  BRASSERT(out && stream);
  // `fill` counts the bytes held in the buffer; between reads these are only the kept bytes of a
  // cut-off scalar.
  constexpr int32_t kBufferSize = 4096;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
  if (!buffer) return BRERROR_NO_MEMORY;
  HBJSONParser parser;
  brerror_t rc = parser.initParser(nullptr);
  if (rc < 0) return rc;
  int32_t fill = 0;
  for (;;) {
    brerror_t n = stream->read(buffer.get() + fill, kBufferSize - fill);
    if (n < 0) return n;
    if (n == 0) break;
    fill += n;
    int32_t length = fill;
    rc = parser.parseBuffer(buffer.get(), &length);
    // The kept bytes sit at the buffer's front, so the next read appends after them; a scalar that
    // fills all 4096 bytes can never complete, hence BRERROR_NO_SPACE.
    if (rc == BRERROR_TRY_AGAIN) {
      fill = length;
      if (fill == kBufferSize) {
        brlog("HBJSON", BRLOG_ERROR, "NOT ENOUGH BUFFER ROOM TO PARSE: %d\n", fill);
        return BRERROR_NO_SPACE;
      }
      continue;
    }
    if (rc < 0) return rc;
    fill = 0;
  }
  // At end of stream, kept bytes or an unclosed root mean the document was cut off.
  if (fill > 0 || !parser.isFinished()) return BRERROR_TRY_AGAIN;
  HBMap *map = parser.getMap();
  map->upref();
  *out = map;
  return BRERROR_NONE;
}

void HBJSON__appendQuoted(std::string *out, const char *text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char *p = text ? text : ""; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xf]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

namespace {

// Four hexadecimal digits at `p` (within `end`), or -1.
int32_t hex4(const char *p, const char *end) {
  if (end - p < 4) return -1;
  int32_t value = 0;
  for (int i = 0; i < 4; i++) {
    int digit = brutil_hexDigitValue(p[i]);
    // One negative digit value rejects the whole group.
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The escape at `p` (just after its backslash): its code point and the
// bytes it spans after the backslash; false for anything JSON does not allow.
bool readEscape(const char *p, const char *end, uint32_t *codepoint, int32_t *span) {
  if (p >= end) return false;
  *span = 1;
  switch (*p) {
    case '\\':
    case '/':
    case '"': *codepoint = static_cast<unsigned char>(*p); return true;
    case 'b': *codepoint = '\b'; return true;
    case 'f': *codepoint = '\f'; return true;
    case 'n': *codepoint = '\n'; return true;
    case 'r': *codepoint = '\r'; return true;
    case 't': *codepoint = '\t'; return true;
    case 'u': break;
    default: return false;
  }
  int32_t high = hex4(p + 1, end);
  if (high <= 0 || (high >= 0xdc00 && high < 0xe000)) return false;
  *span = 5;
  // Outside the surrogate range the four digits are the code point, and the span is 'u' plus 4
  // digits.
  if (high < 0xd800 || high >= 0xdc00) {
    *codepoint = static_cast<uint32_t>(high);
    return true;
  }
  // A high surrogate counts only with the low half right behind it.
  if (end - (p + 5) < 6 || p[5] != '\\' || p[6] != 'u') return false;
  int32_t low = hex4(p + 7, end);
  if (low < 0xdc00 || low >= 0xe000) return false;
  *span = 11;
  *codepoint = 0x10000 + ((static_cast<uint32_t>(high) - 0xd800) << 10) +
               (static_cast<uint32_t>(low) - 0xdc00);
  return true;
}

}  // namespace

// Decodes each JSON escape in `text` to UTF-8 in place and shortens `*length` to match; the buffer
// needs one byte past `*length` for the NUL written at the end. Example: the 3 bytes a, \, n
// become 2, 'a' and a newline.
brerror_t HBJSON__decodeEscapes(char *text, int32_t *length) {
  BRASSERT(text && length && *length >= 0);
  const char *end = text + *length;
  uint32_t codepoint = 0;
  int32_t span = 0;
  // Checked whole first, so that a refused text is left as it was.
  for (const char *p = text; p < end; p++) {
    if (*p != '\\') continue;
    if (!readEscape(p + 1, end, &codepoint, &span)) return BRERROR_INVALID_ARGUMENT;
    // With the loop's p++ this steps over the backslash and the escape's span.
    p += span;
  }
  // Every escape is at least as long as its UTF-8 form (\uXXXX: 6 bytes for
  // at most 3; a pair: 12 for 4), so writing never overtakes reading.
  char *out = text;
  for (const char *p = text; p < end;) {
    if (*p != '\\') {
      *out++ = *p++;
      continue;
    }
    // The first pass has already accepted this escape, so the result is not tested again.
    readEscape(p + 1, end, &codepoint, &span);
    if (codepoint == 0xFEFF) {
      // The encoder drops a byte-order mark; inside a value it is a character.
      memcpy(out, "\xEF\xBB\xBF", 3);
      out += 3;
    } else {
      out += brunicode_cptoutf8(codepoint, out, 4);
    }
    p += 1 + span;
  }
  *out = '\0';
  *length = static_cast<int32_t>(out - text);
  return BRERROR_NONE;
}
