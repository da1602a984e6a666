// The record model: element streams turned into records (lists, lengths,
// runs, paragraphs, blocks and tables), the table grid, records read from a
// binder page (error records for those that fail) and from stored record
// text, and trimming.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "controls/core/library.h"
#include "controls/document/document.h"
#include "controls/document/record_model.h"
#include "lib/text/text_codes.h"
#include "lib/uiutil/uiutil.h"
#include "server/api/shell/registry_list.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::ctl {
namespace {

using namespace kelto::text;

// Checks how streams of elements become document records, and how records are read, replaced and
// trimmed. A test writes its stream as a list of El values, Build feeds them one by one to the
// record builder's callback, and Summary or Grid turns the result into a short string to compare.
// The tests on RecordModelTest need only a document and the resource module. Those on
// PageRecordsTest also start the manager and open a page, so that records come from an infobase or
// from stored record text. El holds bare addresses, so the text or structure behind one must
// outlive the Build call.
struct El {
  int32_t code;
  intptr_t ptr = 0, len = 0;
};
El Text(const char* s) { return {kFifText, reinterpret_cast<intptr_t>(s), static_cast<intptr_t>(std::strlen(s))}; }
const tagNFOID kId7{{7, 0, 0, 0}};
const tagNFOID kId8{{8, 0, 0, 0}};
// Only the address of the id is kept, so the argument must not be a temporary that ends before
// Build runs; the tests pass the constants above.
El Id(int32_t code, const tagNFOID& id) { return {code, reinterpret_cast<intptr_t>(&id), 0}; }
// Packs the columns into the top byte, the rows into the next and the header flags into the low 16
// bits, so Span(1, 0) is 0x01000000. The spans count extra cells: 1 means the cell takes two
// columns.
El Span(uint32_t columns, uint32_t rows, uint32_t header = 0) {
  return {kFifRowFormat, static_cast<intptr_t>((columns << 24) | (rows << 16) | header), 0};
}
constexpr El kPara{kFifParaEnd}, kCell{kFifCellEnd}, kRow{kFifRowEnd}, kTable{kFifTableBegin},
    kEnd{kFifTableEnd};

// Builds a record from the elements; the builder's error comes back.
std::unique_ptr<DocRecord> Build(DocumentInstance& doc, const std::vector<El>& elements, int32_t* error = nullptr) {
  // The order matters: elements go in until one is refused, then the error is looked at, and only
  // a record without an error is closed and finished.
  auto record = Doc_StartRecord();
  RecordBuilder b;
  b.doc = &doc;
  b.record = record.get();
  for (const El& e : elements)
    if (!Doc_ElementCallback(&b, e.code, e.ptr, e.len)) break;
  // Copied on success as well, so the caller reads 0 when nothing failed.
  if (error) *error = b.error;
  if (b.error) return nullptr;
  // A stream may leave its table open, as the random streams below do, so the table is ended here
  // before the record is finished.
  if (b.table) Doc_ElementCallback(&b, kFifTableEnd, 0, 0);
  Doc_FinishRecord(b);
  return record;
}

// Joins the lengths with commas, as in "3,2"; an empty list gives an empty string.
template <typename List>
std::string Lengths(const List& list) {
  std::string s;
  for (const auto& item : list) s += (s.empty() ? "" : ",") + std::to_string(item.length);
  return s;
}
// The text with control bytes as <n>, then the lengths of every list.
std::string Summary(const DocRecord& r) {
  std::string text;
  // The byte is read as unsigned, because a signed char of 128 or more would be negative and be
  // printed as a control byte.
  for (unsigned char c : r.Text()) text += c < 32 ? "<" + std::to_string(c) + ">" : std::string(1, char(c));
  return text + " r=" + Lengths(r.runs) + " p=" + Lengths(r.paragraphs) + " b=" + Lengths(r.blocks) +
         " l=" + Lengths(r.lines);
}

// Loads the string resources that error texts come from and gives each test a fresh document.
// TearDown takes the module away from the library before it detaches the library and frees the
// module.
class RecordModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uiutil::UiLib_AttachLibrary();
    resources_ = sys::LoadModule("KtcENU4.dll");
    uiutil::UiLib_SetResourceModule(resources_);
  }
  void TearDown() override {
    uiutil::UiLib_SetResourceModule(nullptr);
    uiutil::UiLib_DetachLibrary();
    sys::FreeModule(resources_);
  }
  DocumentInstance doc_;
  sys::ModuleHandle resources_ = nullptr;
};

