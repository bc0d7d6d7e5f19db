/*
 * Implements the in-place streaming XML reader and the escaping helpers. parse_buffer walks the
 * text once. Runs between tags go to reportText, and "<!", "<?" and "</" forms are skipped to
 * their first ">", with end tags reported. Start tags are first scanned by scanStartTag without
 * writing and only then NUL-terminated by handleStartTag. An incomplete piece stops the walk, and
 * the returned length tells the caller where to resume, which parse_stream does by moving the
 * unconsumed tail to the front of its buffer. The first start tag's name is kept in the parser so
 * that its end tag raises documentEnd.
 */
#include "data/brxml.h"

#include <cstdlib>
#include <cstring>

#include "base/brlog.h"
#include "base/brunicode.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offsets of one collected attribute inside the text.
struct AttributeSpan {
  // These are offsets rather than pointers, so no byte is written until the whole tag is known to
  // be present.
  int32_t name, nameEnd;
  int32_t value, valueEnd;  // value < 0: no "=", the value is empty
};

struct StartTag {
  int32_t nameEnd;
  bool selfClosing;
  int count;
  AttributeSpan attributes[BRXML_MAX_ATTRIBUTES];
};

int32_t skipSpace(const char *t, int32_t pos, int32_t len) {
  while (pos < len && isSpace(t[pos])) pos++;
  return pos;
}

// Reads a start tag whose name begins at `pos` without changing the text.
// Returns the offset after its ">", or -1 when the tag is not complete.
int32_t scanStartTag(const char *t, int32_t pos, int32_t len, StartTag *tag) {
  while (pos < len && !isSpace(t[pos]) && t[pos] != '/' && t[pos] != '>') pos++;
  tag->nameEnd = pos;
  tag->selfClosing = false;
  tag->count = 0;
  for (;;) {
    pos = skipSpace(t, pos, len);
    if (pos >= len) return -1;
    if (t[pos] == '>') return pos + 1;
    if (t[pos] == '/') {
      if (++pos >= len) return -1;
      if (t[pos] == '>') {
        tag->selfClosing = true;
        return pos + 1;
      }
      continue;
    }
    AttributeSpan span;
    span.name = pos;
    while (pos < len && !isSpace(t[pos]) && t[pos] != '=' && t[pos] != '>' && t[pos] != '/') {
      pos++;
    }
    span.nameEnd = pos;
    span.value = span.valueEnd = -1;
    // Without "=", the value stays -1 and pos stays after the name; the next pass skips the
    // blanks. For example, "c d=1" gives c with no value.
    int32_t after = skipSpace(t, pos, len);
    if (after >= len) return -1;
    if (t[after] == '=') {
      pos = skipSpace(t, after + 1, len);
      if (pos >= len) return -1;
      if (t[pos] == '"' || t[pos] == '\'') {
        // The closing quote is searched for directly, so a ">" or "/" inside a quoted value, as in
        // d="x>y", does not end the tag.
        const void *close = memchr(t + pos + 1, t[pos], static_cast<size_t>(len - pos - 1));
        if (!close) return -1;
        span.value = pos + 1;
        span.valueEnd = static_cast<int32_t>(static_cast<const char *>(close) - t);
        pos = span.valueEnd + 1;
      } else {
        span.value = pos;
        while (pos < len && !isSpace(t[pos]) && t[pos] != '>') pos++;
        if (pos >= len) return -1;
        span.valueEnd = pos;
      }
    }
    if (tag->count < BRXML_MAX_ATTRIBUTES) tag->attributes[tag->count++] = span;
  }
}

bool isRoot(const BRXMLParser *parser, const char *name) {
  size_t length = strlen(name);
  // rootLength holds the full length even when rootName was cut to 49 bytes. Lengths are therefore
  // compared first, then only the kept prefix.
  if (static_cast<int32_t>(length) != parser->rootLength) return false;
  size_t kept = length < BRXML_ROOT_NAME_MAX ? length : BRXML_ROOT_NAME_MAX;
  return memcmp(name, parser->rootName, kept) == 0;
}

// Text is handed over NUL-terminated; the byte after it is put back.
void reportText(BRXMLParser *parser, char *text, int32_t length, const BRXMLCallbacks *cb,
                void *user) {
  if (!cb || !cb->characters || length <= 0) return;
  // This writes one byte past the run. The caller must make sure that byte is part of the text,
  // and parse_buffer does so by ending a run at "<" or holding back its last byte.
  char saved = text[length];
  text[length] = '\0';
  cb->characters(parser, text, length, user);
  text[length] = saved;
}

