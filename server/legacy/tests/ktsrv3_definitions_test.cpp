// KtSrv3's definitions, objects and confirm report through its server
// interface on a fixture 3.x infobase: styles, paragraph styles, levels and
// fields converted from their stored forms, named items and properties, the
// walks with their flags, objects read raw and converted, and the text
// statistic of the confirm report.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/srvutil/server_reg.h"
#include "lib/text/text_records.h"
#include "server/legacy/tests/ktsrv3_session.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"
#include "server/legacy/v3_style_forms.h"
#include "server/legacy/v3_text_stream.h"
#include "testing/text_test_util.h"

namespace kelto::legacy {
namespace {

using testing::TestInfobase;
using Bytes = std::string;

Bytes U16(uint16_t v) { return Bytes{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
Bytes U32(uint32_t v) { return U16(static_cast<uint16_t>(v)) + U16(static_cast<uint16_t>(v >> 16)); }
Bytes Pad(Bytes b, size_t n) {
  b.resize(n, '\0');
  return b;
}

// Form A: mask, attribute bits, font id, font bytes, size, colour,
// background, last value.
Bytes FormA(uint16_t mask, uint8_t bits, uint32_t font, int16_t size, uint32_t colour, uint32_t background) {
  return Pad(U16(mask) + Bytes(1, static_cast<char>(bits)) + U32(font) + Bytes("\x02\x00", 2) + U16(static_cast<uint16_t>(size)) +
                 U32(colour) + U32(background) + U16(static_cast<uint16_t>(-3)),
             51);
}

// Form B and the paragraph attributes after it; `level` at 181.
Bytes ParaData(uint32_t level = 0) {
  Bytes b = Bytes(1, '\x01') + U32(0) + "\x09\x09" + U16(220) + U32(0x01000010) + U32(0) + U16(0);
  Bytes p = Bytes(1, '\x02');
  for (int16_t v : {10, 20, 30, 40, 50, 60, 70, 80}) p += U16(static_cast<uint16_t>(v));
  p += Bytes(1, '\x02') + U16(720) + "\x01" + U16(1440) + "\x02";
  p = Pad(p, 0x8a);
  for (int16_t v : {1, 2, 3, 4}) p += U16(static_cast<uint16_t>(v));
  p += U32(0x00123456);
  for (int16_t v : {5, 6, 7, 8}) p += U16(static_cast<uint16_t>(v));
  p += U32(0x01ABCDEF);
  Bytes all = Pad(b + p, 181) + U32(level);
  return Pad(all, 262);
}

class KtSrv3DefinitionsTest : public KtSrv3SessionTest {
 protected:
  void SetUp() override {
    KtSrv3SessionTest::SetUp();
    TestInfobase d;
    d.title = "Definitions";
    d.levels = {{"Normal", 0}, {"Book", 1}, {"Chapter", 2}};
    d.items = {{kV3KindField, "Date", 501, 4, "", 0, false, 0x0A},
               {kV3KindField, "Note", 502, 1, "", 0, false, 0x05},
               {kV3KindHighlighter, "Red", 601, 1, "", 1, false},
               {kV3KindHighlighter, "Blue", 602, 1, "", 1, false},
               {1, "Poetry", 31, 1, "", 0, false},
               {1, "Law", 32, 1, "", 0, false}};
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    d.resources = {{"Arial", 3, 20, "font"},
                   {"601", 21, 10, FormA(0x0701, 0x05, 20, 240, 0x000000FF, 0x02FFFFFF)},
                   {"602", 21, 11, "short"},
                   {"Emphasis", 18, 30, FormA(0x0001, 0x02, 20, 200, 0x03000001, 0)},
                   {"Quote", 17, 40, ParaData()},
                   {"Thin", 17, 41, Pad("x", 150)},
                   {"1", 16, 50, ParaData(7)},
                   {"2", 16, 51, Pad("x", 100)},
                   {"0", 16, 52, ParaData(0)},
                   {"501", 20, 60, FormA(0x0001, 0x01, 0, 100, 0, 0)},
                   {"502", 20, 61, FormA(0x0001, 0x01, 0, 100, 0, 0)},
                   {"Mine", 34, 70, "bookmark"},
                   {"Intro", 33, 71, "destination"},
                   {"Author", 2, 80, "Ann Writer"},
                   {"Comment", 2, 81, "Fine"},
                   {"Title Page", 2, 82, Bytes(4, '\0') + U32(123)},
                   {"Picture", 4, 90, U16(42)},
                   {"Logo", 42, 91, "LOGO"},
                   {"Find", 35, 92, "query"},
                   {"Header", 5, 93, "Top\x09line"},
                   {"Big", 42, 94, big}};
    path_ = testing::MakeTestInfobase(Path("defs.nfo"), d);
    big_ = big;
    description_ = d;
  }
  void Open() { ib_ = OpenInfobase(path_); }

  // How many descriptors of this process have the infobase's file open.
  int OpenDescriptors() const { return DescriptorsOpenOn(path_); }

  // Srv_Iterate's items as "flags:name" in delivery order, or "error N".
  std::string Walk(int32_t type, const char* name, const char* pattern, const char* start, int32_t direction,
                   const char* stop_at = nullptr, int32_t count = 0) {
    struct Out {
      std::string text;
      const char* stop;
    } out{"", stop_at};
    uint32_t cc = 0;
    const int32_t result = srv_.Srv_Iterate(
        ib_, type, name, pattern, start, count, direction,
        [](void* data, int32_t flags, const char* item) -> int32_t {
          auto& o = *static_cast<Out*>(data);
          o.text += std::to_string(flags) + ":" + item + " ";
          return o.stop != nullptr && std::strcmp(o.stop, item) == 0 ? 0 : 1;
        },
        &out, &cc, err_);
    return result == 0 ? out.text : "error " + std::to_string(result);
  }

  std::string path_, big_;
  TestInfobase description_;
  api::SrvInfobase ib_ = nullptr;
};

TEST_F(KtSrv3DefinitionsTest, StylesLevelsAndFieldsAreConvertedFromTheirStoredForms) {
  Open();
  uint32_t cc = 0;
  api::tagNFOID id{};
  text::CharStyleRecord style{};
  style.size = sizeof style;
  // A highlighter's style: form A with the font bit, the colour rule.
  ASSERT_EQ(srv_.Srv_ReadStyleName(ib_, 1, "Red", &id, &style, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 601u);
  EXPECT_EQ(style.mask, 0x0701u);
  EXPECT_EQ(std::vector<uint8_t>(style.attr, style.attr + 8), (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_STREQ(style.font_name, "Arial");
  EXPECT_EQ(style.font_family, 2);
  EXPECT_EQ(style.point_size, 240);
  EXPECT_EQ(style.colour, 0x10000FFu);      // top byte 0: automatic
  EXPECT_EQ(style.background, 0xFFFFFFu);  // top byte set: dropped
  EXPECT_EQ(style.vertical_offset, -3);
  // A character style without the font bit has no font name.
  char name[api::kSrvNameBytes] = {};
  const api::tagNFOID emphasis{{30, 0, 0, 0}};
  ASSERT_EQ(srv_.Srv_ReadStyle(ib_, 2, &emphasis, name, &style, &cc, err_), 0) << err_;
  EXPECT_STREQ(name, "Emphasis");
  EXPECT_STREQ(style.font_name, "");
  EXPECT_EQ(style.colour, 0x000001u);
  // A paragraph style: form B (font id 0 is Times New Roman) and the
  // paragraph attributes.
  api::LevelFormatRecord level{};
  level.size = sizeof level;
  text::ParaFormatRecord para{};
  para.size = sizeof para;
  ASSERT_EQ(srv_.Srv_ReadParaStyleName(ib_, "Quote", &id, &level, &para, &style, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 40u);
  EXPECT_EQ(style.mask, 0xFFFFFFFFu);
  EXPECT_STREQ(style.font_name, "Times New Roman");
  EXPECT_EQ(style.font_family, 1);
  EXPECT_EQ(style.font_charset, 1);
  EXPECT_EQ(style.colour, 0x10u);
  EXPECT_EQ(para.alignment, 2);
  EXPECT_EQ(para.line_spacing, 10);
  EXPECT_EQ(para.right_indent, 70);
  EXPECT_EQ(para.first_indent, 80);
  ASSERT_EQ(para.tab_count, 2);
  EXPECT_EQ(para.tabs[1].position, 1440);
  EXPECT_EQ(para.tabs[1].kind, 2);
  EXPECT_EQ(para.borders[3].width, 4);
  EXPECT_EQ(para.borders[3].spacing, 8);
  EXPECT_EQ(para.borders[0].colour, 0x1123456u);
  EXPECT_EQ(para.shading.colour, 0xABCDEFu);
  EXPECT_EQ(para.shading.kind, 1u);
  EXPECT_EQ(level.value, 0u);
  // Levels by name, depth and id: the depth of the level table, the level
  // format's second value from byte 181.
  int32_t depth = 0;
  ASSERT_EQ(srv_.Srv_ReadLevelName(ib_, "Book", &id, &depth, &level, &para, &style, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 1u);
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(level.value, 1u);
  EXPECT_EQ(level.id.w[0], 7u);
  ASSERT_EQ(srv_.Srv_ReadLevelDepth(ib_, 3, name, &id, &level, &para, &style, &cc, err_), 0) << err_;
  EXPECT_STREQ(name, "Normal");  // the deepest
  EXPECT_EQ(id.w[0], 0u);
  // Fields: the type and the attributes from the flag byte.
  int32_t type = 0, options = 0, picture = -1;
  ASSERT_EQ(srv_.Srv_ReadFieldName(ib_, "Date", &id, &type, &options, &style, &picture, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 501u);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(options, 15);
  EXPECT_EQ(picture, 0);
  const api::tagNFOID note{{502, 0, 0, 0}};
  ASSERT_EQ(srv_.Srv_ReadField(ib_, &note, name, &type, &options, nullptr, &picture, &cc, err_), 0) << err_;
  EXPECT_STREQ(name, "Note");
  EXPECT_EQ(options, 0);
  // Short stored data, wrong record sizes, a missing style.
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t result;
    const char* text;
  } failures[] = {
      {"short highlighter", [&] { return srv_.Srv_ReadStyleName(ib_, 1, "Blue", &id, &style, &cc, err_); }, 1,
       "Invalid resource size.  This infobase has been corrupted."},
      {"short paragraph style",
       [&] { return srv_.Srv_ReadParaStyleName(ib_, "Thin", &id, &level, &para, &style, &cc, err_); }, 1,
       "Invalid resource size.  This infobase has been corrupted."},
      {"short level",
       [&] {
         const api::tagNFOID chapter{{2, 0, 0, 0}};
         return srv_.Srv_ReadLevel(ib_, &chapter, name, &depth, &level, &para, &style, &cc, err_);
       },
       1, "Invalid resource size.  This infobase has been corrupted."},
      {"record size",
       [&] {
         text::CharStyleRecord wrong{};
         wrong.size = 64;
         return srv_.Srv_ReadStyleName(ib_, 1, "Red", &id, &wrong, &cc, err_);
       },
       1, "Invalid data sent to the Kelto Zezuvaze Server."},
      {"missing style", [&] { return srv_.Srv_ReadStyleName(ib_, 2, "Nothing", &id, &style, &cc, err_); }, 5,
       "A Resource needed for this operation could not be found."},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(f.call(), f.result) << f.what;
    EXPECT_EQ(Text(), f.text) << f.what;
  }
}

TEST_F(KtSrv3DefinitionsTest, NamedItemsAndProperties) {
  Open();
  uint32_t cc = 0;
  api::tagNFOID id{};
  ASSERT_EQ(srv_.Srv_GetItemID(ib_, api::kSrvTypeGroup, "Poetry", &id, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 31u);
  ASSERT_EQ(srv_.Srv_GetItemID(ib_, api::kSrvTypeBookmark, "Mine", &id, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 70u);
  ASSERT_EQ(srv_.Srv_GetItemID(ib_, api::kSrvTypeDestination, "Intro", &id, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 71u);
  ASSERT_EQ(srv_.Srv_GetItemID(ib_, 3, "Anything", &id, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 0u);
  char name[api::kSrvNameBytes] = {};
  const api::tagNFOID law{{32, 0, 0, 0}};
  ASSERT_EQ(srv_.Srv_GetItemName(ib_, api::kSrvTypeGroup, &law, name, &cc, err_), 0) << err_;
  EXPECT_STREQ(name, "Law");
  // The named property first, then the others in their order.
  struct Got {
    std::string text;
  } got;
  auto collect = [](void* data, const api::tagNFOID*, int32_t, const char* property, const void* value,
                    int32_t length) -> int32_t {
    auto& g = *static_cast<Got*>(data);
    g.text += std::string(property) + "=";
    if (std::strcmp(property, "TPG") == 0) {
      g.text += std::to_string(static_cast<const api::tagNFOID*>(value)->w[0]) + "/" + std::to_string(length);
    } else {
      g.text += std::string(static_cast<const char*>(value), static_cast<size_t>(length));
    }
    g.text += " ";
    return 1;
  };
  const api::tagNFOID none{};
  ASSERT_EQ(srv_.Srv_ReadProperty(ib_, &none, 0, "CMM", collect, &got, &cc, err_), 0) << err_;
  EXPECT_EQ(got.text, "CMM=Fine TTL=Definitions ATH=Ann Writer SBJ= ABS= QRY= TPG=123/16 ");
  got.text.clear();
  const api::tagNFOID logo{{91, 0, 0, 0}};
  ASSERT_EQ(srv_.Srv_ReadProperty(ib_, &logo, 1, "HND", collect, &got, &cc, err_), 0) << err_;
  EXPECT_EQ(got.text, std::string("HND=Picture") + '\0' + " ");
  EXPECT_EQ(srv_.Srv_ReadProperty(ib_, &none, 0, "XYZ", collect, &got, &cc, err_), 2);
  EXPECT_EQ(Text(), "End of data.");
}

TEST_F(KtSrv3DefinitionsTest, WalksFlagTheFirstAndLastItems) {
  Open();
  const struct {
    int32_t type;
    const char* name;
    const char* pattern;
    const char* start;
    int32_t direction;
    const char* stop;
    const char* want;
  } cases[] = {
      {api::kSrvTypeField, nullptr, "*", nullptr, 1, nullptr, "3:Date 4:Note "},
      {api::kSrvTypeField, nullptr, "*", "Note", 1, nullptr, "5:Note "},
      // Backwards: the last first, flagged last; the first flagged first.
      {api::kSrvTypeField, nullptr, "*", nullptr, 0, nullptr, "5:Note 2:Date "},
      {api::kSrvTypeLevel, nullptr, "*", nullptr, 0, nullptr, "4:Normal 1:Chapter 2:Book "},
      {api::kSrvTypeGroup, nullptr, "*", nullptr, 1, nullptr, "3:Law 4:Poetry "},
      {api::kSrvTypeHighlighter, nullptr, "*", nullptr, 1, nullptr, "3:Blue 4:Red "},
      {api::kSrvTypeBookmark, nullptr, "*", nullptr, 1, nullptr, "7:Mine "},
      {api::kSrvTypeObject, "Picture", "*", nullptr, 1, nullptr, "3:Big 4:Logo "},
      {api::kSrvTypeParaStyle, nullptr, "*", nullptr, 1, "Quote", "3:Quote "},
      // The normal level goes last, as the deepest; the first heading level
      // is then the first.
      {api::kSrvTypeLevel, nullptr, "*", nullptr, 1, nullptr, "2:Book 0:Chapter 5:Normal "},
      {api::kSrvTypeProperty, "0 0:0:0:0", nullptr, nullptr, 1, "ATH", "3:ABS 0:ATH "},
      {api::kSrvTypeProperty, "1 91:0:0:0", nullptr, nullptr, 1, nullptr, "7:HND "},
      {api::kSrvTypeField, nullptr, "Z*", nullptr, 1, nullptr, "error 2"},
      {api::kSrvTypeChildren, nullptr, "*", nullptr, 1, nullptr, "error 6"},
      {99, nullptr, "*", nullptr, 1, nullptr, "error 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Walk(c.type, c.name, c.pattern, c.start, c.direction, c.stop), c.want) << c.type << " " << c.want;
  }
  // Counts past the engine's 16 bits, up to the ends of the caller's range,
  // ask for every entry (a positive one) or for none (a negative one): no
  // sum overflows and no count changes sign on the way.
  for (const int32_t count : {INT32_MAX, 40000, INT32_MIN, -40000}) {
    const bool none = count < 0;
    EXPECT_EQ(Walk(api::kSrvTypeField, nullptr, "*", nullptr, 0, nullptr, count), none ? "error 2" : "5:Note 2:Date ")
        << count;
    EXPECT_EQ(Walk(api::kSrvTypeField, nullptr, "*", nullptr, 1, nullptr, count), none ? "error 2" : "3:Date 4:Note ")
        << count;
    EXPECT_EQ(Walk(api::kSrvTypeField, nullptr, "*", "Note", 0, nullptr, count), none ? "error 2" : "5:Note 2:Date ")
        << count;
    EXPECT_EQ(Walk(api::kSrvTypeField, nullptr, "*", "Note", 1, nullptr, count), none ? "error 2" : "2:Date 5:Note ")
        << count;
  }
}

// Another user describes an object type anew: after a refresh the handle
// no longer answers with the code it learnt before.
TEST_F(KtSrv3DefinitionsTest, ARefreshForgetsTheObjectTypesLearnt) {
  Open();
  uint32_t cc = 0;
  api::tagNFOID id{};
  ASSERT_EQ(srv_.Srv_GetObjectID(ib_, "Picture", "Logo", &id, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 91u);
  // The other user's save: "Picture" is type 43 now, and "Snap" an object
  // of it.
  {
    V3DataFile file;
    file.Open(path_, kV3SharedUpdate, {});
    V3FileContainer c;
    c.Attach(file, "Other", false);
    c.OpenLevel();
    V3PageRef language;
    c.GetPage(kV3PageRead, c.Root(kV3RootLanguagePage), language);
    std::array<uint8_t, 4096> page{};
    std::memcpy(page.data(), language.data, page.size());
    language.Release();
    const V3Lang lang(page.data());
    auto stream = [&](const std::string& data) {
      V3TextStream out;
      out.OpenWrite(c, 1, false);
      out.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      return out.Finish();
    };
    V3BTree resources(c, kV3ClassResources, kV3ResourceLayout);
    V3Record picture(kV3ResourceLayout);
    picture.SetU32(kV3ResourceId, 90);
    ASSERT_TRUE(resources.Find(picture));
    picture.SetLocation(kV3ResourceData, stream(U16(43)));
    resources.Replace(picture);
    V3Record entry(kV3ResourceNameLayout);
    entry.mode = kV3ModeFile;
    entry.state = kV3StatePresent;
    const V3FoldedName name = V3Name_Fold(lang, "Snap");
    entry.SetU16(kV3NameKind, 43);
    entry.SetText(kV3NameText, name.key);
    entry.SetBytes(kV3NameCase, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.case_bits.data()),
                                                         name.case_bits.size()));
    entry.SetU32(kV3NameId, 95);
    V3BTree(c, kV3ClassResourceNames, kV3ResourceNameLayout).Store(entry);
    V3Record snap(kV3ResourceLayout);
    snap.mode = kV3ModeFile;
    snap.state = kV3StatePresent;
    snap.SetU32(kV3ResourceId, 95);
    snap.SetU16(kV3ResourceType, 43);
    snap.SetText(kV3ResourceName, "Snap");
    snap.SetLocation(kV3ResourceData, stream("SNAP"));
    snap.SetU32(kV3ResourceSize, 4);
    snap.SetU32(kV3ResourceSize2, 4);
    resources.Store(snap);
    c.CloseLevelKeep();
  }
  ASSERT_EQ(srv_.Srv_RefreshInfobase(ib_, &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_GetObjectID(ib_, "Picture", "Snap", &id, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 95u);
  EXPECT_EQ(srv_.Srv_GetObjectID(ib_, "Picture", "Logo", &id, &cc, err_), 5);
}

TEST_F(KtSrv3DefinitionsTest, ObjectsAreReadRawAndHeadersConverted) {
  Open();
  uint32_t cc = 0, size = 0;
  api::tagNFOID id{};
  ASSERT_EQ(srv_.Srv_GetObjectID(ib_, "Picture", "Big", &id, &cc, err_), 0) << err_;
  EXPECT_EQ(id.w[0], 94u);
  char type[api::kSrvNameBytes] = {}, name[api::kSrvNameBytes] = {};
  const api::tagNFOID find{{92, 0, 0, 0}};
  ASSERT_EQ(srv_.Srv_GetObjectName(ib_, &find, type, name, &cc, err_), 0) << err_;
  EXPECT_STREQ(type, "Query Template");
  EXPECT_STREQ(name, "Find");
  // A raw read past 65535 bytes from an offset, in pieces, up to the end.
  api::SrvObject object = nullptr;
  ASSERT_EQ(srv_.Srv_OpenObject(ib_, &id, 0, &size, &object, &cc, err_), 0) << err_;
  EXPECT_EQ(size, 70000u);
  std::vector<char> buffer(80000);
  int32_t read = 0;
  ASSERT_EQ(srv_.Srv_ReadObject(object, buffer.data(), 80000, 5, &read, &cc, err_), 0) << err_;
  ASSERT_EQ(read, 69995);
  EXPECT_EQ(std::string(buffer.data(), 69995), big_.substr(5));
  // Offsets at and past the end deliver nothing, never the object's first
  // bytes (an offset of 2 GiB or more is no negative distance).
  for (const uint32_t offset : {70000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    read = -1;
    ASSERT_EQ(srv_.Srv_ReadObject(object, buffer.data(), 10, offset, &read, &cc, err_), 0) << err_;
    EXPECT_EQ(read, 0) << offset;
  }
  srv_.Srv_CloseObject(object);
  EXPECT_EQ(srv_.Srv_OpenObject(ib_, &id, 2, &size, &object, &cc, err_), 6);
  EXPECT_EQ(Text(), "Modifying 3.x infobases is not supported.  They may only be viewed.");
  // The header is raw until a client asks for its id, then converted.
  const api::tagNFOID header{{93, 0, 0, 0}};
  ASSERT_EQ(srv_.Srv_OpenObject(ib_, &header, 0, &size, &object, &cc, err_), 0) << err_;
  EXPECT_EQ(size, 8u);
  srv_.Srv_CloseObject(object);
  ASSERT_EQ(srv_.Srv_GetObjectID(ib_, "page layout", "HEADER", &id, &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_OpenObject(ib_, &header, 0, &size, &object, &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_ReadObject(object, buffer.data(), 80000, 0, &read, &cc, err_), 0) << err_;
  ASSERT_EQ(static_cast<uint32_t>(read), size);
  const std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + read);
  EXPECT_EQ(text::text_test::ToString(text::text_test::Decode(bytes)), "6(Top) 9 6(line) 1 ");
  EXPECT_EQ(srv_.Srv_ReadObject(object, buffer.data(), 80000, 1, &read, &cc, err_), 1);
  EXPECT_EQ(Text(), "Invalid data sent to the Kelto Zezuvaze Server.");
  EXPECT_EQ(srv_.Srv_ReadObject(object, buffer.data(), 2, 0, &read, &cc, err_), 1);
  EXPECT_EQ(Text(), "Invalid fif was read from the infobase.");
  // An object left open goes with its infobase; closing it later is quiet,
  // and the engine keeps nothing of it for a close that would never come.
  srv_.Srv_CloseInfobase(ib_);
  srv_.Srv_CloseObject(object);
  EXPECT_EQ(srv_.Srv_ReadObject(object, buffer.data(), 80000, 0, &read, &cc, err_), 1);
  const auto orphaned = sys::BindExport<size_t (*)()>(module_, "_ZN5kelto6legacy28KtSrv3_OrphanedEngineHandlesEv");
  ASSERT_NE(orphaned, nullptr);
  EXPECT_EQ(orphaned(), 0u);
}

TEST_F(KtSrv3DefinitionsTest, TheConfirmReportIsMadeWhenTheRegistryAsksForIt) {
  testing::AddTestRecords(path_, {{{1}, 1, "Genesis"}, {{1, 1}, 0, "In the beginning was the word."}});
  Open();
  struct Calls {
    std::vector<std::string> texts;
    std::vector<int32_t> values;
  } calls;
  auto report = [](void* data, int32_t value, const char* text) -> int32_t {
    auto& c = *static_cast<Calls*>(data);
    c.values.push_back(value);
    c.texts.emplace_back(text);
    return 1;
  };
  ASSERT_EQ(srv_.Srv_Confirm(ib_, 0, report, &calls, nullptr, err_), 0) << err_;
  EXPECT_TRUE(calls.texts.empty());
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, "SOFTWARE\\Kelto\\4\\Server", "ConfirmReport", "1"), 1);
  ASSERT_EQ(srv_.Srv_Confirm(ib_, 0, report, &calls, nullptr, err_), 0) << err_;
  ASSERT_EQ(calls.texts.size(), 2u);
  EXPECT_EQ(calls.values, (std::vector<int32_t>{-1, -1}));
  unsigned long stored = 0, text = 0;
  ASSERT_EQ(std::sscanf(calls.texts[0].c_str(), "Text Compression: %lu / %lu", &stored, &text), 2) << calls.texts[0];
  EXPECT_EQ(text, std::strlen("Genesis") + std::strlen("In the beginning was the word."));
  EXPECT_GT(stored, 0u);
  EXPECT_EQ(calls.texts[1], "");
}

// A callback that closes the infobase ends the walk or the properties with
// the error of a handle no longer live: nothing more is read through it.
TEST_F(KtSrv3DefinitionsTest, AnInfobaseClosedByTheCallbackEndsTheWalk) {
  struct Client {
    api::SrvApi* srv;
    api::SrvInfobase ib;
    int calls = 0;
    void Close() {
      ++calls;
      if (ib != nullptr) srv->Srv_CloseInfobase(ib);
      ib = nullptr;
    }
  };
  uint32_t cc = 0;
  for (const int32_t type : {api::kSrvTypeField, api::kSrvTypeLevel, api::kSrvTypeProperty}) {
    Open();
    Client client{&srv_, ib_};
    auto walk = [](void* data, int32_t, const char*) -> int32_t {
      static_cast<Client*>(data)->Close();
      return 1;
    };
    ASSERT_GT(OpenDescriptors(), 0);
    EXPECT_EQ(srv_.Srv_Iterate(ib_, type, "0 0:0:0:0", "*", nullptr, 0, 1, walk, &client, &cc, err_), 1) << type;
    EXPECT_EQ(Text(), "Invalid argument passed to the Kelto Zezuvaze Server.") << type;
    EXPECT_EQ(client.calls, 1) << type;
    // The engine could not close the infobase while its walk ran: it is
    // closed once the walk has ended, with its files.
    EXPECT_EQ(OpenDescriptors(), 0) << type;
  }
  Open();
  Client client{&srv_, ib_};
  auto property = [](void* data, const api::tagNFOID*, int32_t, const char*, const void*, int32_t) -> int32_t {
    static_cast<Client*>(data)->Close();
    return 1;
  };
  const api::tagNFOID none{};
  EXPECT_EQ(srv_.Srv_ReadProperty(ib_, &none, 0, "ATH", property, &client, &cc, err_), 1);
  EXPECT_EQ(Text(), "Invalid argument passed to the Kelto Zezuvaze Server.");
  EXPECT_EQ(client.calls, 1);
  EXPECT_EQ(OpenDescriptors(), 0);
}

// The walks and the confirm report are served while an asynchronous query
// runs: they share the engine with the query's worker, which evaluates each
// update while the client walks.
TEST_F(KtSrv3DefinitionsTest, WalksAndTheConfirmReportRunBesideTheQueryWorker) {
  testing::AddTestRecords(path_, {{{1}, 1, "Genesis"}, {{1, 1}, 0, "In the beginning was the word."},
                                  {{1, 2}, 0, "The word was with apples."}});
  Open();
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, "SOFTWARE\\Kelto\\4\\Server", "ConfirmReport", "1"), 1);
  auto report = [](void* data, int32_t, const char* text) -> int32_t {
    if (*text != '\0') *static_cast<std::string*>(data) = text;
    return 1;
  };
  std::string confirmed;
  ASSERT_EQ(srv_.Srv_Confirm(ib_, 0, report, &confirmed, nullptr, err_), 0) << err_;
  const std::string fields = Walk(api::kSrvTypeField, nullptr, "*", nullptr, 1);
  ASSERT_EQ(fields, "3:Date 4:Note ");
  const char* description = "[include:[hitrecords]]";
  api::SrvPage page = nullptr;
  api::SrvBinder binder = nullptr;
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_CreateBinder(ib_, "word", 1, &description, nullptr, nullptr, &page, &binder, &cc, err_), 0)
      << err_;
  auto quiet = [](void*, int32_t, intptr_t) -> int32_t { return 0; };
  ASSERT_EQ(srv_.Srv_BeginAsyncQuery(binder, "beginning", quiet, nullptr, &cc, err_), 0) << err_;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(srv_.Srv_UpdateAsyncQuery(binder, i % 2 == 0 ? "word | apples" : "was with", &cc, err_), 0) << err_;
    EXPECT_EQ(Walk(api::kSrvTypeField, nullptr, "*", nullptr, 1), fields) << i;
    std::string now;
    ASSERT_EQ(srv_.Srv_Confirm(ib_, 0, report, &now, nullptr, err_), 0) << err_;
    EXPECT_EQ(now, confirmed) << i;
  }
  ASSERT_EQ(srv_.Srv_EndAsyncQuery(binder, 0, &cc, err_), 0) << err_;
  api::SrvCountRecord count{};
  ASSERT_EQ(srv_.Srv_GetCount(page, &count, &cc, err_), 0) << err_;
  EXPECT_EQ(count.records, 1u);  // "was with": the second verse
  srv_.Srv_DestroyBinder(binder);
}

TEST(V3StyleFormsTest, TheColourRuleAndShortData) {
  EXPECT_EQ(V3Colour(0x00123456), 0x1123456u);
  EXPECT_EQ(V3Colour(0xFF123456), 0x123456u);
  // Data shorter than a form reads as zeros past its end.
  text::CharStyleRecord style{};
  V3Style_FormA(std::vector<uint8_t>{0x00, 0x01}, [](uint32_t) { return std::string("Never"); }, style);
  EXPECT_EQ(style.mask, 0x100u);
  EXPECT_STREQ(style.font_name, "Times New Roman");
  text::ParaFormatRecord para{};
  V3Style_Paragraph(std::vector<uint8_t>(40, 0xFF), para);
  EXPECT_EQ(para.tab_count, 1);  // as many as the data holds of the 255 claimed
}

}  // namespace
}  // namespace kelto::legacy
