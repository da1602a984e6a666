// The stored tables as the build compiles them, the table compiler's refusal
// of bad sources, and the loading done by NL_Init.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "language/nl/nl.h"
#include "language/nl/src/language_tables.h"
#include "language/nl/src/sort_keys.h"
#include "language/nl/tablegen/table_compiler.h"
#include "language/nl/tests/test_module.h"

namespace kelto::nl {

using namespace nltest;
namespace tg = nl::tablegen;

namespace {

// Checks the stored language tables at three levels: the raw bytes the build produced, the table
// compiler's answers to source text, and the loader and service calls that read the result. The
// byte tests walk tables obtained through TableBytes, while the loader tests wrap the real table
// finder and swap a single table for bytes built in the test. The service tests depend on
// process-wide state: which module is selected, which tables are hidden and how often NL_Init has
// been called. A test that hides a table therefore has to show it again, and each successful
// NL_Init needs its NL_Terminate.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Entries of a SORT_TABLE: pairs of zero-terminated texts up to an empty source.
size_t SortEntries(const std::vector<uint8_t>& b) {
  // A pair counts as one entry: the bytes a 0 b 0 0 give one, because the scan jumps over both
  // texts and then meets the empty source. The length limit keeps strnlen from reading past a text
  // that has no zero.
  size_t n = 0, i = 0;
  while (i < b.size() && b[i] != 0) {
    i += strnlen(reinterpret_cast<const char*>(&b[i]), b.size() - i) + 1;
    i += strnlen(reinterpret_cast<const char*>(&b[i]), b.size() - i) + 1;
    ++n;
  }
  return n;
}

size_t Words(const std::vector<uint8_t>& b) {
  size_t n = 0;
  // The step expression jumps over a word and its zero, so i stands on the first letter of the
  // next word; an empty word or the end of the bytes stops the count.
  for (size_t i = 0; i < b.size() && b[i] != 0; i += strnlen(reinterpret_cast<const char*>(&b[i]), b.size() - i) + 1) ++n;
  return n;
}

TEST(LanguageTables, StoredSizesAndCounts) {
  struct Case {
    Module module;
    const char* name;
    size_t sortEntries, dateRows;
  };
  for (Case c : {Case{Module::kEnu, "Kelto US English Server Extension Module. Version 1.00", 137, 42},
                 Case{Module::kEng, "Kelto UK English Server Extension Module. Version 1.00", 138, 54}}) {
    SCOPED_TRACE(Name(c.module));
    const auto& info = TableBytes(c.module, "INFO_TABLE");
    // The name's 54 characters and their zero fill 55 of the 63 bytes, leaving eight after the
    // text.
    ASSERT_EQ(info.size(), 63u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data()), c.name);
    EXPECT_EQ(SortEntries(TableBytes(c.module, "SORT_TABLE")), c.sortEntries);
    const auto& index = TableBytes(c.module, "INDEX_TABLE");
    // Five bytes for each of 256 characters make 1280, and one more byte follows at offset 1280.
    // The entry of 'a' (97) thus starts at 485, and the third byte of the apostrophe's entry (39)
    // is at 197.
    ASSERT_EQ(index.size(), 1281u);
    EXPECT_EQ(index[1280], '?');
    EXPECT_EQ(index['a' * 5], 0x22);
    EXPECT_EQ(index['\'' * 5 + 2], 0x22);  // masks stored with bit 5 set
    EXPECT_EQ(TableBytes(c.module, "EQUIVALENTS_TABLE"), (std::vector<uint8_t>{0, 0, 0, 0}));
    // A grammar table opens with its row count in two bytes, low byte first; only the date count
    // differs between the modules.
    EXPECT_EQ(U16(TableBytes(c.module, "DATE_PARSE_INFO"), 0), c.dateRows);
    EXPECT_EQ(U16(TableBytes(c.module, "TIME_PARSE_INFO"), 0), 8);
    EXPECT_EQ(U16(TableBytes(c.module, "LONG_PARSE_INFO"), 0), 5);
    EXPECT_EQ(U16(TableBytes(c.module, "DOUBLE_PARSE_INFO"), 0), 17);
    const auto& go = TableBytes(c.module, "DEFAULT_GOWORDS");
    EXPECT_EQ(go.size(), 4099u);
    EXPECT_EQ(Words(go), 689u);
  }
}

TEST(LanguageTables, UkModuleDiffersInSuperscriptsOrdinalAndCurrency) {
  UseModule(Module::kEng);
  {
    // The inner block ends this object's life before the US module is loaded. NL_Init counts its
    // calls, so the UK tables are released by the matching NL_Terminate before the second load.
    LoadedModule loaded(Module::kEng);
    EXPECT_NE(NL_IsUpper(0xB9), 0);  // case 7: the upper case of "1"
    uint8_t one[9], sup[9];
    int32_t n1 = 0, n2 = 0;
    NL_ConvertStringToSortKey("1", 1, 1, one, sizeof one, &n1);
    NL_ConvertStringToSortKey("\xB9", 1, 1, sup, sizeof sup, &n2);
    // Only the first n2 bytes are compared, since the array is not initialised and the rest of it
    // has no defined content. The same character gives 7 as its second byte here and 2 in the US
    // module below.
    EXPECT_EQ(std::vector<uint8_t>(sup, sup + n2), (std::vector<uint8_t>{'1', 7}));
    NL_ConvertStringToSortKey("\xBA", 1, 1, sup, sizeof sup, &n2);
    EXPECT_EQ(std::vector<uint8_t>(sup, sup + n2), (std::vector<uint8_t>{'o', 2}));
    char picture[16];
    NL_GetDoublePictureString(8, picture, sizeof picture, nullptr);
    EXPECT_STREQ(picture, "\xA3,.2");
  }
  LoadedModule loaded(Module::kEnu);
  uint8_t key[9];
  int32_t n = 0;
  NL_ConvertStringToSortKey("\xB9", 1, 1, key, sizeof key, &n);
  EXPECT_EQ(std::vector<uint8_t>(key, key + n), (std::vector<uint8_t>{'1', 2}));
  NL_ConvertStringToSortKey("\xBA", 1, 1, key, sizeof key, &n);
  EXPECT_EQ(std::vector<uint8_t>(key, key + n), (std::vector<uint8_t>{1, 1, 0xBA}));  // unmapped in US English
}

TEST(TableCompiler, RefusesBadSourcesWithTheLine) {
  struct Case {
    const char* what;
    std::function<void()> compile;
    const char* message;
  };
  const Case cases[] = {
      {"sort group", [] { tg::CompileSortTable("\"a\" = \"a\" 9\n"); }, "line 1"},
      {"sort base below 20", [] { tg::CompileSortTable("# c\n\"a\" = 5 9 3\n"); }, "line 2"},
      {"long source", [] { tg::CompileSortTable("\"abcd\" = \"a\" 9 3\n"); }, "1 to 3"},
      {"index twice", [] { tg::CompileIndexTable("\"a\" letter 3 0 0 3\n\"a\" 0 0 0 0 0\n"); }, "line 2"},
      {"index mask", [] { tg::CompileIndexTable("\"a\" letter 4 0 0 3\n"); }, "mask"},
      {"keyword length", [] { tg::CompileKeywords(std::string("\"") + std::string(50, 'k') + "\" 1\n"); }, "49"},
      {"unknown word", [] { tg::CompileGrammar(tg::GrammarKind::kDate, "\"x\" = q\n", ""); }, "unknown class word q"},
      {"not a keyword", [] { tg::CompileGrammar(tg::GrammarKind::kDate, "\"x\" = d \"/\"\n", ""); }, "not a keyword"},
      {"missing sample", [] { tg::CompileGrammar(tg::GrammarKind::kLong, "\"x\" = digits\n", ""); }, "sample"},
      {"21 words",
       [] {
         // Builds a row of 21 class words, one more than the limit named in the expected message.
         std::string row = "\"x\" =";
         for (int i = 0; i < 21; ++i) row += " d";
         tg::CompileGrammar(tg::GrammarKind::kDate, row, "");
       },
       "at most 20"},
      {"12 months", [] { tg::CompileMonthNames("\"Error\" \"Err\"\n"); }, "13 lines"},
      {"open quote", [] { tg::CompileKeywords("\"of 1\n"); }, "closing quote"},
      {"outside 1252", [] { tg::CompileKeywords("\"\xE2\x82\xAC\xE4\xB8\x80\" 1\n"); }, "1252"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.compile();
      // Reached only when the compiler returns normally, so a source that is accepted fails the
      // test.
      ADD_FAILURE() << "accepted";
    } catch (const tg::SourceError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(TableLoader, RefusesDamagedTables) {
  // A grammar row of 21 words, a sort table without its end, an index table
  // one byte short, keywords that claim more entries than they hold.
  std::vector<uint8_t> row21 = {1, 0, 'x', 0};
  // The row is well formed apart from its length: a count of 1, the text "x", 21 words of four
  // bytes and a zero word to end it, 92 bytes in all.
  for (int i = 0; i < 21; ++i) row21.insert(row21.end(), {0, 0, 0, 0x20});
  row21.insert(row21.end(), {0, 0, 0, 0});
  struct Case {
    const char* table;
    std::vector<uint8_t> bytes;
  };
  // The sort bytes stop inside the second text of the pair, before its zero. The keyword bytes
  // announce five entries but hold only "am" with its four-byte value.
  const Case cases[] = {
      {"DATE_PARSE_INFO", row21},
      {"SORT_TABLE", {'a', 0, 'a', 9, 3}},
      {"INDEX_TABLE", std::vector<uint8_t>(1280, 0x20)},
      {"TIME_KEYWORDS", {5, 0, 'a', 'm', 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    nl::TableFinder real = nl::ModuleTableFinder();
    // Replaces just the table under test and passes other names to the real finder, so the name in
    // r.missing must be that of the damaged table. The lambda refers to c and real, which both
    // outlive the load.
    nl::TableFinder damaged = [&](std::string_view name) -> std::optional<std::span<const uint8_t>> {
      if (name == c.table) return std::span<const uint8_t>(c.bytes);
      return real(name);
    };
    nl::LanguageTables tables;
    nl::LoadResult r = nl::LoadTables(damaged, tables);
    // A table that is present but malformed is reported with the same code as an absent one.
    EXPECT_EQ(r.code, nl::kLoadMissing);
    EXPECT_EQ(r.missing, c.table);
  }
}

TEST(TableLoader, LongestSourceIsTriedFirst) {
  // A table in which "ch" sorts as one letter after "c", listed after "c".
  tg::Bytes sort = tg::CompileSortTable("\"c\" = \"c\" 9 3\n\"h\" = \"h\" 9 3\n\"ch\" = \"c\" 9 3 \"z\" 9 3\n");
  nl::TableFinder real = nl::ModuleTableFinder();
  nl::TableFinder finder = [&](std::string_view name) -> std::optional<std::span<const uint8_t>> {
    if (name == "SORT_TABLE") return std::span<const uint8_t>(sort);
    return real(name);
  };
  // May follow the creation of the finder, because the finder looks up the selected module at each
  // call.
  UseModule(Module::kEnu);
  nl::LanguageTables tables;
  ASSERT_EQ(nl::LoadTables(finder, tables).code, 0);
  // "ch" becomes c and z, and the last "c" stays c, giving "czc". Trying the rows in their listed
  // order would match "c" first and give "chc".
  EXPECT_EQ(nl::SortKeyOf(tables.sort, "chc", false), "czc");
  EXPECT_EQ(nl::SortKeyOf(tables.sort, "hc", false), "hc");
  // The way back also prefers the longer match: c and z together return to "ch" before c alone is
  // considered.
  EXPECT_EQ(nl::TextOfSortKey(tables.sort, std::vector<uint8_t>{'c', 'z', 'c'}, false), "chc");
}

TEST(NlInit, CountsItsCallsAndReportsMissingTables) {
  UseModule(Module::kEnu);
  char error[512];
  ASSERT_EQ(NL_Init(error, sizeof error, 0), 0);
  ASSERT_EQ(NL_Init(error, sizeof error, 0), 0);
  NL_Terminate();
  EXPECT_EQ(NL_ToUpper('a'), 'A');  // still loaded: one call is left
  NL_Terminate();
  EXPECT_EQ(NL_ToUpper('a'), 'a');  // unloaded: characters pass unchanged

  HideTable("DEFAULT_GOWORDS");
  EXPECT_EQ(NL_Init(error, sizeof error, 0), NL_RESOURCE_MISSING);
  EXPECT_STREQ(error, "The go words table could not be loaded.");
  // Starts as a non-null pointer, so the null expected below must have been written by the failing
  // call.
  const char* table = "x";
  EXPECT_EQ(NL_GetDefaultGoWordsTable(&table, error, 8), NL_RESOURCE_MISSING);
  EXPECT_EQ(table, nullptr);
  EXPECT_STREQ(error, "The go ");  // cut to the buffer
  ShowAllTables();

  HideTable("SORT_TABLE");
  // Old text in the buffer shows that this failure clears it; unlike the go words, a missing sort
  // table brings no message.
  strcpy(error, "old");
  EXPECT_EQ(NL_Init(error, sizeof error, 0), NL_RESOURCE_MISSING);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(NL_ToUpper('a'), 'a');  // left uninitialised
  ShowAllTables();

  ASSERT_EQ(NL_Init(error, sizeof error, 0), 0);
  EXPECT_EQ(NL_GetDefaultGoWordsTable(&table, error, sizeof error), 0);
  // The words lie one after another, each with its own zero, so reading the pointer as a C string
  // yields just the first.
  EXPECT_STREQ(table, "the");
  NL_Terminate();
}

TEST(NlGetModuleInfo, NeedsNoInitAndCutsTheName) {
  UseModule(Module::kEng);
  char name[12];
  int32_t language = 0, codePage = 0;
  NL_GetModuleInfo(name, sizeof name, &language, &codePage);
  // Twelve bytes hold eleven characters and the terminating zero.
  EXPECT_STREQ(name, "Kelto UK En");
  EXPECT_EQ(language, 2057);
  EXPECT_EQ(codePage, 1252);
  // The outputs still hold the values of the first call, so the empty name and the zeros below
  // prove that they are overwritten.
  HideTable("INFO_TABLE");
  NL_GetModuleInfo(name, sizeof name, &language, &codePage);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(language, 0);
  EXPECT_EQ(codePage, 0);
  ShowAllTables();
}

TEST(GoWordHash, FoldsCaseAndHoldsTheFirstFifty) {
  LoadedModule loaded(Module::kEnu);
  nl::LanguageTables tables;
  ASSERT_EQ(nl::LoadTables(nl::ModuleTableFinder(), tables).code, 0);
  EXPECT_EQ(nl::GoWordHash::Hash("the"), 0x18Bu);  // worked by hand from the hash rule
  EXPECT_EQ(nl::GoWordHash::Hash("THE"), nl::GoWordHash::Hash("the"));
  EXPECT_EQ(nl::GoWordHash::Hash("ThE"), nl::GoWordHash::Hash("the"));
  EXPECT_LT(nl::GoWordHash::Hash("international"), 512u);
  for (const char* w : {"the", "THE", "The", "we", "of"}) EXPECT_TRUE(tables.goWordHash.Contains(w)) << w;
  // "th" and "then" differ from the stored "the" by one letter, so a match on the beginning of a
  // word would show up here.
  for (const char* w : {"part", "been", "brown", "th", "then"}) EXPECT_FALSE(tables.goWordHash.Contains(w)) << w;
  // Adding up the buckets shows that 50 words were hashed, although the stored list has 689.
  size_t hashed = 0;
  for (uint32_t b = 0; b < nl::GoWordHash::kBuckets; ++b) hashed += tables.goWordHash.Bucket(b).size();
  EXPECT_EQ(hashed, 50u);
}

}  // namespace

}  // namespace kelto::nl