void handleStartTag(BRXMLParser *parser, char *t, int32_t namePos, const StartTag &tag,
                    const BRXMLCallbacks *cb, void *user) {
  // The tag has been read to its end, so the terminators may be overwritten.
  const char *attributes[2 * BRXML_MAX_ATTRIBUTES + 1];
  // The array is built from offsets before any NUL is written; 49 pairs plus the null end fit.
  int n = 0;
  for (int i = 0; i < tag.count; i++) {
    const AttributeSpan &a = tag.attributes[i];
    attributes[n++] = t + a.name;
    attributes[n++] = a.value < 0 ? "" : t + a.value;
  }
  attributes[n] = nullptr;
  // Every terminator lands inside the scanned tag. For "<a x='1'>", NULs go over the blank after
  // "a", over "=" and over the second quote.
  t[tag.nameEnd] = '\0';
  for (int i = 0; i < tag.count; i++) {
    t[tag.attributes[i].nameEnd] = '\0';
    if (tag.attributes[i].value >= 0) t[tag.attributes[i].valueEnd] = '\0';
  }
  const char *name = t + namePos;
  bool opensDocument = !parser->started;
  if (opensDocument) {
    parser->started = true;
    // The full length is recorded, while at most 49 bytes and a NUL are copied into rootName.
    size_t length = strlen(name);
    size_t kept = length < BRXML_ROOT_NAME_MAX ? length : BRXML_ROOT_NAME_MAX;
    memcpy(parser->rootName, name, kept);
    parser->rootName[kept] = '\0';
    parser->rootLength = static_cast<int32_t>(length);
    if (cb && cb->documentStart) cb->documentStart(parser, user);
  }
  if (cb && cb->elementStart) cb->elementStart(parser, name, attributes, user);
  if (tag.selfClosing && cb && cb->elementEnd) cb->elementEnd(parser, name, user);
  // A self-closing root is the whole document.
  if (tag.selfClosing && opensDocument && cb && cb->documentEnd) cb->documentEnd(parser, user);
}

// The replacement for one byte, or null to copy it.
const char *escapeOf(unsigned char c, bool tag) {
  // The five markup bytes become entities, and blank and tab become "_" only in the tag form.
  // Other bytes below 0x20, except newline and carriage return, become "_" in both forms. Bytes
  // from 0x7F up, UTF-8 included, are copied.
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&#x27;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\t': return tag ? "_" : nullptr;
    case '\n':
    case '\r': return nullptr;
    case ' ': return tag ? "_" : nullptr;
    default: return c < 0x20 ? "_" : nullptr;
  }
}

brerror_t escapeInto(const char *text, char *output, int32_t size, bool tag) {
  if (!text) {
    brlog("BRXML", BRLOG_ERROR, "NOT ESCAPING NULL STRING\n");
    return BRERROR_UNSPECIFIED;
  }
  if (!output || size <= 0) return BRERROR_UNSPECIFIED;
  int32_t out = 0;
  for (const char *p = text; *p; p++) {
    const char *replacement = escapeOf(static_cast<unsigned char>(*p), tag);
    // Example: for "a&" with size 6, out is 1 after "a", and "&amp;" is 5 bytes with 5 >= 6-1, so
    // the call fails leaving "a". With size 7 it fits, and the NUL goes at offset 6.
    int32_t pieceLength = replacement ? static_cast<int32_t>(strlen(replacement)) : 1;
    // The piece and the final NUL must both fit.
    if (pieceLength >= size - out) {
      output[out] = '\0';
      return BRERROR_UNSPECIFIED;
    }
    if (replacement) {
      memcpy(output + out, replacement, static_cast<size_t>(pieceLength));
    } else {
      output[out] = *p;
    }
    out += pieceLength;
  }
  output[out] = '\0';
  return out;
}

brerror_t escapeToStream(const char *text, hbstream_xmlio_f write, void *stream, bool tag) {
  if (!text) {
    brlog("BRXML", BRLOG_ERROR, "NOT ESCAPING NULL STRING\n");
    return BRERROR_UNSPECIFIED;
  }
  // Unchanged bytes are handed over as one run, and a non-negative write result counts as the
  // whole piece. For example, "ab c&d" in tag form goes out as 2, 1, 1, 5 and 1 bytes, for a total
  // of 10.
  brerror_t total = 0;
  const char *run = text;
  auto flushRun = [&](const char *end) -> brerror_t {
    if (end == run) return 0;
    brerror_t rc = write(stream, const_cast<char *>(run), static_cast<int32_t>(end - run));
    if (rc < 0) return rc;
    total += static_cast<brerror_t>(end - run);
    return 0;
  };
  const char *p = text;
  for (; *p; p++) {
    const char *replacement = escapeOf(static_cast<unsigned char>(*p), tag);
    if (!replacement) continue;
    brerror_t rc = flushRun(p);
    if (rc < 0) return rc;
    int32_t length = static_cast<int32_t>(strlen(replacement));
    rc = write(stream, const_cast<char *>(replacement), length);
    if (rc < 0) return rc;
    total += length;
    run = p + 1;
  }
  brerror_t rc = flushRun(p);
  return rc < 0 ? rc : total;
}

