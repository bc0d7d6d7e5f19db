/*
 * Logs a tree dump of maps, list iterators and other objects, one line per value, indented three
 * blanks per level. logObjectAt picks the handler through getifc, trying list iterator first, then
 * map, then string. Map handlers log each value and recurse into object values one level deeper.
 * Below HBOBJLOG_MAX_DEPTH a single cut-off line replaces the deeper levels. The public entry
 * points return before walking anything when the severity is above g_brlog_maxthreshold. String
 * values under keys naming a token or password are cut to their first four bytes.
 */
#include "data/hbobjlog.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "base/brlog.h"
#include "data/hbstr.h"

namespace {

// Holds at most 255 blanks plus the terminator, so any depth past 85 is indented no further.
constexpr size_t kIndentBuffer = 256;

// Forward declarations, because objects, maps and iterators recurse into each other.
void logObjectAt(const char *tag, int severity, IHBObj *object, int depth);
void logMapAt(const char *tag, int severity, IHBMap *map, int depth);

// Three blanks per level.
class Indent {
 public:
  explicit Indent(int depth) {
    // For example depth 2 gives 6 blanks; a negative depth converts to a huge size_t and is capped
    // too.
    size_t blanks = static_cast<size_t>(depth) * 3;
    if (blanks > kIndentBuffer - 1) blanks = kIndentBuffer - 1;
    memset(text_, ' ', blanks);
    text_[blanks] = '\0';
  }
  const char *get() const { return text_; }

 private:
  char text_[kIndentBuffer];
};

// True when the level may be shown; else logs the cut-off line once.
bool enter(const char *tag, int severity, int depth) {
  // A depth equal to the limit is still shown. Each branch that goes deeper logs its own cut-off
  // line, indented at the limit.
  if (depth <= HBOBJLOG_MAX_DEPTH) return true;
  brlog(tag, severity, "%s  -- ... (nested deeper than %d levels, not shown)\n",
        Indent(HBOBJLOG_MAX_DEPTH).get(), HBOBJLOG_MAX_DEPTH);
  return false;
}

bool namesSecret(const char *key) {
  // The match is a case-insensitive substring test, so "AccessToken" counts; a null key never
  // does.
  return key && (strcasestr(key, "token") || strcasestr(key, "password"));
}

std::string shown(const char *key, const char *text) {
  if (!text) return "(null)";
  if (!namesSecret(key)) return text;
  // strnlen keeps shorter text whole, so "ab" shows as "ab", while "secretvalue" shows as "secr";
  // a fixed byte sequence follows in both cases.
  return std::string(text, strnlen(text, 4)) + "\xE2\x80\xA6";
}

void logValue(const char *tag, int severity, const char *indent, const char *key, hbtype_t type,
              void *value, int depth) {
  if (type == HBTYPE_STRING) {
    brlog(tag, severity, "%s  -- [%s] -> [%s]\n", indent, key,
          shown(key, static_cast<const char *>(value)).c_str());
  } else if (type == HBTYPE_INT32) {
    brlog(tag, severity, "%s  -- [%s] -> [%d]\n", indent, key,
          static_cast<int>(reinterpret_cast<intptr_t>(value)));
  } else {
    brlog(tag, severity, "%s  -- [%s] -> {0x%x} %p\n", indent, key, type, value);
    // Plain tags other than string and INT32 are logged only as tag and pointer; only non-null
    // object values are followed.
    if (!hbtype__isPlain(type) && value) {
      logObjectAt(tag, severity, static_cast<IHBObj *>(value), depth + 1);
    }
  }
}

// Reads HBMapEntry records directly, so no references are taken on stored objects while logging.
void logHBMapAt(const char *tag, int severity, HBMap *map, int depth) {
  if (!enter(tag, severity, depth)) return;
  Indent indent(depth);
  HBRef<IHBIter> keys;
  if (map->iterateKeys(keys.out()) != BRERROR_NONE) return;
  void *key = nullptr;
  while (keys->getNext(nullptr, &key) == BRERROR_NONE) {
    HBMapEntry *entry = map->getAtKey(static_cast<const char *>(key));
    // A key the iterator yields but getAtKey does not find is logged as NULL instead of being
    // skipped.
    if (!entry) {
      brlog(tag, severity, "%s  -- [%s] -> NULL\n", indent.get(), static_cast<const char *>(key));
      continue;
    }
    logValue(tag, severity, indent.get(), entry->key, entry->type, entry->value, depth);
  }
}

// Any other IHBMap, through its keys and getAtKey.
void logMapAt(const char *tag, int severity, IHBMap *map, int depth) {
  void *self = nullptr;
  // The class id succeeds only for a real HBMap, which takes the direct entry path. The HBRef
  // drops the reference getifc added, and that path applies its own depth check.
  if (map->getifc(HBTYPE_CID_HBMAP, &self) == BRERROR_NONE) {
    HBRef<HBMap> hbmap(static_cast<HBMap *>(self));
    logHBMapAt(tag, severity, hbmap.get(), depth);
    return;
  }
  if (!enter(tag, severity, depth)) return;
  Indent indent(depth);
  HBRef<IHBIter> keys;
  if (map->iterateKeys(keys.out()) != BRERROR_NONE) return;
  void *key = nullptr;
  while (keys->getNext(nullptr, &key) == BRERROR_NONE) {
    const char *name = static_cast<const char *>(key);
    hbtype_t type = HBTYPE_ANY;
    void *value = nullptr;
    if (map->getAtKey(name, &type, &value) != BRERROR_NONE) {
      brlog(tag, severity, "%s  -- [%s] -> NULL\n", indent.get(), name);
      continue;
    }
    logValue(tag, severity, indent.get(), name, type, value, depth);
    // The pointer form of getAtKey returns object values with a new reference, so it is dropped
    // after logging and recursion are done.
    if (!hbtype__isPlain(type) && value) static_cast<IHBObj *>(value)->dnref();
  }
}

void logObjectAt(const char *tag, int severity, IHBObj *object, int depth) {
  if (!enter(tag, severity, depth)) return;
  void *ifc = nullptr;
  // A null object is logged as unknown rather than queried.
  if (!object) {
    brlog(tag, severity, "%s  ---> {UNKNOWN-IHBOBJ} %p\n", Indent(depth).get(), nullptr);
  } else if (object->getifc(HBTYPE_CID_HBLISTITERATOR, &ifc) == BRERROR_NONE) {
    HBRef<HBListIterator> iter(static_cast<HBListIterator *>(ifc));
    HBListIterator__logIteratorAt(tag, severity, iter.get(), depth);
  } else if (object->getifc(HBTYPE_IID_IHBMAP, &ifc) == BRERROR_NONE) {
    HBRef<IHBMap> map(static_cast<IHBMap *>(ifc));
    logMapAt(tag, severity, map.get(), depth);
  } else if (object->getifc(HBTYPE_IID_IHBSTR, &ifc) == BRERROR_NONE) {
    HBRef<IHBStr> str(static_cast<IHBStr *>(ifc));
    const char *text = str->getString();
    brlog(tag, severity, "%s  -- Str -> [%s]\n", Indent(depth).get(), text ? text : "(null)");
  } else {
    brlog(tag, severity, "%s  ---> {UNKNOWN-IHBOBJ} %p\n", Indent(depth).get(),
          static_cast<void *>(object));
  }
}

}  // namespace

