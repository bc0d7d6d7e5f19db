/*
 * Writes and reads the task queue's two stored JSON documents. Writing appends compact JSON to the
 * caller's string in a fixed member order, with numbers written as quoted decimal strings. Reading
 * parses a copy of the text, takes the root's list, and passes each map element to readRef or
 * readTask. An element that fails is counted and skipped, and the count is logged under TASKQ.
 * buildReference turns a REF that was read back into a reference object.
 */
#include "qximport/qxtaskdoc.h"

#include <cstdio>
#include <cstring>

#include "base/brlog.h"
#include "base/brstring.h"
#include "data/hbjson.h"
#include "data/hbmap.h"

namespace {

constexpr const char *kTag = "TASKQ";

// Gives an empty text for a null URI or one without a text form. An empty taskDestURI is not a kx
// URI, so such a task is dropped on reading unless it also carries a taskDestRef.
std::string uriText(IHBURI *uri) {
  HBRef<IHBStr> text(uri ? uri->toString() : nullptr);
  return text && text->getString() ? text->getString() : "";
}

// Both name and value go through HBJSON__appendQuoted, so quotes, backslashes and line breaks are
// escaped.
void member(std::string *out, const char *name, const char *value) {
  HBJSON__appendQuoted(out, name);
  out->push_back(':');
  HBJSON__appendQuoted(out, value);
}

// 24 bytes hold any long long in decimal (at most 20 characters plus the terminator). The value is
// written as a JSON string because readText accepts only strings.
void number(std::string *out, const char *name, long long value) {
  char text[24];
  snprintf(text, sizeof text, "%lld", value);
  member(out, name, text);
}

// --- reading

// The text of a member: absent (true, *present false), a string (decoded),
// or any other kind (false: the record is bad).
bool readText(IHBMap *map, const char *key, std::string *out, bool *present) {
  *present = false;
  hbtype_t type = HBTYPE_ANY;
  // Asking with HBTYPE_ANY and no output only tests whether the key exists, so a failure here
  // means the member is absent, not bad.
  if (map->getAtKey(key, &type, nullptr) < 0) return true;
  const char *text = map->getStringAtKey(key);
  if (!text) return false;
  std::string value = text;
  int32_t length = static_cast<int32_t>(value.size());
  // The string still holds its JSON escapes, so they are decoded in place, which can only shrink
  // it; a bad escape such as \q makes the record bad.
  if (HBJSON__decodeEscapes(value.data(), &length) < 0) return false;
  value.resize(static_cast<size_t>(length));
  *out = std::move(value);
  *present = true;
  return true;
}

// An absent member gives 0. brstrtol with base 0 accepts hex and octal forms too: "0x25" gives 37
// and "6" gives 6.
bool readNumber(IHBMap *map, const char *key, int32_t *out) {
  std::string text;
  bool present;
  if (!readText(map, key, &text, &present)) return false;
  *out = present ? brstrtol(text.c_str(), nullptr, 0) : 0;
  return true;
}

// The element at `key` of interface `iid` (a new reference), null when
// absent; false when present with another kind.
bool readObject(IHBMap *map, const char *key, hbtype_t iid, IHBObj **out) {
  *out = nullptr;
  hbtype_t type = HBTYPE_ANY;
  if (map->getAtKey(key, &type, nullptr) < 0) return true;
  void *value = nullptr;
  // The second lookup asks for interface `iid`, so a member of any other kind, such as a string
  // where a map is expected, fails the record.
  if (map->getAtKey(key, iid, &value) < 0 || !value) return false;
  *out = static_cast<IHBObj *>(value);
  return true;
}

// taskRefID is optional and an absent one leaves the id empty; an id longer than
// QXCLIENTTASK_ID_MAX is cut to that length. An absent taskRefURIs gives no URIs, but any element
// that is not a string fails the whole REF.
bool readRef(IHBMap *map, QXTaskDocRef *out) {
  bool present;
  if (!readText(map, "taskRefID", &out->id, &present)) return false;
  if (out->id.size() > QXCLIENTTASK_ID_MAX) out->id.resize(QXCLIENTTASK_ID_MAX);
  if (!readText(map, "taskRefClass", &out->cls, &out->hasClass)) return false;
  if (!readText(map, "taskRefName", &out->name, &out->hasName)) return false;
  IHBObj *list = nullptr;
  if (!readObject(map, "taskRefURIs", HBTYPE_IID_IHBITER, &list)) return false;
  HBRef<IHBIter> uris(static_cast<IHBIter *>(list));
  for (;;) {
    if (!uris) break;
    void *value = nullptr;
    hbtype_t type = HBTYPE_IID_IHBSTR;
    brerror_t rc = uris->getNext(&type, &value);
    // BRERROR_OUT_OF_RANGE marks the end of the list; any other error or a null value fails the
    // REF.
    if (rc == BRERROR_OUT_OF_RANGE) break;
    if (rc < 0 || !value) return false;
    HBRef<IHBStr> str(static_cast<IHBStr *>(value));
    std::string text = str->getString() ? str->getString() : "";
    int32_t length = static_cast<int32_t>(text.size());
    if (HBJSON__decodeEscapes(text.data(), &length) < 0) return false;
    text.resize(static_cast<size_t>(length));
    out->uris.push_back(std::move(text));
  }
  return true;
}

// An absent member gives true with *present false, a map is read as a REF, and anything else
// fails.
bool readRefAt(IHBMap *map, const char *key, QXTaskDocRef *out, bool *present) {
  IHBObj *object = nullptr;
  if (!readObject(map, key, HBTYPE_IID_IHBMAP, &object)) return false;
  HBRef<IHBMap> ref(static_cast<IHBMap *>(object));
  *present = ref.get() != nullptr;
  return !ref || readRef(ref.get(), out);
}

// The prefix check comes first, so "file:" and "http:" texts return null without a parse attempt;
// a kx text that fails to parse also gives null.
IHBKXURI *parseKX(const std::string &text) {
  // A text of another scheme is an expected miss here, not a fault.
  if (text.rfind("vqzkx://", 0) != 0 && text.rfind("kx://", 0) != 0) return nullptr;
  IHBKXURI *uri = nullptr;
  return HBKXURI__newFromString(&uri, text.c_str()) == BRERROR_NONE ? uri : nullptr;
}

bool readTask(IHBMap *map, QXTaskDocTask *out) {
  bool present;
  if (!readText(map, "taskID", &out->id, &present) || !present) return false;
  if (out->id.size() > QXCLIENTTASK_ID_MAX) out->id.resize(QXCLIENTTASK_ID_MAX);
  std::string cls;
  if (!readText(map, "taskClass", &cls, &present) || !present) return false;
  // taskClass must be present, and "1" gives 1; taskFlags and taskState default to 0 when absent.
  out->taskClass = brstrtol(cls.c_str(), nullptr, 0);
  if (!readNumber(map, "taskFlags", &out->flags)) return false;
  if (!readNumber(map, "taskState", &out->state)) return false;
  if (!readRefAt(map, "taskSrcRef", &out->source, &present) || !present) return false;
  std::string dest;
  if (!readText(map, "taskDestURI", &dest, &present)) return false;
  if (present) out->destination.reset(parseKX(dest));
  if (!out->destination) {
    QXTaskDocRef older;
    if (!readRefAt(map, "taskDestRef", &older, &present)) return false;
    if (present && !older.uris.empty()) out->destination.reset(parseKX(older.uris.front()));
  }
  return out->destination.get() != nullptr;
}

// The list `key` of the document's root, or null.
IHBIter *documentList(const char *text, size_t length, const char *key) {
  // The length limit is checked before the copy, so an oversized text costs no allocation.
  if (!text || length == 0 || length > QXTASKDOC_MAX_LENGTH) return nullptr;
  // The parser is given a writable copy of exactly `length` bytes.
  std::string copy(text, length);
  HBMap *root = nullptr;
  if (HBJSON__parseBuffer(&root, copy.data(), static_cast<int32_t>(copy.size())) < 0) {
    return nullptr;
  }
  HBRef<HBMap> held(root);
  void *list = nullptr;
  // A root that is not a map, or a list member of another kind (such as "x"), gives null; the root
  // reference held above is released on return.
  if (root->getAtKey(key, HBTYPE_IID_IHBITER, &list) < 0) return nullptr;
  return static_cast<IHBIter *>(list);
}

// Calls `take` with each map element of `list`; elements of other kinds
// count as bad records.
template <typename Take>
int eachMap(IHBIter *list, Take take) {
  int bad = 0;
  for (;;) {
    void *value = nullptr;
    hbtype_t type = HBTYPE_IID_IHBMAP;
    brerror_t rc = list->getNext(&type, &value);
    if (rc == BRERROR_OUT_OF_RANGE) break;
    if (rc < 0 || !value) {
      bad++;
      continue;
    }
    HBRef<IHBMap> map(static_cast<IHBMap *>(value));
    if (!take(map.get())) bad++;
  }
  return bad;
}

}  // namespace

