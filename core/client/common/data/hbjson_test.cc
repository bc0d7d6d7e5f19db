/*
 * Checks the JSON parser, its map wrappers, the writer and the escape decoder in three ways:
 * against expected maps, against nlohmann's reading of the same text, and against the parser's own
 * result when the text arrives in pieces. fromMap, fromList and fromValue turn a parsed HBMap back
 * into an ordered nlohmann value, so results compare as JSON, and they release every object they
 * are handed. parsePieces drives one parser the way a caller must, carrying the text handed back
 * after -2 into the next call. DocGenerator makes random documents inside the accepted subset. Log
 * lines are captured to check the parser's messages.
 */
#include "data/hbjson.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "data/hblistiter.h"
#include "data/hbmap.h"
#include "data/hbstr.h"
#include "testing/brlog_testing.h"
#include "testing/hbstream_testing.h"

namespace {

using Json = nlohmann::ordered_json;

// Declared ahead because maps and lists nest in each other and the three converters recurse
// through it.
Json fromValue(hbtype_t type, void *value);

// Walks the keys in the map's own order, which is document order for parsed maps, and looks each
// value up again; a value that is not plain is released once converted.
Json fromMap(IHBMap *map) {
  Json out = Json::object();
  IHBIter *keys = nullptr;
  EXPECT_EQ(map->iterateKeys(&keys), 0);
  hbtype_t keyType = HBTYPE_STRING;
  void *key = nullptr;
  while (keys->getNext(&keyType, &key) == 0) {
    hbtype_t type = HBTYPE_ANY;
    void *value = nullptr;
    EXPECT_EQ(map->getAtKey(static_cast<const char *>(key), &type, &value), 0);
    out[static_cast<const char *>(key)] = fromValue(type, value);
    if (!hbtype__isPlain(type)) static_cast<IHBObj *>(value)->dnref();
  }
  keys->dnref();
  return out;
}

// Every element of a parsed array is an IHBObj. It is probed for a string, then a map, then an
// iterator; both the interface got and the element are released.
Json fromList(IHBIter *iter) {
  Json out = Json::array();
  hbtype_t type = HBTYPE_ANY;
  void *element = nullptr;
  while (iter->getNext(&type, &element) == 0) {
    EXPECT_EQ(type, HBTYPE_IID_IHBOBJ);
    IHBObj *obj = static_cast<IHBObj *>(element);
    void *ifc = nullptr;
    if (obj->getifc(HBTYPE_IID_IHBSTR, &ifc) == 0) {
      out.push_back(fromValue(HBTYPE_IID_IHBSTR, ifc));
    } else if (obj->getifc(HBTYPE_IID_IHBMAP, &ifc) == 0) {
      out.push_back(fromValue(HBTYPE_IID_IHBMAP, ifc));
    } else {
      EXPECT_EQ(obj->getifc(HBTYPE_IID_IHBITER, &ifc), 0);
      out.push_back(fromValue(HBTYPE_IID_IHBITER, ifc));
    }
    static_cast<IHBObj *>(ifc)->dnref();
    obj->dnref();
    // getNext writes the element's type back into `type`, so it is set to ANY again before the
    // next call; with any other type HBListIterator::getNext would ask the element through getifc.
    type = HBTYPE_ANY;
  }
  // The walk left the list's shared position at its end; reset puts it back so a later read of the
  // same value from the map sees every element again.
  HBListIterator *list = nullptr;
  EXPECT_EQ(iter->getifc(HBTYPE_CID_HBLISTITERATOR, reinterpret_cast<void **>(&list)), 0);
  list->reset();
  list->dnref();
  return out;
}

// Strings stored straight in a map come as C text (HBTYPE_STRING), while strings inside lists come
// as IHBStr objects.
Json fromValue(hbtype_t type, void *value) {
  switch (type) {
    case HBTYPE_STRING: return Json(static_cast<const char *>(value));
    case HBTYPE_IID_IHBSTR: return Json(static_cast<IHBStr *>(value)->getString());
    case HBTYPE_IID_IHBMAP: return fromMap(static_cast<IHBMap *>(value));
    case HBTYPE_IID_IHBITER: return fromList(static_cast<IHBIter *>(value));
    default: ADD_FAILURE() << "unexpected tag " << type; return Json();
  }
}

// rc is the last parseBuffer result, finished is isFinished after feeding, and value is the map as
// JSON even after an error.
struct Result {
  brerror_t rc;
  bool finished;
  Json value;
};

// Feeds the document in pieces split at `splits`, keeping what the parser
// hands back after -2 in front of the next piece, as a caller must.
Result parsePieces(const std::string &doc, std::vector<size_t> splits) {
  Result result{0, false, Json()};
  HBJSONParser parser;
  EXPECT_EQ(parser.initParser(nullptr), 0);
  // The document's size is the last split, so the final piece runs from the last split point to
  // the end.
  splits.push_back(doc.size());
  std::string kept;
  size_t from = 0;
  for (size_t to : splits) {
    // Each piece starts with what the previous call handed back: with {"name":"Ann Lee"} split
    // after "Ann ", the next buffer begins with the kept "Ann and then the rest.
    std::string buf = kept + doc.substr(from, to - from);
    from = to;
    int32_t length = static_cast<int32_t>(buf.size());
    result.rc = parser.parseBuffer(buf.data(), &length);
    // After -2, length is the size of the unfinished string or token now at the front of buf.
    if (result.rc == BRERROR_TRY_AGAIN) {
      kept.assign(buf.data(), static_cast<size_t>(length));
      continue;
    }
    kept.clear();
    // Any other error sticks in the parser, so further pieces are not fed.
    if (result.rc < 0) break;
  }
  result.finished = parser.isFinished();
  // Converted even when parsing stopped midway; only members already attached show up.
  result.value = fromMap(parser.getMap());
  return result;
}

Result parseWhole(const std::string &doc) { return parsePieces(doc, {}); }

// nlohmann's reading of a document, with every scalar turned into its text.
Json asStrings(const Json &j) {
  if (j.is_object()) {
    Json out = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = asStrings(it.value());
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json &e : j) out.push_back(asStrings(e));
    return out;
  }
  if (j.is_string()) return j;
  return Json(j.dump());
}