TEST_F(RecordModelTest, ElementsBecomeTextAndLists) {
  struct Case {
    const char* name;
    std::vector<El> elements;
    const char* summary;
  };
  // The closing byte 12 is counted in every list, so even an empty record has length 1. In the
  // third case the first run holds a, 9 and 11, and the generated field's byte 17 starts a second
  // run with b and 12. In the case with a paragraph end inside a cell, the six bytes of the table
  // make one block and the closing byte another, while the paragraphs still split at 14 and 7.
  const std::vector<Case> cases = {
      {"empty record", {}, "<12> r=1 p=1 b=1 l=1"},
      {"paragraphs end blocks", {Text("ab"), kPara, Text("c")}, "ab<14>c<12> r=3,2 p=3,2 b=3,2 l=5"},
      {"tab, line break, object and generated field are one byte each",
       {Text("a"), {kFifTab, 5}, {kFifLineBreak}, {kFifGenerated, 2}, Text("b")},
       "a<9><11><17>b<12> r=3,3 p=6 b=6 l=6"},
      {"a destination marks one character", {Id(kFifDestination, kId7), Text("xy")}, "xy<12> r=1,2 p=3 b=3 l=3"},
      {"a table after a character ends its paragraph first",
       {Text("x"), kTable, Text("a"), kEnd}, "x<14>a<7><12> r=2,2,1 p=2,2,1 b=2,2,1 l=5"},
      {"a paragraph end inside a cell starts no block",
       {kTable, Text("a"), kPara, Text("b"), kCell, Text("c"), kEnd},
       "a<14>b<7>c<7><12> r=2,2,2,1 p=2,2,2,1 b=6,1 l=7"},
      {"cell and row ends outside a table end paragraphs", {Text("a"), kCell, Text("b"), kRow},
       "a<14>b<14><12> r=2,2,1 p=2,2,1 b=2,2,1 l=5"},
  };
  for (const Case& c : cases) {
    auto r = Build(doc_, c.elements);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(Summary(*r), c.summary) << c.name;
    // The stored length must agree with the text actually gathered, closing byte included.
    EXPECT_EQ(r->length, r->Text().size()) << c.name;
  }
}

TEST_F(RecordModelTest, RunsCarryTheirAttributes) {
  CharStyleRecord bold = Doc_NewCharFormat();
  bold.mask = kCharBold;
  bold.attr[0] = 1;
  // The stream gives four runs: x with the destination, y, z inside the field, and w together with
  // the closing byte. The last two elements add no text; they show up only in the record's flags.
  auto r = Build(doc_, {Id(kFifDestination, kId7), {kFifHit, 1}, {kFifCharFormat, reinterpret_cast<intptr_t>(&bold)},
                        Text("xy"), {kFifField, 1, reinterpret_cast<intptr_t>(&kId8)}, Text("z"),
                        {kFifField, 0, reinterpret_cast<intptr_t>(&kId8)}, {kFifHit, 0}, Text("w"),
                        {kFifTagged}, {kFifPageBreak}});
  ASSERT_NE(r, nullptr);
  // Gathered as pointers so that the runs can be checked by index.
  std::vector<const CharRun*> runs;
  for (const CharRun& run : r->runs) runs.push_back(&run);
  ASSERT_EQ(runs.size(), 4u);
  // The destination stays with the first character; the override and the
  // hit continue; the field covers only "z".
  EXPECT_EQ(runs[0]->destination, kId7);
  EXPECT_TRUE(runs[1]->destination.IsZero());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i]->own.mask, kCharBold) << i;
    EXPECT_TRUE(runs[i]->flags & kRunInHit) << i;
  }
  EXPECT_FALSE(runs[3]->flags & kRunInHit);
  EXPECT_TRUE(runs[1]->fields.empty());
  EXPECT_EQ(runs[2]->fields, std::vector<tagNFOID>{kId8});
  EXPECT_TRUE(runs[3]->fields.empty());
  EXPECT_EQ(r->flags, kRecTagged | kRecPageBreak);
}

