// The reconcile functions against a context of the test's own: which
// fields are found or made, the result's layout for each mask, and every
// failure coming back as the result.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "language/nl/reconcile/reconcile.h"

namespace kelto::nl {
namespace {

using text::tagNFOID;

// A context whose fields, versions and failures the test sets.
struct TestContext {
  SrvRecContext base{};  // first: the module sees only this
  std::map<std::string, tagNFOID> fields;
  std::vector<std::pair<std::string, text::CharStyleRecord>> created;
  std::map<int32_t, std::vector<std::pair<int32_t, std::string>>> versions;  // elements: code, text
  std::vector<std::string> result;  // the elements written, as "text:..", "para", "on:Name", "off:Name"
  int handed = 0;                   // elements handed by the last read version
  int ended = 0;
  int32_t failCreate = 0, failBegin = 0, failRead = 0, failEnd = 0;
  int failWriteAt = -1;  // the write element call (from 0) that fails
  bool ignoreStop = false;      // read version goes on after its callback answers 0
  int32_t stoppedAnswer = 0;    // what read version answers when its callback stopped it
  int writes = 0;

  TestContext() {
    base.FindField = [](SrvRecContext* c, const char* name, tagNFOID* id) -> int32_t {
      auto& self = Self(c);
      auto it = self.fields.find(name);
      if (it == self.fields.end()) return 5;
      *id = it->second;
      return 0;
    };
    base.CreateField = [](SrvRecContext* c, const char* name, tagNFOID* id, const text::CharStyleRecord* f) -> int32_t {
      auto& self = Self(c);
      if (self.failCreate) return self.failCreate;
      self.created.emplace_back(name, *f);
      *id = tagNFOID{{static_cast<uint32_t>(100 + self.fields.size()), 0, 0, 1}};
      self.fields[name] = *id;
      return 0;
    };
    base.ReadVersion = [](SrvRecContext* c, int32_t version, text::FIFPROC proc, void* client) -> int32_t {
      auto& self = Self(c);
      if (self.failRead) return self.failRead;
      self.handed = 0;
      bool stopped = false;
      for (const auto& [code, data] : self.versions[version]) {
        ++self.handed;
        intptr_t ptr = code == text::kFifText ? reinterpret_cast<intptr_t>(data.data()) : 0;
        if (proc(client, code, ptr, static_cast<intptr_t>(data.size())) == 0) {
          stopped = true;
          if (!self.ignoreStop) break;
        }
      }
      return stopped ? self.stoppedAnswer : 0;
    };
    base.BeginResult = [](SrvRecContext* c, intptr_t* result) -> int32_t {
      auto& self = Self(c);
      *result = 77;
      return self.failBegin;
    };
    base.WriteElement = [](SrvRecContext* c, intptr_t result, int32_t code, intptr_t ptr, intptr_t len) -> int32_t {
      auto& self = Self(c);
      EXPECT_EQ(result, 77);
      if (self.writes++ == self.failWriteAt) return 9;
      if (code == text::kFifText) {
        self.result.push_back("text:" + std::string(reinterpret_cast<const char*>(ptr), static_cast<size_t>(len)));
      } else if (code == text::kFifParaEnd) {
        self.result.push_back("para");
      } else if (code == text::kFifField) {
        const tagNFOID& id = *reinterpret_cast<const tagNFOID*>(len);
        std::string name = "?";
        for (const auto& [n, i] : self.fields)
          if (i == id) name = n;
        self.result.push_back((ptr ? "on:" : "off:") + name);
      } else {
        self.result.push_back("code:" + std::to_string(code));
      }
      return 0;
    };
    base.EndResult = [](SrvRecContext* c, intptr_t) -> int32_t {
      auto& self = Self(c);
      ++self.ended;
      return self.failEnd;
    };
    versions[SRVREC_ORIGINAL_MASTER] = {{text::kFifText, "old"}};
    versions[SRVREC_SHADOW] = {{text::kFifText, "mine"}, {text::kFifParaEnd, ""}, {text::kFifText, "more"}};
    versions[SRVREC_NEW_MASTER] = {{text::kFifText, "new"}};
  }