// Random documents inside the accepted subset. With `oracleSafe` only forms
// that standard JSON shares: quoted keys, double quotes, plain integers.
class DocGenerator {
 public:
  // Fixed seeds make every run produce the same documents.
  DocGenerator(unsigned seed, bool oracleSafe) : rng_(seed), safe_(oracleSafe) {}
  // The root always gets at least one member, because the parser refuses {}.
  std::string make() { return object(0, true); }

 private:
  // Uniform in 0..n-1; n must be at least 1.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
  std::string ws() {
    // Two of the six entries are empty, so a third of the gaps carry no white space.
    static const char *w[] = {"", "", " ", "\n  ", "\t", "\r\n"};
    return w[pick(6)];
  }
  // Builds 0 to 3 pieces; several hold escaped quotes, commas, colons or brackets that must not
  // end the string.
  std::string str() {
    static const char *pieces[] = {"a",    "hello world", "\\\"", "caf\xc3\xa9", "x:y,z",
                                   "{[]}", "'",           "0",    "\\n",         "\\\\"};
    std::string s;
    for (unsigned i = 0, n = pick(4); i < n; i++) {
      const char *p = pieces[pick(10)];
      // Standard JSON decodes "\n" and "\\"; the parser keeps them.
      if (safe_ && (strcmp(p, "\\n") == 0 || strcmp(p, "\\\\") == 0)) p = "b";
      s += p;
    }
    // Single quotes only when the text has no apostrophe, since one inside would close the string;
    // only \" is escaped.
    if (!safe_ && pick(4) == 0 && s.find('\'') == std::string::npos) return "'" + s + "'";
    return "\"" + s + "\"";
  }
  std::string token() {
    static const char *tokens[] = {"0", "42", "1234567890", "true", "false", "null", "abc", "x_1"};
    // In safe mode only the first six tokens; "abc" and "x_1" are bare words standard JSON
    // refuses.
    return tokens[pick(safe_ ? 6 : 8)];
  }
  std::string key() {
    // Outside safe mode, a third of the keys are bare tokens.
    if (!safe_ && pick(3) == 0) return token();
    return str();
  }
  std::string value(int depth) {
    // Below depth 5 all four kinds can come, from 5 only strings and tokens, so nesting stays far
    // under the parser's 32 levels.
    unsigned kind = pick(depth < 5 ? 4 : 2);
    if (kind == 0) return str();
    if (kind == 1) return token();
    if (kind == 2) return object(depth + 1, false);
    std::string out = "[" + ws();
    for (unsigned i = 0, n = pick(4); i < n; i++)
      out += (i ? "," + ws() : "") + value(depth + 1) + ws();
    return out + "]";
  }
  std::string object(int depth, bool root) {
    std::string out = "{" + ws();
    // The root gets 1 + pick(4), so 1 to 4 members; other objects 0 to 3.
    for (unsigned i = 0, n = (root ? 1 : 0) + pick(4); i < n; i++) {
      out += (i ? "," + ws() : "") + key() + ws() + ":" + ws() + value(depth) + ws();
    }
    return out + "}";
  }
  std::mt19937 rng_;
  bool safe_;
};

}  // namespace