// The id is always written, while class and name are written only when present. URIs without a
// text form are skipped, and the `first` flag places the commas so a skipped URI leaves no stray
// comma.
void qxtaskdoc__appendRef(std::string *out, IQXClientTaskReference *ref) {
  out->push_back('{');
  member(out, "taskRefID", ref->getReferenceID());
  HBRef<IHBStr> cls(ref->getReferenceClass());
  if (cls && cls->getString()) {
    out->push_back(',');
    member(out, "taskRefClass", cls->getString());
  }
  HBRef<IHBStr> name(ref->getReferenceName());
  if (name && name->getString()) {
    out->push_back(',');
    member(out, "taskRefName", name->getString());
  }
  out->append(",\"taskRefURIs\":[");
  HBRef<IHBIter> uris;
  ref->iterateReferenceURIs(uris.out());
  bool first = true;
  for (;;) {
    void *value = nullptr;
    hbtype_t type = HBTYPE_IID_IHBURI;
    // A getNext error, the end of the list included, ends the list, and a missing iterator writes
    // an empty list.
    if (!uris || uris->getNext(&type, &value) < 0) break;
    HBRef<IHBURI> uri(static_cast<IHBURI *>(value));
    HBRef<IHBStr> text(uri ? uri->toString() : nullptr);
    if (!text || !text->getString()) continue;
    if (!first) out->push_back(',');
    first = false;
    HBJSON__appendQuoted(out, text->getString());
  }
  out->append("]}");
}