// The code point of "#123" or "#x7B"; -1 when it is not a number.
int64_t numericEntity(const char *name, int32_t length) {
  if (length < 2 || name[0] != '#') return -1;
  int base = 10;
  int32_t i = 1;
  if (name[1] == 'x' || name[1] == 'X') {
    base = 16;
    i = 2;
    if (length < 3) return -1;
  }
  int64_t value = 0;
  for (; i < length; i++) {
    char c = name[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * base + digit;
    // The bound is checked after each digit, so a long digit string cannot overflow. "#0" yields
    // 0, which the caller treats as not decodable.
    if (value > 0x10FFFF) return -1;
  }
  return value;
}

}  // namespace

void BRXMLParser__init(BRXMLParser *parser) { memset(parser, 0, sizeof *parser); }

brerror_t BRXMLParser__parse_buffer(BRXMLParser *parser, char *text, int32_t *length,
                                    const BRXMLCallbacks *cb, void *user) {
  BRASSERT(parser && length && (text || *length == 0));
  const int32_t len = *length;
  int32_t pos = 0;
  while (pos < len) {
    if (text[pos] != '<') {
      const void *lt = memchr(text + pos, '<', static_cast<size_t>(len - pos));
      int32_t end = lt ? static_cast<int32_t>(static_cast<const char *>(lt) - text) : len;
      // Before the root, white space is consumed without a callback. Anything else logs up to 64
      // bytes and sets *length to its offset, for example 10 for " \n<?xml?>\nHTTP error".
      if (!parser->started) {
        for (int32_t i = pos; i < end; i++) {
          if (!isSpace(text[i])) {
            int shown = len - i < 64 ? len - i : 64;
            brlog("XML", BRLOG_ERROR, "Bad XML input: %.*s!\n", shown, text + i);
            *length = i;
            return BRERROR_UNSUPPORTED;
          }
        }
        pos = end;
        continue;
      }
      if (!lt) {
        // Keep the last byte back so that the run can be NUL-terminated
        // without writing past the caller's text.
        reportText(parser, text + pos, end - 1 - pos, cb, user);
        // With one byte left, nothing is reported and pos stays put. A final run "xyz" thus
        // reports "xy" and leaves "z" for the next call.
        if (end - 1 > pos) pos = end - 1;
        break;
      }
      // For the callback, the NUL goes on the "<" and is then put back. `started` is never
      // cleared, so text after the root's end tag is reported too.
      reportText(parser, text + pos, end - pos, cb, user);
      pos = end;
      continue;
    }
    if (pos + 1 >= len) break;
    char kind = text[pos + 1];
    if (kind == '!' || kind == '?' || kind == '/') {
      // Every "<!" or "<?" form, comments and CDATA included, ends at its first ">".
      const void *gt = memchr(text + pos, '>', static_cast<size_t>(len - pos));
      if (!gt) break;
      int32_t close = static_cast<int32_t>(static_cast<const char *>(gt) - text);
      if (kind == '/') {
        int32_t nameEnd = pos + 2;
        while (nameEnd < close && !isSpace(text[nameEnd])) nameEnd++;
        text[nameEnd] = '\0';
        const char *name = text + pos + 2;
        if (cb && cb->elementEnd) cb->elementEnd(parser, name, user);
        // Any end tag whose name equals the recorded root name raises documentEnd.
        if (parser->started && isRoot(parser, name) && cb && cb->documentEnd) {
          cb->documentEnd(parser, user);
        }
      }
      pos = close + 1;
      continue;
    }
    StartTag tag;
    int32_t next = scanStartTag(text, pos + 1, len, &tag);
    if (next < 0) break;
    handleStartTag(parser, text, pos + 1, tag, cb, user);
    pos = next;
  }
  *length = pos;
  return BRERROR_NONE;
}

