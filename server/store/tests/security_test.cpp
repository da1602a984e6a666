// Pass-phrase protection: the verifier and the pass-phrase operations of the
// security object, and enciphered infobases written, saved, reopened and
// re-keyed through the whole file layer.
#include "server/store/security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/le_bytes.h"
#include "platform/sys/process.h"
#include "server/store/backup_journal.h"
#include "server/store/btree.h"
#include "server/store/header_page.h"
#include "server/store/infobase_container.h"
#include "server/store/shared_file.h"
#include "server/store/src/cipher.h"
#include "server/store/stream.h"
#include "server/store/tests/commit_rounds.h"
#include "server/store/tests/store_file_fixture.h"
#include "server/store/user_slots.h"
#include "testing/caught.h"
#include "testing/helper_call.h"
#include "testing/scoped_env.h"

namespace kelto::store {

namespace {

using testing::Caught;

constexpr uint8_t kTestCost = 10;

std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  return out;
}

using Part = std::array<uint8_t, kPassPartBytes>;
using Key = std::array<uint8_t, kPassPhraseBytes>;
using ContentKey = std::array<uint8_t, kContentKeyBytes>;

// A new part of the flags for the pass phrase; its content key in `ck`.
Part NewPart(uint16_t flags, std::string_view phrase, ContentKey* ck = nullptr) {
  Part part{};
  sys::Put16(part.data(), kSecurityVersion);
  sys::Put16(part.data() + kPartFlags, flags);
  Key key;
  ContentKey made;
  EXPECT_EQ(PassPhrase_UnlockWithCheck(part, phrase, nullptr, key, made, kTestCost), 0u);
  if (ck) *ck = made;
  return part;
}

uint32_t Unlock(const Part& part, std::string_view phrase, ContentKey* ck = nullptr) {
  Key key;
  ContentKey got;
  const uint32_t result = PassPhrase_UnlockContentKey(part, phrase, nullptr, key, got);
  if (ck) *ck = got;
  return result;
}

// A part made once from the stored layout: salt 00..0f, log2 N 10, r 8,
// p 1, scheme 1, and the content key 00 11 22 .. ff wrapped for "Kelto". It
// pins the layout, the pass key and the key derivation. The pass key's
// digest was worked out apart from this code (SHA-256 of "KeltoPP1" and
// "Kelto" as UTF-16LE).
TEST(PassPhraseTest, PinnedVerifier) {
  const std::vector<uint8_t> stored =
      Hex("03040300000102030405060708090a0b0c0d0e0f0a080101af7c417e43024dcd42678feb0aa268cdc7f1454a5af529ea");
  Part part;
  std::copy(stored.begin(), stored.end(), part.begin());
  ContentKey ck;
  ASSERT_EQ(Unlock(part, "Kelto", &ck), 0u);
  EXPECT_EQ(std::vector<uint8_t>(ck.begin(), ck.end()), Hex("00112233445566778899aabbccddeeff"));
  Key key;
  PassPhrase_MakeKey("Kelto", key);
  EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 36),
            Hex("010000001e05f812fcbe2d0b63540afb9e3f156a7168d4bc4e52a1c1136018b9b58a9435"));
  EXPECT_TRUE(std::all_of(key.begin() + 36, key.end(), [](uint8_t b) { return b == 0; }));
  // Pass phrases are case sensitive, and the pass key opens as the text does.
  EXPECT_EQ(Unlock(part, "kelto"), kMsgPassPhrase);
  EXPECT_EQ(Unlock(part, ""), kMsgPassPhrase);
  Key out;
  EXPECT_EQ(PassPhrase_UnlockContentKey(part, "", key.data(), out, ck), 0u);
  EXPECT_EQ(out, key);
}

// What an open refuses before any key derivation runs, so that a hostile
// header cannot ask for unbounded time or memory; and damage to the wrapped
// key, which no check can tell from a wrong pass phrase.
TEST(PassPhraseTest, DamagedPartsAreRefused) {
  const Part good = NewPart(kSecurityNeedsPassPhrase | kSecurityEnciphered, "open sesame");
  ASSERT_EQ(Unlock(good, "open sesame"), 0u);
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;  // stored at `at`, or with `flip` xor-ed into it
    bool flip;
    uint32_t message;
  };
  const Case cases[] = {
      {"version 1028", kPartVersion, 0x04, false, kMsgNewerSecurity},
      {"log2 N 30", kPartLog2N, 30, false, kMsgNewerSecurity},
      {"log2 N 9", kPartLog2N, 9, false, kMsgNewerSecurity},
      {"log2 N 21", kPartLog2N, 21, false, kMsgNewerSecurity},
      {"r 0", kPartR, 0, false, kMsgNewerSecurity},
      {"r 17", kPartR, 17, false, kMsgNewerSecurity},
      {"p 5", kPartP, 5, false, kMsgNewerSecurity},
      {"scheme 2", kPartScheme, 2, false, kMsgNewerSecurity},
      {"wrapped key", kPartWrapped + 5, 0x20, true, kMsgPassPhrase},
      {"salt", kPartSalt + 3, 0x01, true, kMsgPassPhrase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Part part = good;
    part[c.at] = c.flip ? part[c.at] ^ c.value : c.value;
    EXPECT_EQ(Unlock(part, "open sesame"), c.message);
  }
  // Costs within each limit but beyond their product's (128 r N at most 256 MiB).
  Part costly = good;
  costly[kPartLog2N] = 20;
  costly[kPartR] = 16;
  EXPECT_EQ(Unlock(costly, "open sesame"), kMsgNewerSecurity);
}

