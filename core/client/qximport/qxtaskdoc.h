// qxtaskdoc: the two documents in which the task queue keeps its state in
// the configuration store: "usersources" ({"userSources":[REF,...]}) and
// "autoimports" ({"autoImports":[TASK,...]}). Written compact (no blanks),
// members in a fixed order, every value a JSON string; read back with the
// framework's JSON parser.
//
// The documents come from a file the user can edit, so reading treats them
// as hostile: a text that is not a JSON object restores nothing, and a
// record with a member of the wrong type (or without a required member) is
// dropped on its own while the others are kept. Neither side has a length
// limit below QXTASKDOC_MAX_LENGTH.
//
// Plain functions without state; reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qximport/hbkxuri.h"
#include "qximport/qxclienttask.h"

constexpr const char *QXTASKDOC_USERSOURCES = "usersources";
constexpr const char *QXTASKDOC_AUTOIMPORTS = "autoimports";
// A stored document longer than this is not one the queue wrote.
constexpr size_t QXTASKDOC_MAX_LENGTH = 64u << 20;

// One REF as read.
struct QXTaskDocRef {
  std::string id;
  bool hasClass = false;
  std::string cls;
  bool hasName = false;
  std::string name;
  std::vector<std::string> uris;
};

// One TASK as read, its destination resolved ("taskDestURI", else the first
// URI of the older "taskDestRef").
struct QXTaskDocTask {
  std::string id;
  int32_t taskClass = 0;
  int32_t flags = 0;
  int32_t state = 0;
  QXTaskDocRef source;
  HBRef<IHBKXURI> destination;
};

// Appends the REF of `ref`: "taskRefID", "taskRefClass" and "taskRefName"
// (each only when present), "taskRefURIs" (URIs without a text form left out).
void qxtaskdoc__appendRef(std::string *out, IQXClientTaskReference *ref);
// Appends the TASK of `task` with its source and destination.
void qxtaskdoc__appendTask(std::string *out, IQXClientTask *task, IQXClientTaskReference *source,
                           IHBURI *destination);

// BRERROR_INVALID_ARGUMENT when the text is not a JSON object or lacks the
// document's list; otherwise 0 and the good records in document order.
brerror_t qxtaskdoc__readUserSources(const char *text, size_t length,
                                     std::vector<QXTaskDocRef> *out);
brerror_t qxtaskdoc__readAutoImports(const char *text, size_t length,
                                     std::vector<QXTaskDocTask> *out);

// A reference made from a REF read back: persist flag set, each URI a kx
// URI or else a general URL (texts that are neither are dropped).
brerror_t qxtaskdoc__buildReference(const QXTaskDocRef &record,
                                    IQXClientTaskReferenceMutable **out);