brerror_t BRXMLParser__parse_stream(BRXMLParser *parser, hbstream_xmlio_f read, void *readContext,
                                    const BRXMLCallbacks *cb, void *user) {
  BRASSERT(parser && read);
  bool owned = false;
  // A buffer set by the caller is used as is and left in place. One allocated here is freed before
  // returning.
  if (!parser->buffer) {
    parser->buffer = static_cast<char *>(malloc(BRXML_BUFFER_SIZE));
    if (!parser->buffer) return BRERROR_UNSPECIFIED;
    parser->bufferSize = BRXML_BUFFER_SIZE;
    owned = true;
  }
  if (parser->bufferSize <= 0) return BRERROR_UNSPECIFIED;
  parser->bufferFill = 0;
  brerror_t rc = BRERROR_NONE;
  for (;;) {
    // A full buffer after a parse means nothing in it could be consumed. An example is a 64-byte
    // buffer holding part of a 100-byte tag.
    if (parser->bufferFill == parser->bufferSize) {
      // One tag fills the whole buffer and can never complete.
      rc = BRERROR_NO_SPACE;
      break;
    }
    brerror_t n = read(readContext, parser->buffer + parser->bufferFill,
                       parser->bufferSize - parser->bufferFill);
    if (n < 0) {
      rc = n;
      break;
    }
    if (n == 0) break;
    parser->bufferFill += n;
    int32_t consumed = parser->bufferFill;
    rc = BRXMLParser__parse_buffer(parser, parser->buffer, &consumed, cb, user);
    // The unconsumed tail moves to the front so the next read appends to it. Long text runs thus
    // pass through in pieces, each missing its last byte until more arrives.
    memmove(parser->buffer, parser->buffer + consumed,
            static_cast<size_t>(parser->bufferFill - consumed));
    parser->bufferFill -= consumed;
    if (rc < 0) break;
  }
  if (owned) {
    free(parser->buffer);
    parser->buffer = nullptr;
    parser->bufferSize = 0;
    parser->bufferFill = 0;
  }
  return rc;
}

brerror_t BRXMLParser__escape(const char *text, char *output, int32_t size) {
  return escapeInto(text, output, size, false);
}

brerror_t BRXMLParser__escapeTag(const char *text, char *output, int32_t size) {
  return escapeInto(text, output, size, true);
}

brerror_t BRXMLParser__escapeToStream(const char *text, hbstream_xmlio_f write, void *stream) {
  return escapeToStream(text, write, stream, false);
}

brerror_t BRXMLParser__escapeTagToStream(const char *text, hbstream_xmlio_f write, void *stream) {
  return escapeToStream(text, write, stream, true);
}

brerror_t BRXMLParser__unescape(char *text, int32_t *length) {
  BRASSERT(text && length);
  const int32_t len = *length;
  // `out` never passes `in`, because every decoded reference is shorter than its source, so no
  // unread byte is overwritten.
  int32_t in = 0, out = 0;
  brerror_t rc = BRERROR_NONE;
  while (in < len) {
    if (text[in] != '&') {
      text[out++] = text[in++];
      continue;
    }
    int32_t end = in + 1;
    while (end < len && text[end] != ';' && !isSpace(text[end])) end++;
    if (end >= len) {
      // No ";" follows: the rest cannot be decoded and is dropped.
      in = len;
      break;
    }
    // White space inside a reference, as in "keep &amp then", stops decoding: the rest is copied
    // as it was and -1 is returned.
    if (text[end] != ';') {
      rc = BRERROR_UNSPECIFIED;
      memmove(text + out, text + in, static_cast<size_t>(len - in));
      out += len - in;
      in = len;
      break;
    }
    const char *name = text + in + 1;
    int32_t nameLength = end - in - 1;
    char single = 0;
    if (nameLength == 3 && memcmp(name, "amp", 3) == 0) {
      single = '&';
    } else if (nameLength == 4 && memcmp(name, "apos", 4) == 0) {
      single = '\'';
    } else if (nameLength == 4 && memcmp(name, "quot", 4) == 0) {
      single = '"';
    } else if (nameLength == 2 && memcmp(name, "lt", 2) == 0) {
      single = '<';
    } else if (nameLength == 2 && memcmp(name, "gt", 2) == 0) {
      single = '>';
    }
    if (single) {
      text[out++] = single;
    } else {
      // Unknown names, and numbers that are 0, too large or not digits, are dropped after a
      // warning; "&foo;" logs length 5. A conversion that yields no bytes drops the reference
      // without a warning.
      int64_t codepoint = numericEntity(name, nameLength);
      if (codepoint > 0) {
        // A numeric reference is at least one byte longer than its UTF-8
        // form, so the output never overtakes the input.
        char utf8[4];
        int n = brunicode_cptoutf8(static_cast<uint32_t>(codepoint), utf8, sizeof utf8);
        if (n > 0) {
          memcpy(text + out, utf8, static_cast<size_t>(n));
          out += n;
        }
      } else {
        // end + 1 <= len, and the caller's text has room for a NUL there.
        char saved = text[end + 1];
        text[end + 1] = '\0';
        brlog("BRXML", BRLOG_WARNING, "UNHANDLED ESCAPE SEQUENCE: %d at %s\n", nameLength + 2,
              text + in);
        text[end + 1] = saved;
      }
    }
    in = end + 1;
  }
  text[out] = '\0';
  *length = out;
  return rc;
}