TEST(PassPhraseTest, ChangeRewrapsTheSameContentKey) {
  ContentKey ck;
  const Part before = NewPart(kSecurityNeedsPassPhrase | kSecurityEnciphered, "old words", &ck);
  Part part = before;
  Key key;
  // A wrong old pass phrase changes nothing.
  EXPECT_EQ(PassPhrase_Change(part, "old wordz", "new words", key, kTestCost), kMsgPassPhrase);
  EXPECT_EQ(part, before);
  ASSERT_EQ(PassPhrase_Change(part, "old words", "new words", key, kTestCost), 0u);
  Key expected;
  PassPhrase_MakeKey("new words", expected);
  EXPECT_EQ(key, expected);
  EXPECT_EQ(Unlock(part, "old words"), kMsgPassPhrase);
  ContentKey after;
  ASSERT_EQ(Unlock(part, "new words", &after), 0u);
  EXPECT_EQ(after, ck);
  // A new salt every time: the same pass phrase again stores other bytes.
  Part again = part;
  ASSERT_EQ(PassPhrase_Change(again, "new words", "new words", key, kTestCost), 0u);
  EXPECT_NE(again, part);
  // Enciphered pages cannot lose their pass phrase.
  Part kept = part;
  EXPECT_EQ(PassPhrase_Change(kept, "new words", "", key, kTestCost), kMsgPassPhraseUnchanged);
  EXPECT_EQ(kept, part);
}

TEST(PassPhraseTest, ChangeAddsAndRemovesAccessProtection) {
  Part part{};  // a file made without protection
  Key key;
  ASSERT_EQ(PassPhrase_Change(part, "", "guard", key, kTestCost), 0u);
  EXPECT_EQ(sys::Get16(part.data() + kPartFlags), kSecurityNeedsPassPhrase);
  EXPECT_EQ(Unlock(part, "guard"), 0u);
  EXPECT_EQ(PassPhrase_Change(part, "", "other", key, kTestCost), kMsgPassPhrase);
  ASSERT_EQ(PassPhrase_Change(part, "guard", "", key, kTestCost), 0u);
  EXPECT_EQ(sys::Get16(part.data() + kPartVersion), kSecurityVersion);
  EXPECT_EQ(sys::Get16(part.data() + kPartFlags), 0u);
  EXPECT_TRUE(PassPhrase_KeyIsEmpty(key));
  EXPECT_EQ(Unlock(part, "anything"), 0u);  // nothing required
}

TEST(SecurityObjectTest, SpansKeepTheirLengthAndShortOnesAreRefused) {
  SecurityObject security;
  uint8_t data[4088];
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(i);
  uint16_t length = 4088;
  // No cipher open: the bytes stay.
  EXPECT_EQ(Security_EncryptBuffer(security, 2, 4, data, &length), 0);
  EXPECT_EQ(data[100], 100);
  ContentKey ck;
  const Part part = NewPart(kSecurityNeedsPassPhrase | kSecurityEnciphered, "x", &ck);
  ASSERT_EQ(Security_OpenContentCipher(security, part, ck), 0u);
  ASSERT_TRUE(security.cipher_open());
  uint8_t copy[4088];
  std::memcpy(copy, data, sizeof(data));
  for (uint16_t span : {uint16_t{56}, uint16_t{264}, uint16_t{1016}, uint16_t{4088}}) {
    SCOPED_TRACE(span);
    length = span;
    ASSERT_EQ(Security_EncryptBuffer(security, 7, 4, data, &length), 0);
    EXPECT_EQ(length, span);
    EXPECT_NE(std::memcmp(data, copy, span), 0);
    EXPECT_EQ(std::memcmp(data + span, copy + span, sizeof(data) - span), 0);
    // Another page or offset does not decipher it.
    uint8_t wrong[4088];
    std::memcpy(wrong, data, span);
    ASSERT_EQ(Security_DecryptBuffer(security, 8, 4, wrong, &length), 0);
    EXPECT_NE(std::memcmp(wrong, copy, span), 0);
    ASSERT_EQ(Security_DecryptBuffer(security, 7, 4, data, &length), 0);
    EXPECT_EQ(std::memcmp(data, copy, sizeof(data)), 0);
  }
  length = 0;
  EXPECT_EQ(Security_EncryptBuffer(security, 7, 4, data, &length), 1);
  length = 15;
  EXPECT_EQ(Security_EncryptBuffer(security, 7, 4, data, &length), 2);
  EXPECT_EQ(std::memcmp(data, copy, sizeof(data)), 0);
  Security_Close(security);
  EXPECT_FALSE(security.cipher_open());
}

// ---- Infobases ----

constexpr uint16_t kTree = 9;
constexpr int kStreamType = 0;

struct Record {
  uint16_t state;
  uint8_t key[2 + 40];
  VrtlRef text;
};
const FieldRow kDesc[] = {{kFieldKey | kFtBytes, offsetof(Record, key), sizeof Record::key},
                          {kFtStreamRef, offsetof(Record, text), sizeof(VrtlRef)},
                          {0, 0, 0}};

// Words of the records' text, looked for in the raw file.
const char* const kWords[] = {"Marmalade", "Quagmire", "Xylophone", "Zeppelin", "Bumblebee"};

std::string RecordText(int i) {
  std::string text;
  for (int n = 0; n < 40; ++n) text += std::string(kWords[(i + n) % 5]) + " " + std::to_string(i * 100 + n) + " ";
  return text;
}

Record MakeRecord(int i, VrtlRef text = {}) {
  Record r{};
  const std::string key = "record " + std::to_string(i);
  const uint16_t n = static_cast<uint16_t>(key.size());
  std::memcpy(r.key, &n, 2);
  std::memcpy(r.key + 2, key.data(), n);
  r.text = text;
  return r;
}