TEST(HbJsonParse, StoredForms) {
  // Each case pairs a document with the map it should give. Bare tokens become strings, single
  // quotes work for keys and values, only \" is decoded, a repeated key keeps its last value ("a"
  // is "2"), and a key with no value ({"k"}) stores nothing. In the last case the backslash before
  // the closing quote is itself escaped, so the quote ends the string and both backslashes stay.
  struct {
    const char *doc;
    const char *expected;
  } cases[] = {
      {R"({"a":"x"})", R"({"a":"x"})"},
      {R"({ "n" : 42 , "t":true, "z": null })", R"({"n":"42","t":"true","z":"null"})"},
      {R"({key:'single "q"', 'k2':"v"})", R"({"key":"single \"q\"","k2":"v"})"},
      {R"({"q":"say \"hi\"","nl":"a\nb","bs":"c\\d"})",
       R"({"q":"say \"hi\"","nl":"a\\nb","bs":"c\\\\d"})"},
      {R"({"list":[],"m":{}})", R"({"list":[],"m":{}})"},
      {R"({"l":[1,"two",[3],{"f":four}]})", R"({"l":["1","two",["3"],{"f":"four"}]})"},
      {R"({"a":"1","a":"2","b":"3"})", R"({"b":"3","a":"2"})"},
      {R"({"k"})", R"({})"},
      {"{\"t\":\"a\\\\\"}", R"({"t":"a\\\\"})"},
  };
  for (const auto &c : cases) {
    Result r = parseWhole(c.doc);
    EXPECT_EQ(r.rc, 0) << c.doc;
    EXPECT_TRUE(r.finished) << c.doc;
    // Unordered: where a replaced key goes in the order is the map's business.
    EXPECT_EQ(nlohmann::json(r.value), nlohmann::json::parse(c.expected)) << c.doc;
  }
}

TEST(HbJsonParse, Rejections) {
  // Depth counts the root map, each open list and an open token. The root with 31 lists is 32
  // levels and passes; 33 lists fail with -19. 30 lists plus the token 1 make 32 and pass, while
  // 31 lists plus a token make 33 and fail. A root of {} or an array, a sign, a fraction, trailing
  // commas and a missing colon all give -6; text after the root gives -5.
  struct {
    std::string doc;
    brerror_t rc;
  } cases[] = {
      {"{}", BRERROR_INVALID_ARGUMENT},
      {"[1]", BRERROR_INVALID_ARGUMENT},
      {R"({"a":-1})", BRERROR_INVALID_ARGUMENT},
      {R"({"a":1.5})", BRERROR_INVALID_ARGUMENT},
      {R"({"a":[1,]})", BRERROR_INVALID_ARGUMENT},
      {R"({"a":1,})", BRERROR_INVALID_ARGUMENT},
      {R"({"a" "b"})", BRERROR_INVALID_ARGUMENT},
      {R"({"a":1} {"b":2})", BRERROR_BAD_STATE},
      {R"({"a":1}x)", BRERROR_BAD_STATE},
      {"{\"a\":" + std::string(33, '[') + std::string(33, ']') + "}", BRERROR_NO_MEMORY},
      {"{\"a\":" + std::string(31, '[') + std::string(31, ']') + "}", 0},
      {"{\"a\":" + std::string(30, '[') + "1" + std::string(30, ']') + "}", 0},
      {"{\"a\":" + std::string(31, '[') + "1" + std::string(31, ']') + "}", BRERROR_NO_MEMORY},
  };
  for (const auto &c : cases) EXPECT_EQ(parseWhole(c.doc).rc, c.rc) << c.doc;
}