// Walks from the iterator's current position to the end, reading its private fields directly.
// index counts from that position, not from the head of the list. String elements are shown
// inline, and object elements are followed one level deeper.
void HBListIterator__logIteratorAt(const char *tag, int severity, HBListIterator *iterator,
                                   int depth) {
  if (!enter(tag, severity, depth)) return;
  Indent indent(depth);
  const char *name = iterator->name_;
  hbtype_t type = iterator->elementType_;
  int index = 0;
  for (brlist__node_t *node = iterator->position_; node; node = node->next, index++) {
    if (type == HBTYPE_STRING) {
      const char *text = node->value ? static_cast<const char *>(node->value) : "(null)";
      if (name) {
        brlog(tag, severity, "%s  -- Str(%s) -> [%s]\n", indent.get(), name, text);
      } else {
        brlog(tag, severity, "%s  -- Str -> [%s]\n", indent.get(), text);
      }
      continue;
    }
    if (name) {
      brlog(tag, severity, "%s  -- (%s)[%d] -> {0x%x} %p\n", indent.get(), name, index, type,
            node->value);
    } else {
      brlog(tag, severity, "%s  -- [%d] -> {0x%x} %p\n", indent.get(), index, type, node->value);
    }
    if (!hbtype__isPlain(type) && node->value) {
      logObjectAt(tag, severity, static_cast<IHBObj *>(node->value), depth + 1);
    }
  }
  // Resets the iterator after the walk; the skip path in HBListIterator__logIterator resets it
  // too, so both paths leave the iterator reset.
  iterator->reset();
}

// A dump nobody would see is not walked at all.
void HBMap__logMap(const char *tag, int severity, IHBMap *map) {
  if (severity > g_brlog_maxthreshold) return;
  logMapAt(tag, severity, map, 0);
}

void HBListIterator__logIterator(const char *tag, int severity, HBListIterator *iterator) {
  if (severity > g_brlog_maxthreshold) {
    // Resets even when nothing is logged, so callers see the same iterator state whether or not
    // the dump ran.
    iterator->reset();
    return;
  }
  HBListIterator__logIteratorAt(tag, severity, iterator, 0);
}

void IHBObj__log(const char *tag, int severity, IHBObj *object) {
  if (severity > g_brlog_maxthreshold) return;
  logObjectAt(tag, severity, object, 0);
}