// An infobase container over a file opened or created with a security
// record, with one level open between saves.
class SecureInfobase {
 public:
  SecureInfobase(const std::string& path, bool create, const SecurityRecord* security, int level = 1) {
    SharedInfobaseFile* f = create ? IbFile_CreateByName(path, kKindInfobase, "test", nullptr, security)
                                   : IbFile_OpenByName(path, kKindInfobase, static_cast<OpenMode>(level), security);
    container.Open(*f, nullptr, "test", false, create ? 4 : level, false);
    container.Begin();
  }
  void Save() {
    container.Commit();
    container.Begin();
  }
  SharedInfobaseFile& file() { return *container.file(); }

  InfobaseContainer container;
};

void WriteRecords(Container& c, int count) {
  BTree tree(c, kTree);
  for (int i = 0; i < count; ++i) {
    const std::string text = RecordText(i);
    VrtlWriter w;
    w.Create(c, kStreamType);
    w.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Record r = MakeRecord(i, w.Close());
    tree.Store(kDesc, &r);
  }
}

std::map<std::string, std::string> ReadRecords(Container& c) {
  std::map<std::string, std::string> out;
  Record r{};
  BTreeCursor cur(c, kTree);
  for (cur.Start(kDesc, &r, false, CursorStart::kFirst); cur.state() == CursorState::kOnEntry; cur.Next()) {
    cur.Current();
    uint16_t n;
    std::memcpy(&n, r.key, 2);
    VrtlReader reader;
    reader.Open(c, r.text, kStreamType);
    std::string text(20000, '\0');
    text.resize(reader.Read(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    out[std::string(reinterpret_cast<const char*>(r.key + 2), n)] = text;
  }
  return out;
}

std::map<std::string, std::string> Expected(int count) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < count; ++i) {
    const Record r = MakeRecord(i);
    out[std::string(reinterpret_cast<const char*>(r.key + 2), r.key[0] | (r.key[1] << 8))] = RecordText(i);
  }
  return out;
}

bool Contains(const std::vector<uint8_t>& bytes, std::string_view word) {
  return std::search(bytes.begin(), bytes.end(), word.begin(), word.end()) != bytes.end();
}

class SecureInfobaseTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    SetServerValue("PassPhraseCost", "10");
    Start();
  }

  // Creates the file at the level with the records, saved.
  void Make(const std::string& path, int level, std::string_view phrase, int count = 60) {
    const SecurityRecord record{level, phrase};
    SecureInfobase ib(path, true, &record);
    WriteRecords(ib.container, count);
    ib.Save();
  }

  static SecurityRecord Phrase(std::string_view phrase) { return SecurityRecord{0, phrase}; }
};

// Level 2 hides the text on the disk; level 1 only asks for the pass phrase.
// Either way the right pass phrase opens the file with every record, and a
// wrong or missing one is refused with class 8 and changes nothing.
TEST_F(SecureInfobaseTest, CreateSaveReopenRightAndWrong) {
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    const std::string path = Path("level" + std::to_string(level) + ".nfo");
    Make(path, level, "Tiger Lily");
    const std::vector<uint8_t> raw = Bytes(path);
    for (const char* word : kWords) EXPECT_EQ(Contains(raw, word), level == 1) << word;
    EXPECT_EQ(Contains(raw, "record 7"), level == 1);  // keys are in the B-tree pages
    for (std::string_view wrong : {"tiger lily", "Tiger Lily ", "", "Tiger"}) {
      const SecurityRecord record = Phrase(wrong);
      const srv::ServerError e = Caught([&] { SecureInfobase ib(path, false, &record); });
      EXPECT_EQ(e.error_class(), srv::kErrPassPhrase) << wrong;
      EXPECT_EQ(e.message_id(), kMsgPassPhrase) << wrong;
    }
    const srv::ServerError none = Caught([&] { SecureInfobase ib(path, false, nullptr); });
    EXPECT_EQ(none.error_class(), srv::kErrPassPhrase);
    EXPECT_EQ(IbFile_OpenFileCount(), 0u);
    EXPECT_EQ(Bytes(path), raw);
    const SecurityRecord right = Phrase("Tiger Lily");
    SecureInfobase ib(path, false, &right);
    EXPECT_EQ(ReadRecords(ib.container), Expected(60));
  }
}

// Record pages fill from the end: the first record of a page ends in its
// last bytes, which the cipher covers too (nothing of the text is stored
// plain, not even its last four bytes).
TEST_F(SecureInfobaseTest, ThePageTailIsEnciphered) {
  const std::string path = Path("tail.nfo");
  const SecurityRecord record{2, "Tiger Lily"};
  const std::string text = std::string(100, 'x') + "QZXJ";
  {
    SecureInfobase ib(path, true, &record);
    VrtlWriter w;
    w.Create(ib.container, kStreamType);
    w.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ib.container.SetStreamRef(20, w.Close());
    ib.Save();
  }
  EXPECT_FALSE(Contains(Bytes(path), "QZXJ"));
  const SecurityRecord right = Phrase("Tiger Lily");
  SecureInfobase ib(path, false, &right);
  VrtlReader r;
  r.Open(ib.container, ib.container.GetStreamRef(20), kStreamType);
  std::string back(200, '\0');
  back.resize(r.Read(reinterpret_cast<uint8_t*>(back.data()), back.size()));
  EXPECT_EQ(back, text);
}