TEST(HbJsonParse, BadCharacterIsLoggedAndSticks) {
  // The number logged is the depth at the bad character, three here (root map, list, inner map).
  // The '-' sits at offset 11, which is what length reports.
  BRLogCapture log(BRLOG_INFO);
  HBJSONParser parser;
  ASSERT_EQ(parser.initParser(nullptr), 0);
  std::string buf = R"({"a":[{"b":-1}]})";
  int32_t length = static_cast<int32_t>(buf.size());
  EXPECT_EQ(parser.parseBuffer(buf.data(), &length), BRERROR_INVALID_ARGUMENT);
  EXPECT_EQ(length, 11);
  std::string more = R"("c":"d"})";
  length = static_cast<int32_t>(more.size());
  // The later call returns the same error and adds no second log line.
  EXPECT_EQ(parser.parseBuffer(more.data(), &length), BRERROR_INVALID_ARGUMENT);
  // The unfinished list and map were never attached and are released with
  // the parser (the sanitizer run checks for leaks).
  EXPECT_EQ(parser.getMap()->getMapSize(), 0u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "HBJSON|2|BAD CHARACTER IN STATE 3 - 'MAPVAL': '-' @ 11\n");
}

TEST(HbJsonParse, DepthExceededIsLogged) {
  BRLogCapture log(BRLOG_INFO);
  // The 32nd '[' sits at offset 36, the first being at 5. With the root map and 31 lists the depth
  // is 32, so that list cannot open and the log shows 32 in ARRAYVAL.
  Result r = parseWhole("{\"a\":" + std::string(40, '['));
  EXPECT_EQ(r.rc, BRERROR_NO_MEMORY);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "HBJSON|2|DEPTH EXCEEDED IN STATE 32 - 'ARRAYVAL': '[' @ 36\n");
}

TEST(HbJsonParse, StringSplitInTheMiddleIsKeptForTheNextCall) {
  HBJSONParser parser;
  ASSERT_EQ(parser.initParser(nullptr), 0);
  char buf[64] = R"({"name":"Ann )";
  int32_t length = static_cast<int32_t>(strlen(buf));
  // The value runs to the end, so the parser moves its start, opening quote included, to the front
  // of buf and reports its 5 bytes.
  ASSERT_EQ(parser.parseBuffer(buf, &length), BRERROR_TRY_AGAIN);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "\"Ann ");
  // The rest is appended right after the kept text; buf has room for both.
  strcpy(buf + length, R"(Lee"})");
  length += 5;
  ASSERT_EQ(parser.parseBuffer(buf, &length), 0);
  EXPECT_TRUE(parser.isFinished());
  EXPECT_STREQ(parser.getMap()->getStringAtKey("name"), "Ann Lee");
}