TEST_F(RecordModelTest, LongTextFillsChunks) {
  const std::string text(600, 'q');
  auto r = Build(doc_, {Text(text.c_str())});
  ASSERT_NE(r, nullptr);
  std::vector<uint32_t> used;
  for (const TextChunk& c : r->chunks) used.push_back(c.used);
  // 600 characters and the closing byte make 601 bytes: two full chunks of 256 and 89 left over.
  EXPECT_EQ(used, (std::vector<uint32_t>{256, 256, 89}));
  EXPECT_EQ(r->length, 601u);
}

TEST_F(RecordModelTest, DamagedElementsStopTheRecord) {
  CharStyleRecord short_format = Doc_NewCharFormat();
  short_format.size = 20;
  // In order: a table begun inside a table, a character format with a size of 20, a null text with
  // a length, a negative length, and an object with no data. In the fourth stream the address 1
  // can't be read, so the length has to be refused before the pointer is used.
  const std::vector<std::vector<El>> streams = {
      {kTable, Text("a"), kTable},
      {{kFifCharFormat, reinterpret_cast<intptr_t>(&short_format)}},
      {{kFifText, 0, 5}},
      {{kFifText, 1, -1}},
      {{kFifObject, reinterpret_cast<intptr_t>(&kId7), 0}},
  };
  for (size_t i = 0; i < streams.size(); ++i) {
    int32_t error = 0;
    EXPECT_EQ(Build(doc_, streams[i], &error), nullptr) << i;
    EXPECT_EQ(error, kCtlFailed) << i;
  }
  // The loop leaves the text of the last stream's error behind, so the nested table is built again
  // to check its own message.
  int32_t error = 0;
  Build(doc_, streams[0], &error);
  EXPECT_STREQ(KtCtrl_GetErrorA(), uiutil::Res_LoadString(7));
}

// ---- The grid ----

// The grid as rows of cells: "a" a cell with text, "<" covered from the
// left, "^" covered from above, then the spans of the owners.
std::string Grid(const DocTable& t) {
  std::string s;
  uint32_t i = 0;
  for (const DocCell& c : t.cells) {
    // Testing i first keeps a separator from being put before the first cell; after that, each
    // multiple of the column count starts a new row.
    if (i && i % t.columns == 0) s += " / ";
    else if (i) s += " ";
    s += c.covered & kCoveredLeft ? "<" : c.covered & kCoveredAbove ? "^" : "c";
    // Zero spans are left out, so "c1x0 <" reads as an owner with one extra column and the cell it
    // covers.
    if (!c.covered && (c.column_span || c.row_span))
      s += std::to_string(c.column_span) + "x" + std::to_string(c.row_span);
    ++i;
  }
  return s;
}

// The reference points into the record, so the record must be kept while it is used. Throwing
// makes a missing table fail the test instead of following a null pointer.
const DocTable& OnlyTable(const DocRecord& r) {
  for (const DocBlock& b : r.blocks)
    if (b.table) return *b.table;
  throw std::runtime_error("no table");
}