// A file enciphered before the cipher covered the pages' last four bytes
// carries no mark of the whole-page form: it is refused with a clear error,
// where opened it would misread the tail of every page. A file that only
// asks for a pass phrase keeps its flags as they were.
TEST_F(SecureInfobaseTest, AnEncipheredFileOfTheEarlierFormIsRefused) {
  const std::string path = Path("earlier.nfo");
  Make(path, 2, "pw", 2);
  const SecurityRecord right = Phrase("pw");
  {
    IbFile f;
    IbFile_Open(f, path, OpenMode::kExclusive, kKindInfobase, "", nullptr, 0, &right);
    uint8_t block[kSecurityBytes];
    IbFile_ReadSecurityBlock(f, block);
    EXPECT_EQ(sys::Get16(block + kPassPartOffset + kPartFlags),
              kSecurityNeedsPassPhrase | kSecurityEnciphered | kSecurityWholePage);
    sys::Put16(block + kPassPartOffset + kPartFlags, kSecurityNeedsPassPhrase | kSecurityEnciphered);
    IbFile_WriteSecurityBlock(f, block);
  }
  const srv::ServerError e = Caught([&] { SecureInfobase ib(path, false, &right); });
  EXPECT_EQ(e.error_class(), srv::kErrGeneral);
  EXPECT_EQ(e.location(), 2057u);
  EXPECT_NE(std::string(e.text()).find("earlier form"), std::string::npos) << e.text();

  const std::string asks = Path("asks.nfo");
  Make(asks, 1, "pw", 2);
  IbFile f;
  IbFile_Open(f, asks, OpenMode::kRead, kKindInfobase, "", nullptr, 0, &right);
  uint8_t block[kSecurityBytes];
  IbFile_ReadSecurityBlock(f, block);
  EXPECT_EQ(sys::Get16(block + kPassPartOffset + kPartFlags), kSecurityNeedsPassPhrase);
}

// Protection asked for without a pass phrase makes no file that nobody
// could open.
TEST_F(SecureInfobaseTest, CreateWithoutPassPhraseIsRefused) {
  for (int level : {1, 2, 3}) {
    const SecurityRecord record{level, ""};
    const srv::ServerError e = Caught([&] { SecureInfobase ib(Path("empty.nfo"), true, &record); });
    EXPECT_EQ(e.error_class(), srv::kErrGeneral) << level;
    EXPECT_EQ(e.message_id(), kMsgPassPhrase) << level;
    EXPECT_EQ(IbFile_OpenFileCount(), 0u);
  }
}

// Changes saved at a later open, and a rollback of unsaved ones, keep the
// file sound and its text hidden; a damaged header block is mended.
TEST_F(SecureInfobaseTest, LaterSavesAndRollbacksStayEnciphered) {
  const std::string path = Path("later.nfo");
  Make(path, 2, "k", 10);
  const SecurityRecord right = Phrase("k");
  {
    SecureInfobase ib(path, false, &right, 3);
    WriteRecords(ib.container, 80);  // rewrites the first ten as well
    ib.Save();
    BTree tree(ib.container, kTree);
    Record gone = MakeRecord(3);
    ASSERT_TRUE(tree.Delete(kDesc, &gone));  // rolled back when the container goes
  }
  const std::vector<uint8_t> raw = Bytes(path);
  for (const char* word : kWords) EXPECT_FALSE(Contains(raw, word)) << word;
  // A damaged byte of the enciphered table block is mended from its copy,
  // which holds the same enciphered bytes.
  Poke(path, kTableOffset + 20, static_cast<uint8_t>(raw[kTableOffset + 20] ^ 0xFF));
  SecureInfobase ib(path, false, &right, 1);
  EXPECT_EQ(ReadRecords(ib.container), Expected(80));
  EXPECT_EQ(Bytes(path)[kTableOffset + 20], raw[kTableOffset + 20]);
}

// A new pass phrase re-wraps the content key in the security block and
// leaves every other byte of the file as it was.
TEST_F(SecureInfobaseTest, ChangePassPhraseRewritesNoPage) {
  const std::string path = Path("change.nfo");
  Make(path, 2, "first");
  const std::vector<uint8_t> before = Bytes(path);
  {
    const SecurityRecord first = Phrase("first");
    SecureInfobase ib(path, false, &first, 3);
    IbFile& f = ib.file().part();
    const srv::ServerError wrong = Caught([&] { IbFile_ChangePassPhrase(f, "First", "second"); });
    EXPECT_EQ(wrong.error_class(), srv::kErrGeneral);
    EXPECT_EQ(wrong.message_id(), kMsgPassPhrase);
    const srv::ServerError empty = Caught([&] { IbFile_ChangePassPhrase(f, "first", ""); });
    EXPECT_EQ(empty.message_id(), kMsgPassPhraseUnchanged);
    IbFile_ChangePassPhrase(f, "first", "second");
    Key expected;
    PassPhrase_MakeKey("second", expected);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.pass_phrase));
    // The file goes on working under the same content key.
    EXPECT_EQ(ReadRecords(ib.container), Expected(60));
  }
  const std::vector<uint8_t> after = Bytes(path);
  ASSERT_EQ(after.size(), before.size());
  auto same = [&](size_t from, size_t to) {
    return std::equal(before.begin() + from, before.begin() + to, after.begin() + from);
  };
  // The security block, main and copy, changed; the enciphered header blocks
  // and all pages from 2 on did not (page 1 holds the user slots).
  EXPECT_FALSE(same(kSecurityOffset, kSecurityOffset + kSecurityBytes));
  EXPECT_TRUE(same(0, kSecurityOffset));
  EXPECT_TRUE(same(kIdTableOffset, kSecurityOffset + kHeaderCopyOffset));
  EXPECT_TRUE(same(kIdTableOffset + kHeaderCopyOffset, kPageBytes));
  EXPECT_TRUE(same(2 * kPageBytes, before.size()));

  const SecurityRecord first = Phrase("first");
  EXPECT_EQ(Caught([&] { SecureInfobase ib(path, false, &first); }).message_id(), kMsgPassPhrase);
  const SecurityRecord second = Phrase("second");
  SecureInfobase ib(path, false, &second);
  EXPECT_EQ(ReadRecords(ib.container), Expected(60));
}