TEST(HbJsonParse, EverySplitPointGivesTheSameResult) {
  std::vector<std::string> docs = {R"({"q":"say \"hi\"", k : [1, 'two', {"x":[]}], "e":{}})"};
  DocGenerator gen(5, false);
  // A hand-written document with an escaped quote, single quotes and a bare key, then 30 generated
  // ones.
  for (int i = 0; i < 30; i++) docs.push_back(gen.make());
  for (const std::string &doc : docs) {
    Result whole = parseWhole(doc);
    ASSERT_EQ(whole.rc, 0) << doc;
    ASSERT_TRUE(whole.finished) << doc;
    // Split 0 feeds an empty first piece and split == size an empty last one; every split must
    // give the whole-text result.
    for (size_t split = 0; split <= doc.size(); split++) {
      Result r = parsePieces(doc, {split});
      ASSERT_EQ(r.rc, 0) << split << " " << doc;
      ASSERT_TRUE(r.finished) << split << " " << doc;
      ASSERT_EQ(r.value, whole.value) << split << " " << doc;
    }
    // One byte per call, so every string and token is carried over many calls.
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < doc.size(); i++) everyByte.push_back(i);
    Result bytes = parsePieces(doc, everyByte);
    EXPECT_EQ(bytes.value, whole.value) << doc;
  }
}

TEST(HbJsonParse, MatchesNlohmannInsideTheSubset) {
  DocGenerator gen(9, true);
  for (int i = 0; i < 300; i++) {
    std::string doc = gen.make();
    Result r = parseWhole(doc);
    ASSERT_EQ(r.rc, 0) << doc;
    // Scalars become their text so nlohmann's reading matches what the parser stores.
    Json oracle = asStrings(Json::parse(doc));
    // Duplicate keys keep nlohmann's first position; compare unordered then.
    EXPECT_EQ(nlohmann::json(r.value), nlohmann::json(oracle)) << doc;
  }
}

TEST(HbJsonParse, StateNames) {
  // 12 is one past FINISHED and -1 is below TOP; both map to UNKNOWN.
  EXPECT_STREQ(HBJSONParser::getStateName(HBJSONParser::TOP), "TOP");
  EXPECT_STREQ(HBJSONParser::getStateName(HBJSONParser::QSTRING), "QSTRING");
  EXPECT_STREQ(HBJSONParser::getStateName(HBJSONParser::FINISHED), "FINISHED");
  EXPECT_STREQ(HBJSONParser::getStateName(12), "UNKNOWN");
  EXPECT_STREQ(HBJSONParser::getStateName(-1), "UNKNOWN");
}

TEST(HbJsonMap, TypedMapShape) {
  HBMap *map = nullptr;
  const std::string original = R"({"s":"x","l":["a",{"k":"v"},[]],"m":{"n":"1"}})";
  std::string doc = original;
  // On success the wrapper returns the bytes consumed, here the whole text.
  ASSERT_EQ(HBJSON__parseBuffer(&map, doc.data(), static_cast<int32_t>(doc.size())),
            static_cast<brerror_t>(doc.size()));
  // held releases the one reference the wrapper handed over.
  HBRef<HBMap> held(map);
  EXPECT_EQ(fromMap(map), Json::parse(original));
  EXPECT_EQ(map->getFlags() & HBMAP_FLAG_INSERTION_ORDER, HBMAP_FLAG_INSERTION_ORDER);
  hbtype_t type = HBTYPE_ANY;
  void *value = nullptr;
  ASSERT_EQ(map->getAtKey("s", &type, &value), 0);
  EXPECT_EQ(type, HBTYPE_STRING);
  type = HBTYPE_ANY;
  ASSERT_EQ(map->getAtKey("m", &type, &value), 0);
  EXPECT_EQ(type, HBTYPE_IID_IHBMAP);
  HBMap *child = nullptr;
  ASSERT_EQ(
      static_cast<IHBMap *>(value)->getifc(HBTYPE_CID_HBMAP, reinterpret_cast<void **>(&child)), 0);
  // The child is built on the root's arena.
  EXPECT_EQ(child->getAllocator(), map->getAllocator());
  EXPECT_EQ(child->getFlags() & HBMAP_FLAG_INSERTION_ORDER, HBMAP_FLAG_INSERTION_ORDER);
  child->dnref();
  static_cast<IHBMap *>(value)->dnref();
  // The list is at its first element once the array has closed.
  IHBIter *list = nullptr;
  // Asking getAtKey for a given type hands the iterator interface straight back.
  ASSERT_EQ(map->getAtKey("l", HBTYPE_IID_IHBITER, reinterpret_cast<void **>(&list)), 0);
  IHBStr *first = nullptr;
  // A typed request makes HBListIterator::getNext ask the element for IHBStr through getifc.
  ASSERT_EQ(list->getNext(&(type = HBTYPE_IID_IHBSTR), reinterpret_cast<void **>(&first)), 0);
  EXPECT_STREQ(first->getString(), "a");
  first->dnref();
  list->dnref();
}

