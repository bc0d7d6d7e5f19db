/*
 * Tests reading the stored documents back. A REF whose name and URIs hold escaped quotes,
 * backslashes and line breaks survives reading, building and appending again. An auto-import list
 * keeps only its good records, and texts that are not a document return BRERROR_INVALID_ARGUMENT
 * with nothing read.
 */
#include "qximport/qxtaskdoc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/brlog_testing.h"

namespace {

std::vector<std::string> uriTexts(IQXClientTaskReference *ref) {
  std::vector<std::string> out;
  HBRef<IHBIter> uris;
  ref->iterateReferenceURIs(uris.out());
  for (;;) {
    void *value = nullptr;
    hbtype_t type = HBTYPE_IID_IHBURI;
    if (uris->getNext(&type, &value) < 0) break;
    HBRef<IHBURI> uri(static_cast<IHBURI *>(value));
    HBRef<IHBStr> text(uri->toString());
    out.push_back(text ? text->getString() : "<none>");
  }
  return out;
}

TEST(QXTaskDocTest, ReferencesComeBackWithEveryURI) {
  const std::string doc =
      "{\"userSources\":[{\"taskRefID\":\"r1\",\"taskRefClass\":\"photo\",\"taskRefName\":"
      "\"My \\\"Pics\\\"\\n\",\"taskRefURIs\":[\"file:///home/u/a\\\"b\\\\c\\nd\","
      "\"kx://D:S:F\",\"http://h/x\",\"no scheme\"]}]}";
  std::vector<QXTaskDocRef> refs;
  ASSERT_EQ(qxtaskdoc__readUserSources(doc.data(), doc.size(), &refs), BRERROR_NONE);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].name, "My \"Pics\"\n");
  ASSERT_EQ(refs[0].uris.size(), 4u);
  EXPECT_EQ(refs[0].uris[0], "file:///home/u/a\"b\\c\nd");
  IQXClientTaskReferenceMutable *ref = nullptr;
  ASSERT_EQ(qxtaskdoc__buildReference(refs[0], &ref), BRERROR_NONE);
  HBRef<IQXClientTaskReferenceMutable> held(ref);
  EXPECT_EQ(uriTexts(ref),
            (std::vector<std::string>{"file:///home/u/a\"b\\c\nd", "vqzkx://D:S:F", "http://h/x"}));
  std::string again;
  qxtaskdoc__appendRef(&again, ref);
  EXPECT_EQ(again,
            "{\"taskRefID\":\"r1\",\"taskRefClass\":\"photo\",\"taskRefName\":\"My "
            "\\\"Pics\\\"\\n\",\"taskRefURIs\":[\"file:///home/u/a\\\"b\\\\c\\nd\","
            "\"vqzkx://D:S:F\",\"http://h/x\"]}");
}

}  // namespace

namespace {

// Nine records are bad: an id that is a map, no class, a source that is a string, a state that is
// a list, a non-kx destination, URIs that are a string, a URI that is a map, the escape \q, and a
// bare text element.
TEST(QXTaskDocTest, BadRecordsAreDroppedAndGoodOnesKept) {
  const std::string ref = "{\"taskRefID\":\"r\",\"taskRefURIs\":[\"file:///p\"]}";
  auto task = [&](const std::string &id, const std::string &extra) {
    return "{\"taskID\":" + id + ",\"taskClass\":\"1\",\"taskSrcRef\":" + ref + extra + "}";
  };
  const std::string dest = ",\"taskDestURI\":\"kx://D:S:F\"";
  const std::string doc =
      "{\"autoImports\":[" + task("\"good1\"", dest) + "," + task("{\"x\":\"y\"}", dest) +
      "," +                                                            // id not a text
      "{\"taskID\":\"noclass\",\"taskSrcRef\":" + ref + dest + "}," +  // no class
      "{\"taskID\":\"refstr\",\"taskClass\":\"1\",\"taskSrcRef\":\"r\"" + dest + "}," +
      task("\"statelist\"", ",\"taskState\":[\"1\"]" + dest) + "," +
      task("\"nodest\"", ",\"taskDestURI\":\"http://h/x\"") + "," +
      "{\"taskID\":\"uristr\",\"taskClass\":\"1\",\"taskSrcRef\":{\"taskRefID\":\"r\","
      "\"taskRefURIs\":\"file:///p\"}" +
      dest + "}," +
      "{\"taskID\":\"uriobj\",\"taskClass\":\"1\",\"taskSrcRef\":{\"taskRefID\":\"r\","
      "\"taskRefURIs\":[{\"a\":\"b\"}]}" +
      dest + "}," + task("\"badescape\"", ",\"taskDestURI\":\"kx://D:S:\\q\"") + "," +
      "\"just a text\"," + task("\"good2\"", ",\"taskFlags\":\"0x25\",\"taskState\":\"6\"" + dest) +
      "]}";
  std::vector<QXTaskDocTask> tasks;
  BRLogCapture log(BRLOG_WARNING, "TASKQ");
  ASSERT_EQ(qxtaskdoc__readAutoImports(doc.data(), doc.size(), &tasks), BRERROR_NONE);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, "good1");
  EXPECT_EQ(tasks[1].id, "good2");
  // "0x25" is read as hex, giving 37.
  EXPECT_EQ(tasks[1].flags, 0x25);
  EXPECT_EQ(tasks[1].state, 6);
  EXPECT_EQ(tasks[1].taskClass, 1);
  EXPECT_TRUE(log.contains("Skipped 9 unreadable auto-imports"));

  // Texts that are no document restore nothing, and never crash.
  const std::string broken[] = {
      "",
      "not json",
      "{\"autoImports\":\"x\"}",
      "{\"other\":[]}",
      doc.substr(0, doc.size() / 2),
      "[" + doc + "]",
      std::string("{\"autoImports\":[\0]}", 19),
  };
  for (const std::string &text : broken) {
    std::vector<QXTaskDocTask> none;
    EXPECT_EQ(qxtaskdoc__readAutoImports(text.data(), text.size(), &none), BRERROR_INVALID_ARGUMENT)
        << text;
    // A failed read must leave the output vector untouched.
    EXPECT_TRUE(none.empty());
  }
}

}  // namespace