// A change writes the security block and then its copy. Stopped between
// the two, the file opens with the new pass phrase; with the first write
// torn (the block fails its check), the copy brings the old one back. The
// file never stays without a pass phrase that opens it.
TEST_F(SecureInfobaseTest, AChangeStoppedBetweenTheBlockAndItsCopyLeavesAPhraseThatOpens) {
  const std::string path = Path("stopped.nfo");
  Make(path, 2, "before", 5);
  const std::vector<uint8_t> old_bytes = Bytes(path);
  {
    IbFile f;
    const SecurityRecord before = Phrase("before");
    IbFile_Open(f, path, OpenMode::kExclusive, kKindInfobase, "", nullptr, 0, &before);
    IbFile_ChangePassPhrase(f, "before", "after");
  }
  // The copy as it was: the process stopped after the first write.
  for (size_t i = 0; i < kSecurityBytes; ++i)
    Poke(path, kSecurityOffset + kHeaderCopyOffset + i, old_bytes[kSecurityOffset + kHeaderCopyOffset + i]);
  struct Case {
    const char* what;
    bool tear;
    const char* opens;
    const char* refused;
  };
  for (const Case& c : {Case{"stopped", false, "after", "before"}, Case{"torn", true, "before", "after"}}) {
    SCOPED_TRACE(c.what);
    if (c.tear) Poke(path, kSecurityOffset + kPassPartOffset + kPartWrapped, 0x5A ^ Bytes(path)[kSecurityOffset + kPassPartOffset + kPartWrapped]);
    const SecurityRecord refused = Phrase(c.refused);
    EXPECT_EQ(Caught([&] { SecureInfobase ib(path, false, &refused); }).message_id(), kMsgPassPhrase);
    const SecurityRecord opens = Phrase(c.opens);
    SecureInfobase ib(path, false, &opens);
    EXPECT_EQ(ReadRecords(ib.container), Expected(5));
  }
}

// A new file made with another file's security (as a copy or an optimised
// file is) asks for the same pass phrase and enciphers as well.
TEST_F(SecureInfobaseTest, SecurityForCopy) {
  const std::string source = Path("source.nfo");
  const std::string copy = Path("copy.nfo");
  Make(source, 2, "shared secret", 1);
  SecurityCopy taken;
  {
    const SecurityRecord right = Phrase("shared secret");
    SecureInfobase ib(source, false, &right, 0);
    IbFile_GetSecurityForCopy(ib.file().part(), &taken);
  }
  {
    const SecurityRecord record = taken.Record();
    SecureInfobase ib(copy, true, &record);
    WriteRecords(ib.container, 30);
    ib.Save();
  }
  const std::vector<uint8_t> raw = Bytes(copy);
  for (const char* word : kWords) EXPECT_FALSE(Contains(raw, word)) << word;
  const SecurityRecord wrong = Phrase("shared");
  EXPECT_EQ(Caught([&] { SecureInfobase ib(copy, false, &wrong); }).message_id(), kMsgPassPhrase);
  const SecurityRecord right = Phrase("shared secret");
  SecureInfobase ib(copy, false, &right);
  EXPECT_EQ(ReadRecords(ib.container), Expected(30));
}

// Another process that opens the file and changes its pass phrase
// (slot_helper/slot_helper.cpp).
class OtherOpener {
 public:
  OtherOpener() {
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/store_slot_helper";
    sys::ProcessOptions options;
    options.pipe_stdin = options.pipe_stdout = true;
    process_ = sys::Process::Start(std::vector<std::string>{program}, options);
  }
  ~OtherOpener() {
    if (!process_) return;
    process_->CloseStdin();
    if (process_->Wait(20000) != 0) process_->Kill();
  }
  std::string Call(const std::string& command) { return ::kelto::testing::HelperCall(*process_, command, 60000); }
  void Kill() {
    process_->Kill();
    process_->Wait(20000);
  }

 private:
  std::unique_ptr<sys::Process> process_;
};

// The pass key that this process holds goes into a copy with the part as it
// is stored. After another process changed the pass phrase the key opens
// the part no longer: no copy is made with it (it would open with the pass
// phrase that was taken back, the source with another). Changed back to the
// same pass phrase, the key opens the part again and the copy is made.
TEST_F(SecureInfobaseTest, SecurityForCopyAfterAChangeElsewhere) {
  const std::string source = Path("source.nfo");
  Make(source, 2, "old", 4);
  const SecurityRecord old_phrase = Phrase("old");
  SecureInfobase ib(source, false, &old_phrase, 0);
  OtherOpener other;
  ASSERT_EQ(other.Call("opensecure " + source + " 1 old"), "ok");
  ASSERT_EQ(other.Call("rekey old new"), "ok");
  SecurityCopy taken;
  const srv::ServerError e = Caught([&] { IbFile_GetSecurityForCopy(ib.file().part(), &taken); });
  EXPECT_EQ(e.error_class(), srv::kErrPassPhrase);
  EXPECT_NE(std::string(e.view()).find("changed by another user"), std::string::npos) << e.view();

  ASSERT_EQ(other.Call("rekey new old"), "ok");
  IbFile_GetSecurityForCopy(ib.file().part(), &taken);
  const std::vector<uint8_t> stored = Bytes(source);
  EXPECT_TRUE(std::equal(taken.part, taken.part + kPassPartBytes,
                         stored.begin() + kSecurityOffset + kPassPartOffset))
      << "the part as it is now";
  const std::string copy = Path("copy.nfo");
  {
    const SecurityRecord record = taken.Record();
    SecureInfobase made(copy, true, &record);
    WriteRecords(made.container, 2);
    made.Save();
  }
  const SecurityRecord new_phrase = Phrase("new");
  EXPECT_EQ(Caught([&] { SecureInfobase reopened(copy, false, &new_phrase); }).message_id(), kMsgPassPhrase);
  SecureInfobase reopened(copy, false, &old_phrase);
  EXPECT_EQ(ReadRecords(reopened.container), Expected(2));
}