TEST(HbJsonMap, InitParserUsesTheGivenMap) {
  // A caller's map on a 512/512-byte arena; the parser's own reference goes at cleanupParser, and
  // the members stay in the map.
  HBRef<HBMap> mine(new HBMap(nullptr, 512, 512, nullptr));
  HBJSONParser parser;
  ASSERT_EQ(parser.initParser(mine.get()), 0);
  std::string doc = R"({"a":"b"})";
  int32_t length = static_cast<int32_t>(doc.size());
  ASSERT_EQ(parser.parseBuffer(doc.data(), &length), 0);
  parser.cleanupParser();
  EXPECT_EQ(parser.getMap(), nullptr);
  EXPECT_STREQ(mine->getStringAtKey("a"), "b");
  EXPECT_EQ(mine->getFlags() & HBMAP_FLAG_INSERTION_ORDER, HBMAP_FLAG_INSERTION_ORDER);
}

TEST(HbJsonMap, ParseBufferErrors) {
  struct {
    std::string doc;
    brerror_t rc;
  } cases[] = {
      {R"({"a":"b")", BRERROR_TRY_AGAIN},
      {R"({"a":"b)", BRERROR_TRY_AGAIN},
      {"", BRERROR_TRY_AGAIN},
      {R"({"a":1.5})", BRERROR_INVALID_ARGUMENT},
      {R"({"a":"b"}, )", BRERROR_BAD_STATE},
  };
  for (auto &c : cases) {
    HBMap *map = nullptr;
    // Every failure here, including the empty text that counts as unfinished, leaves *out null.
    EXPECT_EQ(HBJSON__parseBuffer(&map, c.doc.data(), static_cast<int32_t>(c.doc.size())), c.rc)
        << c.doc;
    EXPECT_EQ(map, nullptr);
  }
}

TEST(HbJsonMap, StreamInRandomPiecesMatchesTheBuffer) {
  std::mt19937 rng(4);
  DocGenerator gen(21, false);
  for (int i = 0; i < 20; i++) {
    std::string doc = gen.make();
    ScriptedStream *stream = ScriptedStream::create();
    for (size_t pos = 0; pos < doc.size();) {
      // Pieces of 1 to 40 bytes, so strings and tokens are often cut.
      size_t n = 1 + rng() % 40;
      stream->data(doc.substr(pos, n));
      pos += n;
    }
    HBMap *map = nullptr;
    ASSERT_EQ(HBJSON__parseStream(&map, stream), 0) << doc;
    EXPECT_EQ(fromMap(map), parseWhole(doc).value) << doc;
    map->dnref();
    stream->dnref();
  }
}