  static TestContext& Self(SrvRecContext* c) { return *reinterpret_cast<TestContext*>(c); }
  SrvRecContext* get() { return &base; }
};

using Layout = std::vector<std::string>;

TEST(Reconcile, EachMaskGivesItsVersionsInTheirFieldsInOrder) {
  struct Case {
    uint32_t mask;
    Layout layout;
  };
  const Case cases[] = {
      {7, {"on:Shadow", "text:mine", "para", "text:more", "para", "off:Shadow", "on:Original Master", "text:old",
           "para", "off:Original Master", "on:New Master", "text:new", "off:New Master"}},
      {4, {"on:Shadow", "text:mine", "para", "text:more", "off:Shadow"}},
      {3, {"on:Original Master", "text:old", "para", "off:Original Master", "on:New Master", "text:new",
           "off:New Master"}},
      {0xFFFFFFF8, {}},  // no version bit: nothing but the result's begin and end
  };
  for (const Case& c : cases) {
    TestContext context;
    ASSERT_EQ(SrvRec_ReconcileInit(0, c.mask, context.get()), 0);
    EXPECT_EQ(SrvRec_ReconcileText(0, 0, context.get()), 0);
    EXPECT_EQ(context.result, c.layout) << c.mask;
    EXPECT_EQ(context.ended, 1);
    EXPECT_EQ(SrvRec_ReconcileTerminate(context.get()), 0);
    EXPECT_EQ(context.base.module[0], 0);
  }
}

TEST(Reconcile, FieldsAreMadeWithTheirFormatsOnlyWhenMissing) {
  TestContext context;
  ASSERT_EQ(SrvRec_ReconcileInit(0, 0xFFFFFFFF, context.get()), 0);
  ASSERT_EQ(context.created.size(), 3u);  // never "Invalid"
  struct Expected {
    const char* name;
    uint32_t mask, colour;
    uint8_t strike, hidden;
  };
  const Expected expected[] = {{"New Master", 0x400, 0x0000FF, 0, 0},
                               {"Original Master", 0x418, 0x0000FF, 1, 1},
                               {"Shadow", 0x400, 0xFF0000, 0, 0}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& [name, f] = context.created[i];
    EXPECT_EQ(name, expected[i].name);
    EXPECT_EQ(f.size, 68u);
    EXPECT_EQ(f.mask, expected[i].mask) << name;
    EXPECT_EQ(f.colour, expected[i].colour) << name;
    EXPECT_EQ(f.background, 0x1000000u);
    EXPECT_EQ(f.attr[3], expected[i].strike);
    EXPECT_EQ(f.attr[4], expected[i].hidden);
  }
  SrvRec_ReconcileTerminate(context.get());

  // A second run finds them all.
  context.created.clear();
  ASSERT_EQ(SrvRec_ReconcileInit(0, 7, context.get()), 0);
  EXPECT_TRUE(context.created.empty());
  EXPECT_EQ(SrvRec_ReconcileText(0, 0, context.get()), 0);
  EXPECT_EQ(context.result.front(), "on:Shadow");
  SrvRec_ReconcileTerminate(context.get());
}

TEST(Reconcile, EveryFailureIsTheResultAndNoResultIsStoredAfterIt) {
  struct Case {
    const char* what;
    void (*arrange)(TestContext&);
    int32_t expected;
    int ended;
  };
  const Case cases[] = {
      {"begin result", [](TestContext& c) { c.failBegin = 4; }, 4, 0},
      {"read version", [](TestContext& c) { c.failRead = 5; }, 5, 0},
      {"write element", [](TestContext& c) { c.failWriteAt = 2; }, 9, 0},
      {"end result", [](TestContext& c) { c.failEnd = 6; }, 6, 1},
      // An element the encoder cannot store (a character format without its
      // record) ends the version: it is not cut short quietly.
      {"encoder", [](TestContext& c) {
         c.versions[SRVREC_SHADOW] = {{text::kFifText, "a"}, {text::kFifCharFormat, ""}, {text::kFifText, "lost"}};
       }, 1, 0},
      // The encoder's error stays the result when the reader goes on past the
      // stop or answers a code of its own for it.
      {"encoder, reader going on", [](TestContext& c) {
         c.versions[SRVREC_SHADOW] = {{text::kFifText, "a"}, {text::kFifCharFormat, ""}, {text::kFifText, "lost"}};
         c.ignoreStop = true;
       }, 1, 0},
      {"encoder, reader answering", [](TestContext& c) {
         c.versions[SRVREC_SHADOW] = {{text::kFifText, "a"}, {text::kFifCharFormat, ""}, {text::kFifText, "lost"}};
         c.stoppedAnswer = 1029;
       }, 1, 0},
  };
  for (const Case& c : cases) {
    TestContext context;
    ASSERT_EQ(SrvRec_ReconcileInit(0, 7, context.get()), 0);
    c.arrange(context);
    EXPECT_EQ(SrvRec_ReconcileText(0, 0, context.get()), c.expected) << c.what;
    EXPECT_EQ(context.ended, c.ended) << c.what;
    SrvRec_ReconcileTerminate(context.get());
  }
  // The encoder's failure also stopped the reading at the element.
  TestContext context;
  context.versions[SRVREC_SHADOW] = {{text::kFifText, "a"}, {text::kFifCharFormat, ""}, {text::kFifText, "lost"}};
  ASSERT_EQ(SrvRec_ReconcileInit(0, 4, context.get()), 0);
  EXPECT_NE(SrvRec_ReconcileText(0, 0, context.get()), 0);
  EXPECT_EQ(context.handed, 2);
  EXPECT_TRUE(context.result.empty());
  SrvRec_ReconcileTerminate(context.get());

  TestContext failing;
  failing.failCreate = 3;
  EXPECT_EQ(SrvRec_ReconcileInit(0, 1, failing.get()), 3);
  SrvRec_ReconcileTerminate(failing.get());
}

}  // namespace
}  // namespace kelto::nl