// Two processes change the pass phrase at once. The second change waits
// for the first (here: until its lock time-out, which its clock makes pass
// at once) and writes nothing; once the first is written the old pass
// phrase no longer opens the part, and the second change is refused. The
// file opens with the pass phrase of the change that succeeded.
TEST_F(SecureInfobaseTest, PassPhraseChangesOfTwoProcessesFollowOneAnother) {
  const std::string path = Path("twice.nfo");
  Make(path, 2, "old", 3);
  const SecurityRecord old_phrase = Phrase("old");
  OtherOpener other;
  ASSERT_EQ(other.Call("opensecure " + path + " 1 old"), "ok");
  {
    SecureInfobase ib(path, false, &old_phrase, 1);
    IbFile& f = ib.file().part();
    ASSERT_EQ(other.Call("rekeyhold old first"), "ok held");
    const std::vector<uint8_t> before = Bytes(path);
    sys::ManualClock clock;
    f.clock = &clock;
    const srv::ServerError waited = Caught([&] { IbFile_ChangePassPhrase(f, "old", "second"); });
    f.clock = nullptr;
    EXPECT_EQ(waited.message_id(), kMsgLockFailed);
    EXPECT_TRUE(Bytes(path) == before) << "the waiting change wrote nothing";
    // An open meanwhile waits for the change as well, rather than check the
    // pass phrase against a part that is being replaced.
    {
      IbFile opener;  // another opener, with a descriptor of its own
      opener.clock = &clock;
      const srv::ServerError open = Caught(
          [&] { IbFile_Open(opener, path, OpenMode::kShared, kKindInfobase, "", nullptr, 0, &old_phrase); });
      EXPECT_EQ(open.message_id(), kMsgReadFailed);
    }
    ASSERT_EQ(other.Call("go"), "ok");
    const srv::ServerError refused = Caught([&] { IbFile_ChangePassPhrase(f, "old", "second"); });
    EXPECT_EQ(refused.message_id(), kMsgPassPhrase);
  }
  const SecurityRecord first = Phrase("first");
  const SecurityRecord second = Phrase("second");
  for (const SecurityRecord* refused : {&old_phrase, &second})
    EXPECT_EQ(Caught([&] { SecureInfobase ib(path, false, refused, 0); }).message_id(), kMsgPassPhrase);
  SecureInfobase ib(path, false, &first, 0);
  EXPECT_EQ(ReadRecords(ib.container), Expected(3));
}

// A process killed in the middle of a change, holding the security block's
// lock, leaves the old block and no lock: opens and changes elsewhere go on
// at once (their clock would time a wait out at once).
TEST_F(SecureInfobaseTest, AChangerKilledInTheMiddleLeavesTheOldPassPhraseAndNoLock) {
  const std::string path = Path("killed.nfo");
  Make(path, 2, "old", 2);
  const SecurityRecord old_phrase = Phrase("old");
  {
    OtherOpener other;
    ASSERT_EQ(other.Call("opensecure " + path + " 1 old"), "ok");
    ASSERT_EQ(other.Call("rekeyhold old lost"), "ok held");
    other.Kill();
  }
  sys::ManualClock clock;
  {
    IbFile opener;
    opener.clock = &clock;
    IbFile_Open(opener, path, OpenMode::kShared, kKindInfobase, "", nullptr, 0, &old_phrase);
    IbFile_ChangePassPhrase(opener, "old", "new");
  }
  const SecurityRecord lost = Phrase("lost");
  EXPECT_EQ(Caught([&] { SecureInfobase ib(path, false, &lost, 0); }).message_id(), kMsgPassPhrase);
  const SecurityRecord new_phrase = Phrase("new");
  SecureInfobase ib(path, false, &new_phrase, 0);
  EXPECT_EQ(ReadRecords(ib.container), Expected(2));
}

// The process shares one object per file: a second open is checked against
// the pass phrase the first one gave.
TEST_F(SecureInfobaseTest, SecondOpenInTheProcessNeedsThePassPhrase) {
  const std::string path = Path("twice.nfo");
  Make(path, 1, "door", 1);
  const SecurityRecord right = Phrase("door");
  SecureInfobase first(path, false, &right, 0);
  const SecurityRecord wrong = Phrase("window");
  for (const SecurityRecord* record : {&wrong, static_cast<const SecurityRecord*>(nullptr)}) {
    const srv::ServerError e = Caught([&] { IbFile_OpenByName(path, kKindInfobase, OpenMode::kRead, record); });
    EXPECT_EQ(e.error_class(), srv::kErrPassPhrase);
    EXPECT_EQ(e.message_id(), kMsgPassPhrase);
  }
  SharedInfobaseFile* again = IbFile_OpenByName(path, kKindInfobase, OpenMode::kRead, &right);
  EXPECT_EQ(again, &first.file());
  IbFile_Release(*again, OpenMode::kRead);
}

