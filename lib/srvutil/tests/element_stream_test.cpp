/*
 * Feeds element streams to the reader and the writer from memory. MemoryReader supplies the bytes
 * for Nfo_ReadFif, ElemCollector gathers the elements it reports, and CollectSink keeps what a
 * writer puts out, so one test can pass written bytes straight back to the reader. A writer lives
 * from its begin call to Nfo_EndWriteFif, and a refusal by the sink can surface at a write or only
 * at that end. The last test packs an identifier and unpacks it again.
 */
#include "lib/srvutil/element_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/text_test_util.h"

namespace kelto::srv {

namespace {

using namespace text;  // the element codes
using text::text_test::Bytes;
using text::text_test::Cat;
using text::text_test::CollectSink;
using text::text_test::ElemCollector;
using text::text_test::Str;
using text::text_test::ToString;

// Hands out a byte string in answers of at most `step` bytes (short answers
// end the text for Nfo_ReadFif, so a step below 1024 cuts it there).
struct MemoryReader {
  // Must stay the first member: Read gets a pointer to it and casts that back to the MemoryReader.
  FifReader reader{&MemoryReader::Read};
  Bytes bytes;
  size_t at = 0;
  int calls = 0;

  static int32_t Read(FifReader* r, uint8_t* buffer, int32_t size) {
    auto* self = reinterpret_cast<MemoryReader*>(r);
    ++self->calls;
    // Once the bytes are used up this gives 0, and that short answer ends the text for the reader.
    const size_t n = std::min(size_t(size), self->bytes.size() - self->at);
    std::copy_n(self->bytes.begin() + long(self->at), n, buffer);
    self->at += n;
    return int32_t(n);
  }
};

TEST(ElementStream, ReadFifCollectsPiecesOf1024) {
  for (size_t size : {0, 1, 1023, 1024, 1025, 3000}) {
    SCOPED_TRACE(size);
    MemoryReader r;
    // The byte 4 comes back as kFifParaEnd and makes the stream one byte longer than the text.
    r.bytes = Cat({Bytes(size, 'a'), {4}});
    ElemCollector got;
    EXPECT_EQ(Nfo_ReadFif(&r.reader, &ElemCollector::Proc, &got), 0);
    // One call for each full 1024 bytes and one for the short answer: size 1023 makes 1024 bytes
    // and 2 calls, the second answering 0, while size 3000 makes 3001 bytes and 3 calls.
    EXPECT_EQ(r.calls, int((size + 1) / 1024 + 1));
    std::string text;
    // Long text may arrive in several elements, so the pieces are joined before they are compared.
    for (const auto& e : got.elems)
      if (e.code == kFifText) text += e.data;
    EXPECT_EQ(text, std::string(size, 'a'));
    EXPECT_EQ(got.elems.back().code, kFifParaEnd);
  }
}

TEST(ElementStream, ReadFifReportsDamagedText) {
  MemoryReader r;
  r.bytes = Cat({Str("ok"), {17, 6, 9, 'x'}});
  ElemCollector got;
  ServerError error;
  EXPECT_EQ(Nfo_ReadFif(&r.reader, &ElemCollector::Proc, &got, &error), kErrGeneral);
  EXPECT_EQ(error.message_id(), 1026u);
  EXPECT_EQ(error.error_class(), kErrGeneral);
  // The text ahead of the damage is still delivered.
  EXPECT_EQ(ToString(got.elems), "6(ok) ");
}

TEST(ElementStream, WriterRoundTrip) {
  CollectSink out;
  FifWriter* w = nullptr;
  ASSERT_EQ(Nfo_BeginWriteFif(&out.sink, &w), 0);
  const Bytes text = Str("hello");
  text::LinkRecord popup{};
  popup.size = sizeof popup;
  strcpy(popup.name, "Popup");
  const Bytes content = Cat({Str("in"), {11}});  // transient: left out
  popup.nested = content.data();
  popup.nested_length = uint32_t(content.size());
  // The third argument is a pointer for text and popups but a plain number for hits and tabs.
  EXPECT_EQ(Nfo_WriteFif(w, kFifText, reinterpret_cast<intptr_t>(text.data()), 5), 0);
  EXPECT_EQ(Nfo_WriteFif(w, kFifPopup, reinterpret_cast<intptr_t>(&popup), 0), 0);
  EXPECT_EQ(Nfo_WriteFif(w, kFifHit, 1, 0), 0);  // page only: nothing
  EXPECT_EQ(Nfo_WriteFif(w, kFifTab, 2, 0), 0);
  Nfo_EndWriteFif(w);

  MemoryReader r;
  r.bytes = out.bytes;
  ElemCollector got;
  EXPECT_EQ(Nfo_ReadFif(&r.reader, &ElemCollector::Proc, &got), 0);
  // The popup content is shown in hex, 696e for "in", and the one tab element of 2 returns as two
  // of 1.
  EXPECT_EQ(ToString(got.elems), "6(hello) 29(Popup||696e) 7(1) 7(1) ");

  // In page mode the transient codes stay.
  CollectSink page_out;
  ASSERT_EQ(Nfo_BeginWriteFifEx(&page_out.sink, &w, 1), 0);
  EXPECT_EQ(Nfo_WriteFif(w, kFifPopup, reinterpret_cast<intptr_t>(&popup), 0), 0);
  EXPECT_EQ(Nfo_WriteFif(w, kFifHit, 1, 0), 0);
  Nfo_EndWriteFif(w);
  // The content now appears whole, with its closing 11.
  EXPECT_EQ(page_out.bytes, Cat({{19, 2, 5, 0x80, 1, 0, 0, 0, 11}, {23, 0, 4, 1, 0, 8, 0}, content,
                                 {23, 1, 2, 1, 0}}));
}

TEST(ElementStream, WriterReportsRefusal) {
  CollectSink out;
  out.refuse_after = 0;
  FifWriter* w = nullptr;
  ASSERT_EQ(Nfo_BeginWriteFif(&out.sink, &w), 0);
  const Bytes text(600, 'x');
  ServerError error;
  EXPECT_EQ(Nfo_WriteFif(w, kFifText, reinterpret_cast<intptr_t>(text.data()), 600, &error), kErrGeneral);
  EXPECT_EQ(error.message_id(), 1029u);
  Nfo_EndWriteFif(w);  // does not call the sink again

  CollectSink late;
  late.refuse_after = 0;
  ASSERT_EQ(Nfo_BeginWriteFif(&late.sink, &w), 0);
  // This succeeds because the sink has not been called yet; its refusal shows only when the writer
  // is ended.
  EXPECT_EQ(Nfo_WriteFif(w, kFifParaEnd, 0, 0), 0);
  ServerError end_error;
  Nfo_EndWriteFif(w, &end_error);
  EXPECT_EQ(end_error.message_id(), 1029u);
}

TEST(ElementStream, CompressedIdentifiers) {
  const text::tagNFOID id{{0, 128, 2113664, 5}};
  uint8_t buf[text::kPackedIdMax + 3];
  uint8_t* end = Nfo_CompressID(buf, &id);
  EXPECT_EQ(Bytes(buf, end), (Bytes{0x98, 0x80, 0x00, 0x80, 0x40, 0x20, 0x00, 0x05}));
  text::tagNFOID back{};
  // Unpacking must stop exactly where packing did, or whatever follows an identifier would be
  // misread.
  EXPECT_EQ(Nfo_DecompressID(buf, &back), end);
  EXPECT_EQ(back, id);
}

}  // namespace

}  // namespace kelto::srv