// Members are written as taskID, taskClass, taskFlags, taskState, taskSrcRef and taskDestURI, the
// order the header promises.
void qxtaskdoc__appendTask(std::string *out, IQXClientTask *task, IQXClientTaskReference *source,
                           IHBURI *destination) {
  out->push_back('{');
  member(out, "taskID", task->getTaskID());
  out->push_back(',');
  number(out, "taskClass", task->getTaskClass());
  out->push_back(',');
  number(out, "taskFlags", task->getTaskFlags());
  out->push_back(',');
  number(out, "taskState", task->getTaskState());
  out->append(",\"taskSrcRef\":");
  qxtaskdoc__appendRef(out, source);
  out->push_back(',');
  member(out, "taskDestURI", uriText(destination).c_str());
  out->push_back('}');
}

// Good records are appended to `out`, which is not cleared first. Bad records are skipped with a
// warning, and the result is still BRERROR_NONE.
brerror_t qxtaskdoc__readUserSources(const char *text, size_t length,
                                     std::vector<QXTaskDocRef> *out) {
  HBRef<IHBIter> list(documentList(text, length, "userSources"));
  if (!list) return BRERROR_INVALID_ARGUMENT;
  int bad = eachMap(list.get(), [out](IHBMap *map) {
    QXTaskDocRef record;
    if (!readRef(map, &record)) return false;
    out->push_back(std::move(record));
    return true;
  });
  if (bad) __brlog(kTag, BRLOG_WARNING, "Skipped %d unreadable user sources\n", bad);
  return BRERROR_NONE;
}

brerror_t qxtaskdoc__readAutoImports(const char *text, size_t length,
                                     std::vector<QXTaskDocTask> *out) {
  HBRef<IHBIter> list(documentList(text, length, "autoImports"));
  if (!list) return BRERROR_INVALID_ARGUMENT;
  int bad = eachMap(list.get(), [out](IHBMap *map) {
    QXTaskDocTask record;
    if (!readTask(map, &record)) return false;
    out->push_back(std::move(record));
    return true;
  });
  if (bad) __brlog(kTag, BRLOG_WARNING, "Skipped %d unreadable auto-imports\n", bad);
  return BRERROR_NONE;
}

brerror_t qxtaskdoc__buildReference(const QXTaskDocRef &record,
                                    IQXClientTaskReferenceMutable **out) {
  IQXClientTaskReferenceMutable *ref = nullptr;
  // The class and name are passed only when the REF held them, so an absent member stays null
  // instead of becoming an empty text.
  brerror_t rc = QXClientTaskReference__new(&ref, record.id.c_str(),
                                            record.hasClass ? record.cls.c_str() : nullptr,
                                            record.hasName ? record.name.c_str() : nullptr, 1);
  if (rc < 0) return rc;
  HBRef<IQXClientTaskReferenceMutable> held(ref);
  // Each text is tried as a kx URI first, then as a file URL, then as a general URL. A text that
  // is none of them, such as "no scheme", is dropped.
  for (const std::string &text : record.uris) {
    IHBURI *uri = parseKX(text);
    IHBURL *url = nullptr;
    // A local file URL's text is "file://" and the path as it is (the URL
    // writes it without percent-encoding), so the path is taken back the
    // same way: a folder name may hold any character, a line break too.
    const bool local = text.rfind("file:///", 0) == 0;
    if (!uri && local && HBURL__newFileURL(&url, text.c_str() + strlen("file://")) == 0) {
      uri = url;
    } else if (!uri && !local && HBURL__newFromString(&url, text.c_str()) == BRERROR_NONE) {
      uri = url;
    }
    // The HBRef drops this function's own reference after appendURI; uri may be null here.
    HBRef<IHBURI> heldURI(uri);
    if (uri) ref->appendURI(uri);
  }
  *out = held.release();
  return BRERROR_NONE;
}