// A pass phrase changed by another opener of the file holds for the opens
// that this process adds to the file it already has open: the new phrase is
// taken, the old one refused.
TEST_F(SecureInfobaseTest, ASecondOpenAfterAChangeElsewhereNeedsTheNewPassPhrase) {
  const std::string path = Path("changed.nfo");
  Make(path, 2, "old", 1);
  const SecurityRecord old_phrase = Phrase("old");
  const SecurityRecord new_phrase = Phrase("new");
  SecureInfobase held(path, false, &old_phrase, 0);
  {
    IbFile other;  // another opener, with a descriptor of its own
    IbFile_Open(other, path, OpenMode::kShared, kKindInfobase, "", nullptr, 0, &old_phrase);
    IbFile_ChangePassPhrase(other, "old", "new");
  }
  const srv::ServerError e = Caught([&] { IbFile_OpenByName(path, kKindInfobase, OpenMode::kRead, &old_phrase); });
  EXPECT_EQ(e.error_class(), srv::kErrPassPhrase);
  EXPECT_EQ(e.message_id(), kMsgPassPhrase);
  SharedInfobaseFile* again = IbFile_OpenByName(path, kKindInfobase, OpenMode::kRead, &new_phrase);
  EXPECT_EQ(again, &held.file());
  IbFile_Release(*again, OpenMode::kRead);
  EXPECT_EQ(ReadRecords(held.container), Expected(1));
}

// Protection taken off by another opener: the protection handed to a copy
// holds no pass key any more, and the opens that this process adds to the
// file need no pass phrase (the key of the phrase that was taken off stayed
// held and refused them).
TEST_F(SecureInfobaseTest, SecurityForCopyAfterProtectionWasTakenOffElsewhere) {
  const std::string path = Path("opened.nfo");
  Make(path, 1, "old", 1);
  const SecurityRecord old_phrase = Phrase("old");
  SecureInfobase held(path, false, &old_phrase, 0);
  {
    IbFile other;  // another opener, with a descriptor of its own
    IbFile_Open(other, path, OpenMode::kShared, kKindInfobase, "", nullptr, 0, &old_phrase);
    IbFile_ChangePassPhrase(other, "old", "");
  }
  SecurityCopy taken;
  IbFile_GetSecurityForCopy(held.file().part(), &taken);
  EXPECT_TRUE(PassPhrase_KeyIsEmpty(std::span<const uint8_t, kPassPhraseBytes>(taken.pass_phrase, kPassPhraseBytes)));
  for (const SecurityRecord* record : {static_cast<const SecurityRecord*>(nullptr), &old_phrase}) {
    SharedInfobaseFile* again = nullptr;
    EXPECT_NO_THROW(again = IbFile_OpenByName(path, kKindInfobase, OpenMode::kRead, record));
    if (!again) continue;
    EXPECT_EQ(again, &held.file());
    IbFile_Release(*again, OpenMode::kRead);
  }
  const std::string copy = Path("copy.nfo");
  {
    const SecurityRecord record = taken.Record();
    SecureInfobase made(copy, true, &record);
    WriteRecords(made.container, 2);
    made.Save();
  }
  SecureInfobase reopened(copy, false, nullptr);
  EXPECT_EQ(ReadRecords(reopened.container), Expected(2));
}

// A part that another opener left saying "enciphered" without a pass phrase
// is damaged, as at an open: no protection is taken from it for a copy,
// which would come out as a file of plain pages.
TEST_F(SecureInfobaseTest, SecurityForCopyRefusesAPartEncipheredWithoutAPassPhrase) {
  const std::string path = Path("damaged.nfo");
  Make(path, 2, "old", 1);
  const SecurityRecord old_phrase = Phrase("old");
  SecureInfobase held(path, false, &old_phrase, 0);
  {
    IbFile other;
    IbFile_Open(other, path, OpenMode::kShared, kKindInfobase, "", nullptr, 0, &old_phrase);
    uint8_t block[kSecurityBytes];
    IbFile_ReadSecurityBlock(other, block);
    sys::Put16(block + kPassPartOffset + kPartFlags, kSecurityEnciphered);
    IbFile_WriteSecurityBlock(other, block);
  }
  SecurityCopy taken;
  EXPECT_EQ(Caught([&] { IbFile_GetSecurityForCopy(held.file().part(), &taken); }).message_id(),
            kMsgNewerSecurity);
}

// The backup log keeps pages and header blocks as stored (enciphered), and
// writing them back restores the plain contents; the callers' buffers stay
// plain through every write.
TEST_F(SecureInfobaseTest, BackupImagesAreKeptAsStored) {
  struct Log : BackupJournal {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> entries;
    uint64_t Tell() override { return entries.size(); }
    void Append(uint32_t kind, uint32_t, std::span<const uint8_t> data) override {
      entries.emplace_back(kind, std::vector<uint8_t>(data.begin(), data.end()));
    }
    void CutBack(uint64_t position) override { entries.resize(position); }
  } log;
  const std::string path = Path("logged.nfo");
  const SecurityRecord record{2, "log"};
  {
    IbFile f;
    IbFile_Open(f, path, OpenMode::kCreate, kKindInfobase, "t", nullptr, 0, &record);
    IbFile_MarkComplete(f);
  }
  IbFile f;
  IbFile_Open(f, path, OpenMode::kShared, kKindInfobase, "", nullptr, 0, &record);
  std::array<uint8_t, kPageBytes> page{};
  page[0] = kPageKindLeaf;
  std::memcpy(page.data() + 100, "Marmalade", 9);
  IbFile_WritePage(f, 2, page);
  EXPECT_EQ(std::memcmp(page.data() + 100, "Marmalade", 9), 0);
  std::array<uint8_t, kPageBytes> in{};
  IbFile_ReadPageChecked(f, 2, in, true, &log);
  EXPECT_EQ(in, page);
  IbFile_JournalPage(f, 2, in, &log);
  uint8_t state[kStateBytes];
  IbFile_ReadStateBlock(f, state);
  const std::vector<uint8_t> old_state(state, state + kStateBytes);
  sys::Put32(state, 1234);
  IbFile_WriteStateBlock(f, state, &log);
  EXPECT_EQ(sys::Get32(state), 1234u);
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[0].second, log.entries[1].second);  // read as stored, journaled as it would be stored
  EXPECT_FALSE(Contains(log.entries[0].second, "Marmalade"));
  EXPECT_NE(std::vector<uint8_t>(log.entries[2].second.begin(), log.entries[2].second.end() - 2),
            std::vector<uint8_t>(old_state.begin(), old_state.end() - 2));
  EXPECT_FALSE(Contains(Bytes(path), "Marmalade"));

  std::array<uint8_t, kPageBytes> other{};
  other[0] = kPageKindLeaf;
  IbFile_WritePage(f, 2, other);
  for (const auto& [kind, data] : log.entries) IbFile_ApplyBackupEntry(f, kind, 2, data);
  IbFile_ReadPageChecked(f, 2, in, false, nullptr);
  EXPECT_EQ(in, page);
  IbFile_ReadStateBlock(f, state);
  EXPECT_EQ(std::vector<uint8_t>(state, state + kStateBytes - 2),
            std::vector<uint8_t>(old_state.begin(), old_state.end() - 2));
}

