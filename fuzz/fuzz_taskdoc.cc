// Reads the input as the task queue's two stored documents, the way a
// restart does: every record that survives is turned into a reference, and
// written back, which must read again to the same records.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/brlog.h"
#include "qximport/qxtaskdoc.h"

namespace {

std::string written(const QXTaskDocRef &record) {
  IQXClientTaskReferenceMutable *ref = nullptr;
  if (qxtaskdoc__buildReference(record, &ref) < 0) return "";
  std::string text;
  qxtaskdoc__appendRef(&text, ref);
  ref->dnref();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  brlog_setverbosity(0);
  const char *text = reinterpret_cast<const char *>(data);
  std::vector<QXTaskDocRef> refs;
  if (qxtaskdoc__readUserSources(text, size, &refs) == BRERROR_NONE) {
    for (const QXTaskDocRef &record : refs) {
      // What the writer makes of a restored reference is itself readable,
      // with the same id.
      std::string doc = "{\"userSources\":[" + written(record) + "]}";
      std::vector<QXTaskDocRef> again;
      if (qxtaskdoc__readUserSources(doc.data(), doc.size(), &again) != BRERROR_NONE ||
          again.size() != 1 || again[0].id != record.id)
        abort();
    }
  }
  std::vector<QXTaskDocTask> tasks;
  if (qxtaskdoc__readAutoImports(text, size, &tasks) == BRERROR_NONE) {
    for (const QXTaskDocTask &task : tasks) {
      if (!task.destination || task.id.size() > QXCLIENTTASK_ID_MAX) abort();
      written(task.source);
    }
  }
  return 0;
}