TEST(HbJsonMap, StreamErrors) {
  BRLogCapture log(BRLOG_INFO);
  struct Case {
    std::vector<std::string> pieces;
    brerror_t readError;
    brerror_t rc;
  } cases[] = {
      {{R"({"a":"b"})"}, 0, 0},
      {{R"({"a":"b")"}, 0, BRERROR_TRY_AGAIN},
      {{R"({"a":"unterminated)"}, 0, BRERROR_TRY_AGAIN},
      {{R"({"a":["b",)"}, BRERROR_CONNECTION_RESET, BRERROR_CONNECTION_RESET},
      {{"{\"a\":\"" + std::string(5000, 'x') + "\"}"}, 0, BRERROR_NO_SPACE},
      {{"{\"a\":\"" + std::string(4000, 'x') + "\"}"}, 0, 0},
      {{R"({"a":)", "-1}"}, 0, BRERROR_INVALID_ARGUMENT},
  };
  // Cases: a stream ending before the root closes gives -2; a read error after some data comes
  // back as it is; a 5,000-byte string cannot fit the 4,096-byte buffer (-12) while 4,000 bytes
  // can; a bad character arriving in a later read gives -6.
  for (const Case &c : cases) {
    ScriptedStream *stream = ScriptedStream::create();
    for (const std::string &p : c.pieces) stream->data(p);
    if (c.readError) stream->fail(c.readError);
    HBMap *map = nullptr;
    EXPECT_EQ(HBJSON__parseStream(&map, stream), c.rc) << c.pieces[0].substr(0, 20);
    if (map) map->dnref();
    // Only a successful parse hands out a map.
    EXPECT_EQ(map != nullptr, c.rc == 0);
    stream->dnref();
  }
  // The buffer-room message is logged at level 1, giving the buffer's size.
  bool roomLine = false;
  for (const auto &l : log.lines)
    roomLine |= l == "HBJSON|1|NOT ENOUGH BUFFER ROOM TO PARSE: 4096\n";
  EXPECT_TRUE(roomLine);
}

namespace {

// A document of one member written by the writer and read back by the
// parser, with the kept escapes decoded.
std::string roundTrip(const std::string &value) {
  std::string doc = "{\"v\":";
  HBJSON__appendQuoted(&doc, value.c_str());
  doc += "}";
  HBMap *map = nullptr;
  // Marker strings instead of the value show which step failed.
  if (HBJSON__parseBuffer(&map, doc.data(), static_cast<int32_t>(doc.size())) < 0) return "<parse>";
  std::string text = map->getStringAtKey("v") ? map->getStringAtKey("v") : "<absent>";
  map->dnref();
  int32_t length = static_cast<int32_t>(text.size());
  // Needed because the parser keeps every escape but \" as written.
  if (HBJSON__decodeEscapes(text.data(), &length) < 0) return "<decode>";
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

TEST(HbJsonWrite, EveryTextSurvivesWriterParserAndDecoding) {
  std::string every;
  // Bytes 1 to 255; 0 is left out because a C text ends there.
  for (int c = 1; c < 256; c++) every.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "",
      "plain",
      "a\"b\\c",
      "line\nbreak\r\ttab",
      "\\\"",
      "ends with \\",
      "\"",
      "\x01\x1f\b\f",
      "caf\xc3\xa9 \xf0\x9f\x93\xb7",
      "\xef\xbb\xbf",
      every,
  };
  for (const std::string &value : cases) {
    SCOPED_TRACE(value);
    std::string doc;
    HBJSON__appendQuoted(&doc, value.c_str());
    // The writer's text is JSON as others read it, not only as ours does.
    if (value != every) {
      EXPECT_EQ(Json::parse(doc).get<std::string>(), value);
    }
    EXPECT_EQ(roundTrip(value), value);
  }
}

TEST(HbJsonWrite, DecodingTakesEveryEscapeAndRefusesTheRest) {
  struct {
    const char *in;
    const char *out;  // null: refused, text unchanged
  } cases[] = {
      {"a\\/b", "a/b"},
      {"\\u00e9\\u20AC", "\xc3\xa9\xe2\x82\xac"},
      {"\\ud83d\\udcf7", "\xf0\x9f\x93\xb7"},
      {"\\ufeff", "\xef\xbb\xbf"},
      {"\\x41", nullptr},
      {"\\u0000", nullptr},
      {"\\u12", nullptr},
      {"\\ud83d", nullptr},
      {"\\ud83dx\\udcf7", nullptr},
      {"\\udcf7", nullptr},
      {"cut\\", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    int32_t length = static_cast<int32_t>(text.size());
    brerror_t rc = HBJSON__decodeEscapes(text.data(), &length);
    if (!c.out) {
      EXPECT_EQ(rc, BRERROR_INVALID_ARGUMENT);
      EXPECT_EQ(text, c.in);
      continue;
    }
    ASSERT_EQ(rc, BRERROR_NONE);
    EXPECT_EQ(std::string(text.c_str(), static_cast<size_t>(length)), c.out);
  }
}