// A writer process with the pass phrase, killed inside its save before the
// commit point, is rolled back by the next user from its backup log, whose
// enciphered images go back as they were stored; one that is not stopped
// commits, and its commit is read back here.
TEST_F(SecureInfobaseTest, ACrashedWritersSaveIsRolledBackFromEncipheredImages) {
  const std::string path = Path("crash.nfo");
  {
    const SecurityRecord record{2, "crash pass"};
    SecureInfobase ib(path, true, &record);
    rounds::Apply(ib.container, 0);
    ib.Save();
  }
  const std::string program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/store_commit_helper";
  testing::ScopedEnv env("KELTO_TEST_PASS_PHRASE", "crash pass");
  const SecurityRecord right = Phrase("crash pass");
  uint32_t round = 0;
  for (const char* stage : {"pages-written", "table-written", "file-synced", "none"}) {
    SCOPED_TRACE(stage);
    const std::vector<std::string> argv{program, path, stage, std::to_string(round + 1), "1"};
    sys::ProcessOptions options;
    options.pipe_stdout = true;  // its few lines stay in the pipe
    std::unique_ptr<sys::Process> writer = sys::Process::Start(argv, options);
    ASSERT_TRUE(writer);
    writer->Wait(sys::kInfinite);
    const bool stopped = std::string_view(stage) != "none";
    EXPECT_EQ(writer->exit_code(), stopped ? 128 + SIGKILL : 0);
    if (!stopped) ++round;
    SecureInfobase ib(path, false, &right, 1);
    EXPECT_EQ(ib.container.GetStreamRef(rounds::kMarkStream).page, round);
    EXPECT_EQ(rounds::Read(ib.container), rounds::Model(round));
  }
}

// The page kind sits outside both the cipher and the page check, so damage
// to it alone must not turn an enciphered page into one taken as plain:
// every enciphered page, marked freed on the disk, is refused as damaged
// instead of being read as its ciphertext.
TEST_F(SecureInfobaseTest, AnEncipheredPageMarkedFreedIsRefused) {
  const std::string path = Path("flipped.nfo");
  Make(path, 2, "kind", 20);
  const std::vector<uint8_t> raw = Bytes(path);
  const SecurityRecord right = Phrase("kind");
  std::vector<size_t> pages;
  for (size_t p = 2; p < raw.size() / kPageBytes; ++p)
    if (PageKind(raw.data() + p * kPageBytes) != kPageKindFreed) pages.push_back(p);
  ASSERT_FALSE(pages.empty());
  for (size_t p : pages) Poke(path, p * kPageBytes, static_cast<uint8_t>(kPageKindFreed));
  IbFile f;
  IbFile_Open(f, path, OpenMode::kRead, kKindInfobase, "", nullptr, 0, &right);
  for (size_t p : pages) {
    SCOPED_TRACE(p);
    std::array<uint8_t, kPageBytes> page{};
    const srv::ServerError e = Caught([&] { IbFile_ReadPageChecked(f, static_cast<PageNo>(p), page, false, nullptr); });
    EXPECT_EQ(e.error_class(), srv::kErrGeneral);
    EXPECT_EQ(e.message_id(), kMsgCorrupt);
  }
}

// A security block of a later version, or one whose costs an open refuses,
// gives class 1 with message 7058 whatever the pass phrase.
TEST_F(SecureInfobaseTest, NewerOrDamagedSecurityBlock) {
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {{"version 1028", kPartVersion, 0x04},
                        {"log2 N 30", kPartLog2N, 30},
                        {"ciphered without a pass phrase", kPartFlags, kSecurityEnciphered}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("damaged.nfo");
    std::filesystem::remove(path);
    Make(path, 2, "pw", 1);
    const SecurityRecord right = Phrase("pw");
    {
      IbFile f;
      IbFile_Open(f, path, OpenMode::kExclusive, kKindInfobase, "", nullptr, 0, &right);
      uint8_t block[kSecurityBytes];
      IbFile_ReadSecurityBlock(f, block);
      block[kPassPartOffset + c.at] = c.value;
      IbFile_WriteSecurityBlock(f, block);
    }
    const srv::ServerError e = Caught([&] { SecureInfobase ib(path, false, &right); });
    EXPECT_EQ(e.error_class(), srv::kErrGeneral);
    EXPECT_EQ(e.message_id(), kMsgNewerSecurity);
  }
}

}  // namespace

}  // namespace kelto::store