TEST_F(RecordModelTest, GridFillsMergedAreasAndCountsHeaders) {
  struct Case {
    const char* name;
    std::vector<El> elements;
    const char* grid;
    uint32_t header_rows, header_columns;
  };
  // In the first case the second row has three cells, so b in the first row gets one extra column
  // to fill the gap. In the third the table has one row, so a row span of 3 is cut to 0. In the
  // last, a covers columns 0 and 1, and d starts in column 1 and reaches column 2, which gives
  // three header columns.
  const std::vector<Case> cases = {
      {"a short first row is widened from its last cell",
       {kTable, Text("a"), kCell, Text("b"), kRow, Text("c"), kCell, Text("d"), kCell, Text("e"), kEnd},
       "c c1x0 < / c c c", 0, 0},
      {"a row span covers the cell below",
       {kTable, Span(0, 1), Text("a"), kCell, Text("b"), kRow, Text("c"), kEnd}, "c0x1 c / ^ c", 0, 0},
      {"a row span past the last row is cut", {kTable, Span(0, 3), Text("a"), kCell, Text("b"), kEnd},
       "c c", 0, 0},
      {"a column span makes covered cells", {kTable, Span(1, 0), Text("a"), kCell, Text("b"), kEnd},
       "c1x0 < c", 0, 0},
      {"a header row with a row span makes two header rows",
       {kTable, Span(0, 1, kHeaderRow), Text("a"), kCell, Text("b"), kRow, Text("c"), kRow, Text("d"), kCell,
        Text("e"), kEnd},
       "c0x1 c / ^ c / c c", 2, 0},
      {"a merged cell in the last header column widens the header columns",
       {kTable, Span(0, 0, kHeaderColumn), Text("a"), kCell, Text("b"), kCell, Text("c"), kRow, Text("d"), kCell,
        Span(1, 0), Text("e"), kEnd},
       "c c c / c c1x0 <", 0, 1},
      {"header columns stop before a cell merged from outside them",
       {kTable, Span(1, 0, kHeaderColumn), Text("a"), kCell, Text("b"), kRow, Span(0, 0, kHeaderColumn), Text("c"),
        kCell, Span(1, 0), Text("d"), kEnd},
       "c1x0 < c / c c1x0 <", 0, 3},
  };
  for (const Case& c : cases) {
    auto r = Build(doc_, c.elements);
    ASSERT_NE(r, nullptr) << c.name;
    const DocTable& t = OnlyTable(*r);
    EXPECT_EQ(Grid(t), c.grid) << c.name;
    EXPECT_EQ(t.header_rows, c.header_rows) << c.name;
    EXPECT_EQ(t.header_columns, c.header_columns) << c.name;
    EXPECT_EQ(t.column_widths.size(), t.columns) << c.name;
    EXPECT_EQ(t.row_heights.size(), t.rows) << c.name;
    // Up and down links pair the cells of each column.
    uint32_t i = 0;
    for (const DocCell& cell : t.cells) {
      // Cells are stored row by row, so those from index t.columns on have a cell above them.
      if (i >= t.columns) {
        ASSERT_NE(cell.up, nullptr) << c.name;
        EXPECT_EQ(cell.up->down, &cell) << c.name;
      }
      ++i;
    }
  }
}

TEST_F(RecordModelTest, ColumnAndRowSums) {
  // The sums need only the widths and heights, so the table is filled by hand without cells.
  DocTable t;
  t.column_widths = {10, 20, 30};
  t.row_heights = {5, 6};
  // The arguments are the first column and a count: 20 + 30 from column 1. Below, a count of 5
  // from column 2 finds only the 30.
  EXPECT_EQ(DocTable_ColumnsWidth(t, 1, 2), 50);
  EXPECT_EQ(DocTable_ColumnsWidth(t, 2, 5), 30);  // clipped at the last column
  EXPECT_EQ(DocTable_RowsHeight(t, 0, 2), 11);
}

TEST_F(RecordModelTest, HiddenTextSkipsAllButTheLastPositionOfACellOrBeforeATable) {
  auto r = Build(doc_, {Text("ab"), kTable, Text("cd"), kEnd});
  ASSERT_NE(r, nullptr);
  // The paragraph block is "ab" and its end byte, length 3, so its last position is 2. The cell is
  // "cd" and its end byte, so position 1 may still be skipped and position 2 may not.
  const DocBlock& para = r->blocks.front();
  const DocBlock& table = *std::next(r->blocks.begin());
  const DocCell& cell = table.table->cells.front();
  EXPECT_TRUE(Doc_MaySkipHidden(doc_, para, 0, &table, nullptr, 0));
  EXPECT_FALSE(Doc_MaySkipHidden(doc_, para, para.length - 1, &table, nullptr, 0));
  EXPECT_FALSE(Doc_MaySkipHidden(doc_, para, para.length - 1, nullptr, nullptr, 0));
  EXPECT_TRUE(Doc_MaySkipHidden(doc_, table, 0, nullptr, &cell, 1));
  EXPECT_FALSE(Doc_MaySkipHidden(doc_, table, 0, nullptr, &cell, cell.in_cell_length - 1));
  // Once hidden text is shown, even a position that could be skipped before must be kept.
  doc_.display |= kDocShowHidden;
  EXPECT_FALSE(Doc_MaySkipHidden(doc_, para, 0, &table, nullptr, 0));
}

// ---- Records of a page and of stored record text ----

class PageRecordsTest : public RecordModelTest {
 protected:
  // The registry directory is set first, so that the plug list is written to the test's own
  // registry before the manager starts. Each later step uses the handle from the one before:
  // session, infobase, then binder.
  void SetUp() override {
    RecordModelTest::SetUp();
    env_.Set("KELTO_REGISTRY_DIR", dir_.Path("registry"));
    ASSERT_TRUE(api::RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\ClientPlugs", "1:Fake A", "FakePlugA"));
    ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
    ASSERT_EQ(Nfo_CreateSession(&session_), 0);
    ASSERT_EQ(Nfo_OpenInfobaseA(session_, "model.nfo", nullptr, &doc_.infobase), 0) << Nfo_GetErrorA();
    const char* description = "";
    ASSERT_EQ(Nfo_CreateBinderA(doc_.infobase, "", 1, &description, &doc_.page, &binder_), 0) << Nfo_GetErrorA();
  }
  // Undoes SetUp in reverse: the records go first, while their page and infobase are still open,
  // and the manager stops only after its handles are closed.
  void TearDown() override {
    Doc_FreeRecords(doc_);
    Nfo_DestroyBinder(binder_);
    Nfo_CloseInfobase(doc_.infobase);
    Nfo_DestroySession(session_);
    Nfo_Terminate();
    RecordModelTest::TearDown();
  }
  // Keeps the order of the document's list, so a comparison checks the order of the records as
  // well as which are loaded.
  std::vector<uint32_t> Loaded() const {
    std::vector<uint32_t> v;
    for (const auto& r : doc_.records) v.push_back(r->page_index);
    return v;
  }
  kelto::testing::TempDir dir_{"kelto_model"};
  kelto::testing::ScopedEnv env_;
  mgr::NfoSession session_ = nullptr;
  mgr::NfoBinder binder_ = nullptr;
};

TEST_F(PageRecordsTest, RecordsLoadInIndexOrderAndAFailedOneShowsItsError) {
  // Asked for as 3, 1, 2 so that the order found below can't come from the order of the calls.
  DocRecord* three = Doc_GetRecord(doc_, 3);
  DocRecord* one = Doc_GetRecord(doc_, 1);
  DocRecord* two = Doc_GetRecord(doc_, 2);
  ASSERT_TRUE(one && two && three);
  EXPECT_EQ(Doc_GetRecord(doc_, 1), one);  // loaded once
  EXPECT_EQ(Loaded(), (std::vector<uint32_t>{1, 2, 3}));
  // Page indexes start at 0, so index 1 is the record "Two." with id 2. Its text ends with a
  // paragraph end and the closing byte.
  EXPECT_EQ(one->Text(), "Two.\x0e\x0c");
  EXPECT_EQ(one->id, (tagNFOID{{2, 0, 0, 0}}));
  EXPECT_EQ(three->Text(), "Four.\x0e\x0c");
  EXPECT_EQ(one->flags & kRecError, 0u);

  // Record 2 fails: its text is the manager's error text, its line break
  // shown as spaces, and its flag says so; the page still loads around it.
  EXPECT_EQ(two->flags & kRecError, kRecError);
  const std::string text = two->Text();
  EXPECT_EQ(text.rfind("The record is damaged.  Rebuild the infobase.", 0), 0u) << text;
  // The limit applies to the error text; the one byte more is the closing byte.
  EXPECT_LE(text.size(), kDocErrorTextMax + 1);
  EXPECT_EQ(text.back(), '\x0c');
  // Stops before the closing byte, the one control byte allowed here.
  for (size_t i = 0; i + 1 < text.size(); ++i) EXPECT_GE(static_cast<unsigned char>(text[i]), 32) << i;
  EXPECT_EQ(two->runs.size(), 1u);
  EXPECT_EQ(two->runs.front().length, two->length);
  for (uint32_t length : {two->paragraphs.front().length, two->blocks.front().length, two->lines.front().length})
    EXPECT_EQ(length, two->length);
}

TEST_F(PageRecordsTest, TrimmingKeepsVisibleChangedAndSelectedRecords) {
  for (uint32_t i = 0; i < 4; ++i) ASSERT_NE(Doc_GetRecord(doc_, i), nullptr);
  // Looks the record up anew each time, since trimming may have freed one that was found earlier.
  auto at = [this](uint32_t index) {
    for (auto& r : doc_.records)
      if (r->page_index == index) return r.get();
    // The cast gives both returns the same type, which the lambda's deduced return type needs.
    return static_cast<DocRecord*>(nullptr);
  };
  doc_.first_visible = doc_.last_visible = at(2);
  // The caret and the anchor also point at record 2, so record 0 can stay only through its changed
  // flag, and 1 and 3 have nothing to hold them.
  doc_.caret_record = doc_.caret_end = doc_.anchor_end = at(2);
  at(0)->flags |= kRecTextChanged;
  Doc_TrimRecords(doc_);
  EXPECT_EQ(Loaded(), (std::vector<uint32_t>{0, 2}));
  // The anchor of a selection keeps its record too.
  ASSERT_NE(Doc_GetRecord(doc_, 3), nullptr);
  doc_.anchor_end = at(3);
  Doc_TrimRecords(doc_);
  EXPECT_EQ(Loaded(), (std::vector<uint32_t>{0, 2, 3}));
}

// The reader must stay the first member, because Read gets a pointer to it and casts that back to
// the whole struct.
struct BytesReader {
  mgr::NfoFifReader reader{&BytesReader::Read};
  std::vector<uint8_t> bytes;
  size_t at = 0;
  static int32_t Read(mgr::NfoFifReader* r, uint8_t* buffer, int32_t size) {
    auto* self = reinterpret_cast<BytesReader*>(r);
    // The last read may be shorter than asked, and the ones after it return 0.
    const size_t n = std::min<size_t>(size, self->bytes.size() - self->at);
    std::memcpy(buffer, self->bytes.data() + self->at, n);
    self->at += n;
    return static_cast<int32_t>(n);
  }
};
// As in BytesReader, the sink must come first for the cast in Write to be valid.
struct BytesSink {
  mgr::NfoFifSink sink{&BytesSink::Write};
  std::vector<uint8_t> bytes;
  static int Write(mgr::NfoFifSink* s, const uint8_t* b, int32_t n) {
    reinterpret_cast<BytesSink*>(s)->bytes.insert(reinterpret_cast<BytesSink*>(s)->bytes.end(), b, b + n);
    return 1;
  }
};

TEST_F(PageRecordsTest, StoredRecordTextBecomesTheOnlyRecord) {
  // Loaded beforehand so that the test shows the stored text replacing a page's record, not just
  // filling an empty document.
  ASSERT_NE(Doc_GetRecord(doc_, 1), nullptr);
  BytesSink sink;
  mgr::NfoFifWriter* writer = nullptr;
  ASSERT_EQ(Nfo_BeginWriteFif(&sink.sink, &writer), 0);
  const char* words = "in a cell";
  Nfo_WriteFif(writer, kFifText, reinterpret_cast<intptr_t>("Intro"), 5);
  Nfo_WriteFif(writer, kFifTableBegin, 0, 0);
  Nfo_WriteFif(writer, kFifText, reinterpret_cast<intptr_t>(words), 9);
  Nfo_WriteFif(writer, kFifTableEnd, 0, 0);
  Nfo_EndWriteFif(writer);

  BytesReader reader;
  // Copied only after the writer has ended.
  reader.bytes = sink.bytes;
  ASSERT_EQ(Doc_LoadFif(doc_, &reader.reader), kCtlOk) << KtCtrl_GetErrorA();
  ASSERT_EQ(doc_.records.size(), 1u);
  const DocRecord& r = *doc_.records.front();
  EXPECT_EQ(r.page_index, 0u);
  // "Intro" gets a paragraph end because the table follows it: 6 bytes, then 10 for the cell with
  // its end byte, and 1 to close, 17 in all.
  EXPECT_EQ(Summary(r), "Intro<14>in a cell<7><12> r=6,10,1 p=6,10,1 b=6,10,1 l=17");
  EXPECT_EQ(OnlyTable(r).columns, 1u);

  // Damaged text: an error record in its place.
  reader.bytes.assign({0x15, 0x7f, 0x01});
  // The position has to go back with the new bytes: left beyond their three, the subtraction in
  // Read would wrap to a huge count.
  reader.at = 0;
  Doc_LoadFif(doc_, &reader.reader);
  ASSERT_EQ(doc_.records.size(), 1u);
  EXPECT_EQ(doc_.records.front()->flags & kRecError, kRecError);
}

// Streams of cells, row ends and spans in any order give a grid in which
// every covered cell lies inside exactly one owner's spans and every owner's
// spans cover only covered cells.
TEST_F(RecordModelTest, AnyCellStreamGivesAConsistentGrid) {
  // A fixed seed repeats the same streams in every run, so a failure can be reproduced.
  std::mt19937 rng(1);
  // Zero is listed twice to make plain cells more frequent, and 7 is there to reach past the edge
  // of small grids.
  const uint32_t spans[] = {0, 0, 1, 2, 7};
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<El> els{kTable};
    std::string desc;
    const int n = 1 + rng() % 12;
    for (int i = 0; i < n; ++i) {
      switch (rng() % 4) {
        case 0: {
          const uint32_t c = spans[rng() % 5], r = spans[rng() % 5];
          els.push_back(Span(c, r));
          desc += "span" + std::to_string(c) + "x" + std::to_string(r) + " ";
          break;
        }
        case 1: els.push_back(kCell), desc += "cell "; break;
        case 2: els.push_back(kRow), desc += "row "; break;
        case 3: els.push_back(Text("x")), desc += "x "; break;
      }
    }
    auto r = Build(doc_, els);
    ASSERT_NE(r, nullptr) << desc;
    const DocTable& t = OnlyTable(*r);
    // Widened before multiplying, so that the product is not computed in 32 bits.
    ASSERT_EQ(t.cells.size(), size_t{t.columns} * t.rows) << desc;
    std::vector<const DocCell*> g;
    for (const DocCell& c : t.cells) g.push_back(&c);
    std::vector<int> owners(g.size(), 0);
    for (uint32_t k = 0; k < g.size(); ++k) {
      if (g[k]->covered) continue;
      const uint32_t row = k / t.columns, col = k % t.columns;
      // These bounds must hold before the loops below run, or the counting would write outside
      // owners.
      ASSERT_LT(col + g[k]->column_span, t.columns) << desc << "| " << Grid(t);
      ASSERT_LT(row + g[k]->row_span, t.rows) << desc << "| " << Grid(t);
      // The ends are inclusive because spans count extra cells: in a grid of three columns, an
      // owner at index 0 with spans 1x0 marks cells 0 and 1.
      for (uint32_t rr = row; rr <= row + g[k]->row_span; ++rr)
        for (uint32_t cc = col; cc <= col + g[k]->column_span; ++cc) ++owners[rr * t.columns + cc];
    }
    // An owner counts itself once and a covered cell is counted by its owner, so 0 is a hole and 2
    // an overlap.
    for (uint32_t k = 0; k < g.size(); ++k)
      ASSERT_EQ(owners[k], 1) << "cell " << k << " of: " << desc << "| " << Grid(t);
  }
}

}  // namespace
}  // namespace kelto::ctl
