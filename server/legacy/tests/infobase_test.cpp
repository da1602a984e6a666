// The engine infobase and KtSrv3's infobase handles: opening an infobase
// and a shadow with its master, the login, rights and the access word,
// information, refresh and close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_reg.h"
#include "platform/sys/module.h"
#include "server/api/srv_api.h"
#include "server/legacy/tests/ktsrv3_session.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_engine_session.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_infobase.h"

namespace kelto::legacy {
namespace {

using testing::MakeTestInfobase;
using testing::TestInfobase;
using testing::TestUser;

// Candidates of the master search: the paths in order, then none.
struct Candidates {
  // Candidates are offered by index, so the order here is the order in which the engine tries
  // them. An index past the last entry ends the pass.
  std::vector<std::string> paths;
  // Questions are logged even when the answer is "none", so a test can check how many passes were
  // made and where each of them stopped.
  std::vector<std::string> asked;  // "<pass>:<name>:<index>"
  int32_t repeat = 0;  // when set, paths[0] is answered for the first `repeat` indexes of a pass
};
// Stands in for a client's master search. It writes a path and returns 0 to offer a candidate, or
// returns 1 to say there is none at this index. The log entry comes first, so a refused index is
// recorded too. The data pointer is used unchecked, so a test that opens a shadow must pass a
// Candidates.
int32_t Candidate(void* data, const uint32_t* identity, const char* name, int32_t index, char* path,
                  int32_t) {
  auto* c = static_cast<Candidates*>(data);
  c->asked.push_back(std::string(identity != nullptr ? "id" : "any") + ":" + name + ":" +
                     std::to_string(index));
  // In this mode the index is not used as a subscript, so one path can be offered thousands of
  // times. With repeat at 5000, indexes 0 to 4999 get paths[0] and index 5000 gets "none". The
  // list must hold at least one path.
  if (c->repeat > 0) {
    if (index >= c->repeat) return 1;
    std::strcpy(path, c->paths[0].c_str());
    return 0;
  }
  // The bound has to be tested before the subscript: an empty list answers 1 at index 0, which is
  // how a test plays a client that knows no master.
  if (index >= static_cast<int32_t>(c->paths.size())) return 1;
  std::strcpy(path, c->paths[static_cast<size_t>(index)].c_str());
  return 0;
}

// The engine session's tests with an open that answers its class and hands
// the master search to a list of candidates.
class V3InfobaseTest : public V3EngineSessionTest {
 protected:
  // Opens through the engine's open method; answers its class.
  uint16_t Open(const std::string& path, V3EngineHandle** handle, const char* user = "Guest",
                const char* password = "", Candidates* candidates = nullptr,
                uint16_t* status = nullptr) {
    // The block is zeroed, so fields this helper does not set reach the engine as null or 0, and
    // b.infobase starts null. That field is copied to the caller whatever the result, so a test
    // has to look at the result before it uses the handle.
    V3OpenBlock b{};
    // An open is addressed to the session, since there is no infobase handle yet. The calls made
    // through Call carry the handle that the open gives back.
    b.head = {kV3OpenInfobase2, kV3InterfaceVersion, sizeof b, 0, session_};
    b.path = path.c_str();
    b.application = "Kelto Perusa";
    b.user = user;
    b.password = password;
    // The callback is set even for infobases that are no shadow. Those tests leave the candidates
    // null, which works because the callback is not reached without a master to find.
    b.callback = reinterpret_cast<void*>(&Candidate);
    b.callback_data = candidates;
    const uint16_t result = V3Engine_MethodEntry(&b.head);
    *handle = static_cast<V3EngineHandle*>(b.infobase);
    // The status is separate from the result: an open may succeed with result 0 and still report
    // something here, such as a substituted user or a changed master.
    if (status != nullptr) *status = b.head.status;
    return result;
  }
  // Asks for the rights of one user or group. Both outputs are overwritten even when the call
  // fails, so they mean something only after a result of 0. The block's status is dropped, so the
  // check of a substituted name builds its own block.
  static uint16_t Rights(V3EngineHandle* h, const char* name, uint16_t kind, uint32_t* rights,
                         uint32_t* groups) {
    V3UserRightsBlock b{};
    b.name = name;
    b.kind = kind;
    const uint16_t result = Call(h, kV3MethodUserRights, b);
    *rights = b.rights;
    *groups = b.group_rights;
    return result;
  }
};

TEST_F(V3InfobaseTest, OpensLogsInAndDescribesItself) {
  TestInfobase d;
  // The fields after the password are the membership bits, the rights and, for a group, its own
  // bit. Alice's 0x3 takes in Editors (0x1) and Admins (0x2), so her groups lend 0x4 | 0x100 =
  // 0x104. Guest's 0x1 takes in Editors alone and gets 0x4.
  d.users = {{"Guest", kV3KindUser, "", 0x1, 0x2, 0},
             {"Editors", kV3KindGroup, "", 0, 0x4, 0x1},
             {"Admins", kV3KindGroup, "", 0, 0x100, 0x2},
             {"Alice", kV3KindUser, "Secret", 0x3, 0x10, 0}};
  const std::string path = MakeTestInfobase(Path("ib.nfo"), d);
  V3EngineHandle* h = nullptr;
  ASSERT_EQ(Open(path, &h), 0) << V3Engine_LastErrorText();
  char user[28] = {};
  V3ValueBlock name{};
  name.out = user;
  ASSERT_EQ(Call(h, kV3CurrentUserName, name), 0);
  EXPECT_STREQ(user, "Guest");
  // A user's own rights, then the OR of its groups'; a group's second word is 0.
  uint32_t rights = 0, groups = 0;
  // The name is given in lower case while the infobase has "Alice", so this also shows that user
  // names are matched without regard to case.
  ASSERT_EQ(Rights(h, "alice", kV3KindUser, &rights, &groups), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(rights, 0x10u);
  EXPECT_EQ(groups, 0x104u);
  ASSERT_EQ(Rights(h, "Guest", kV3KindUser, &rights, &groups), 0);
  EXPECT_EQ(groups, 0x4u);
  ASSERT_EQ(Rights(h, "Editors", kV3KindGroup, &rights, &groups), 0);
  EXPECT_EQ(rights, 0x4u);
  EXPECT_EQ(groups, 0u);
  EXPECT_EQ(Rights(h, "Nobody", kV3KindGroup, &rights, &groups), srv::kErrNotFound);
  EXPECT_NE(std::strstr(V3Engine_LastErrorText(), "UserGroup"), nullptr);
  // A name that is no user gets the substitute's rights, status 1.
  V3UserRightsBlock other{};
  other.name = "Stranger";
  other.kind = kV3KindUser;
  ASSERT_EQ(Call(h, kV3MethodUserRights, other), 0);
  EXPECT_EQ(other.head.status, 1);
  // 0x2 is the rights word of Guest in the list above, so Guest is the substitute when the
  // description names no other.
  EXPECT_EQ(other.rights, 0x2u);

  char file[260] = {}, title[128] = {}, owner[28] = {}, fourth[28] = {};
  uint8_t fold[256] = {}, characters[1536];
  // The table is filled with a value other than zero so that bytes the engine leaves alone can be
  // told from bytes it sets to zero. Its size is 256 characters of six bytes each.
  std::memset(characters, 0xEE, sizeof characters);
  char dates[20][kV3PictureTextBytes];
  V3PictureRecord pictures{};
  pictures.fold_map = fold;
  pictures.date = dates;
  pictures.characters = characters;
  pictures.owner_text = owner;
  pictures.take_substitute = 1;
  pictures.fourth = fourth;
  V3InfobaseInfo info{};
  // The record carries pointers to buffers the caller owns, and the engine writes the texts
  // through them. Every buffer must therefore outlive the call.
  info.path = file;
  info.title = title;
  info.pictures = &pictures;
  V3InfoBlock block{};
  block.info = &info;
  ASSERT_EQ(Call(h, kV3InfobaseInfo, block), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(std::string(file), path);
  EXPECT_STREQ(title, "Test Infobase");
  EXPECT_EQ(info.access, 1);  // read only
  EXPECT_EQ(info.code_page, 1252);
  EXPECT_EQ(info.shadow, 0u);
  // The fold map is indexed by character code and gives the lower-case form, here 'q' for 'Q'.
  EXPECT_EQ(fold['Q'], 'q');
  EXPECT_STREQ(dates[0], "MMM d, yyyy");
  // Entries are six bytes apart, so the entry of 'a' (code 97) starts at byte 582 and its last
  // byte is 587.
  EXPECT_EQ(characters[6 * 'a'], 2);
  EXPECT_EQ(characters[6 * 'a' + 5], 0xEE);  // the sixth byte of each entry is left as it was
  EXPECT_STREQ(owner, "Guest");              // 2594 in place of 2622
  EXPECT_STREQ(fourth, "Fourth");
  uint32_t identity[4] = {};
  V3ValueBlock id{};
  id.out = identity;
  ASSERT_EQ(Call(h, kV3Identity, id), 0);
  // The identity read by its own method has to agree with the one in the information record, as
  // the two describe the same open infobase. The change counter below is held to the same rule.
  EXPECT_EQ(identity[0], info.identity1);
  EXPECT_EQ(identity[2], 0u);  // minor 16: no derived number
  EXPECT_EQ(identity[3], 0x4000000u);
  uint32_t counter = 0;
  V3ValueBlock cc{};
  cc.out = &counter;
  ASSERT_EQ(Call(h, kV3ChangeCounter, cc), 0);
  EXPECT_EQ(counter, info.counter);
  Close(h);
}

TEST_F(V3InfobaseTest, LoginRules) {
  TestInfobase d;
  d.users = {{"Reader", kV3KindUser, "", 0, 1, 0}, {"Alice", kV3KindUser, "Secret", 0, 1, 0}};
  d.substitute = "Reader";
  const std::string path = MakeTestInfobase(Path("ib.nfo"), d);
  V3EngineHandle* h = nullptr;
  // A name that is no user logs in as the substitute, with status 0xBFFE.
  ASSERT_EQ(Open(path, &h, "Guest"), 0) << V3Engine_LastErrorText();
  char user[28] = {};
  V3ValueBlock name{};
  name.out = user;
  ASSERT_EQ(Call(h, kV3CurrentUserName, name), 0);
  EXPECT_STREQ(user, "Reader");
  // A writable array is used rather than a literal, so that folding in place would show up as a
  // changed buffer. The capitals also show that "SECRET" matches the stored "Secret".
  char password[] = "SECRET";
  V3SetUserBlock login{};
  login.user = "alice";
  login.password = password;
  EXPECT_EQ(Call(h, kV3MethodSetUser, login), 0) << V3Engine_LastErrorText();
  EXPECT_STREQ(password, "SECRET");  // the caller's password is not folded in place
  login.user = "Stranger";
  // The block still holds "SECRET" while Reader's password is empty, and the login succeeds all
  // the same: the password given with an unknown name is not held against the substitute.
  ASSERT_EQ(Call(h, kV3MethodSetUser, login), 0);
  EXPECT_EQ(login.head.status, kV3SubstituteUser);
  login.user = "Alice";
  // This is the right password with one character added, so a comparison that stopped at the end
  // of the stored password would wrongly accept it.
  login.password = "Secret!";
  EXPECT_EQ(Call(h, kV3MethodSetUser, login), srv::kErrRefused);
  EXPECT_NE(std::strstr(V3Engine_LastErrorText(), "user name/password is incorrect"), nullptr);
  // The shadow user's name is never replaced by the substitute.
  login.user = "Shadow";
  // The class is "not found" and not "refused", although the password left in the block is wrong
  // as well: the missing name is what decides.
  EXPECT_EQ(Call(h, kV3MethodSetUser, login), srv::kErrNotFound);
  Close(h);

  // Without "Guest" or a substitute the open fails with 4216, nothing left open.
  TestInfobase none;
  none.users = {{"Alice", kV3KindUser, "x", 0, 1, 0}};
  const std::string closed = MakeTestInfobase(Path("closed.nfo"), none);
  EXPECT_EQ(Open(closed, &h), srv::kErrRefused);
  EXPECT_NE(std::strstr(V3Engine_LastErrorText(), "User 'Guest' must be defined"), nullptr)
      << V3Engine_LastErrorText();
}

TEST_F(V3InfobaseTest, AShadowOpensWithTheMasterTheCallbackFinds) {
  TestInfobase m;
  m.users = {{"Guest", kV3KindUser, "", 0, 0x6, 0}, {"Shadow", kV3KindUser, "", 0, 0x2, 0}};
  const std::string master = MakeTestInfobase(Path("master.nfo"), m);
  // This file is made from the same description as the master and so has the same title. It is
  // offered first, so the search has to turn it down and go on to index 1.
  const std::string other = MakeTestInfobase(Path("other.nfo"), m);
  TestInfobase s;
  s.master = master;
  s.users = {{"Guest", kV3KindUser, "", 0, 0x7, 0}};
  const std::string shadow = MakeTestInfobase(Path("notes.sdw"), s);
  Candidates candidates{{other, master}, {}};
  V3EngineHandle* h = nullptr;
  // The status starts at a value that is not expected, so the 0 checked after the open must have
  // been written by the call.
  uint16_t status = 1;
  ASSERT_EQ(Open(shadow, &h, "Guest", "", &candidates, &status), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(candidates.asked,
            (std::vector<std::string>{"id:Test Infobase:0", "id:Test Infobase:1"}));
  char file[260] = {}, master_file[260] = {};
  V3InfobaseInfo info{};
  info.path = file;
  info.master_path = master_file;
  V3InfoBlock block{};
  block.info = &info;
  ASSERT_EQ(Call(h, kV3InfobaseInfo, block), 0);
  EXPECT_EQ(std::string(file), shadow);
  EXPECT_EQ(std::string(master_file), master);
  EXPECT_EQ(info.shadow, 1u);
  // A shadow's users have no more rights than the master's shadow user.
  uint32_t rights = 0, groups = 0;
  ASSERT_EQ(Rights(h, "Guest", kV3KindUser, &rights, &groups), 0) << V3Engine_LastErrorText();
  // The shadow's Guest has 0x7 and the master's Shadow user has 0x2, and 0x7 & 0x2 = 0x2. The
  // master's own Guest has 0x6 and plays no part, or the answer would have been 0x6.
  EXPECT_EQ(rights, 0x2u);
  Close(h);

  // After the master was saved, the shadow opens with 0xC000.
  {
    // The file is opened for exclusive use, which is why the shadow and its master were closed
    // just before. The enclosing braces end the file object's life before the shadow is opened
    // again.
    V3DataFile file;
    file.Open(master, kV3Exclusive, {});
    V3FileContainer c;
    c.Attach(file, "Owner", false);
    // SetRoot needs an open level to work in, and closing the level with the keeping variant makes
    // the change last. That is what the master looks like after a save.
    c.OpenLevel();
    c.SetRoot(20, 5);
    c.CloseLevelKeep();
  }
  // Assigning a whole new Candidates also empties the log of questions. The later comparison of
  // the log would otherwise see the questions of earlier opens.
  candidates = {{master}, {}};
  ASSERT_EQ(Open(shadow, &h, "Guest", "", &candidates, &status), 0) << V3Engine_LastErrorText();
  // A changed master is reported and not refused: the result is 0, the handle works and it has to
  // be closed like any other.
  EXPECT_EQ(status, kV3MasterChanged);
  Close(h);
  // No candidate: the second pass asks without the identity, then 4180.
  candidates = {{}, {}};
  EXPECT_EQ(Open(shadow, &h, "Guest", "", &candidates, &status), srv::kErrGeneral);
  EXPECT_NE(std::strstr(V3Engine_LastErrorText(), "titled 'Test Infobase' could not be found"),
            nullptr)
      << V3Engine_LastErrorText();
  // The callback returns 1 at index 0 in both passes, so each pass ends after one question. The
  // first asks with the identity and the second with the title alone.
  EXPECT_EQ(candidates.asked,
            (std::vector<std::string>{"id:Test Infobase:0", "any:Test Infobase:0"}));
}

TEST_F(V3InfobaseTest, AMasterSearchThatNeverEndsIsCutShort) {
  TestInfobase m;
  m.users = {{"Guest", kV3KindUser, "", 0, 0x6, 0}, {"Shadow", kV3KindUser, "", 0, 0x2, 0}};
  const std::string master = MakeTestInfobase(Path("master.nfo"), m);
  TestInfobase s;
  s.master = master;
  const std::string shadow = MakeTestInfobase(Path("notes.sdw"), s);
  // The callback answers the shadow itself, again and again.
  Candidates candidates{{shadow}, {}, 5000};
  V3EngineHandle* h = nullptr;
  EXPECT_EQ(Open(shadow, &h, "Guest", "", &candidates), srv::kErrGeneral);
  EXPECT_NE(std::strstr(V3Engine_LastErrorText(), "could not be found"), nullptr)
      << V3Engine_LastErrorText();
  // Left to run out, each pass would ask 5001 times: 5000 answers and the final "none". Fewer than
  // 10000 questions in all means the engine stopped by itself, and more than 2 means it did not
  // give up at the first unsuitable answer.
  EXPECT_LT(candidates.asked.size(), 2 * 5000u);
  EXPECT_GT(candidates.asked.size(), 2u);  // both passes asked more than once
}

// "name name ..." of a user walk.
struct Names {
  std::string text;
  // Appends one entry to the text, so that a whole walk is compared as one string such as "Alice:0
  // Bob:1". A flag other than 1 adds a "?" and so makes the comparison fail. The return value 0
  // lets the walk go on.
  static int32_t Add(const char* name, int32_t flag, int32_t index, void* data) {
    auto& t = static_cast<Names*>(data)->text;
    t += std::string(t.empty() ? "" : " ") + name + (flag == 1 ? "" : "?") + ":" + std::to_string(index);
    return 0;
  }
};

TEST_F(V3InfobaseTest, UsersAndGroupsAreWalkedByKindAndMembership) {
  TestInfobase d;
  // Alice's 0x3 makes her a member of Editors (0x1) and Admins (0x2), and Bob's 0x1 a member of
  // Editors. Empty has a bit that no user carries, and NoBit has no bit at all. The order differs
  // from the alphabet on purpose for the walks below, which come back sorted by name.
  d.users = {{"Guest", kV3KindUser, "", 0, 0x6, 0},    {"Alice", kV3KindUser, "", 0x3, 0, 0},
             {"Bob", kV3KindUser, "", 0x1, 0, 0},      {"Carol", kV3KindUser, "", 0, 0, 0},
             {"Editors", kV3KindGroup, "", 0, 0, 0x1}, {"Admins", kV3KindGroup, "", 0, 0, 0x2},
             {"Empty", kV3KindGroup, "", 0, 0, 0x4},   {"NoBit", kV3KindGroup, "", 0, 0, 0}};
  V3EngineHandle* h = nullptr;
  ASSERT_EQ(Open(MakeTestInfobase(Path("ib.nfo"), d), &h), 0) << V3Engine_LastErrorText();
  // Runs one walk and returns what the callback collected. The call must succeed even when nothing
  // matches, so an empty text means an empty walk and not an error.
  auto walk = [&](const char* start, uint16_t kind, const char* pattern, int16_t count, uint16_t direction) {
    Names names;
    V3UserWalkBlock b{};
    b.start = start;
    b.kind = kind;
    b.pattern = pattern;
    b.count = count;
    b.direction = direction;
    b.callback = &Names::Add;
    b.data = &names;
    EXPECT_EQ(Call(h, kV3IterateUsers, b), 0) << V3Engine_LastErrorText();
    return names.text;
  };
  EXPECT_EQ(walk(nullptr, kV3KindUser, "*", 0, 1), "Alice:0 Bob:1 Carol:2 Guest:3");
  EXPECT_EQ(walk(nullptr, kV3KindGroup, "*", 0, 1), "Admins:0 Editors:1 Empty:2");  // NoBit has no bit
  // Kind 0 takes both kinds in one walk, with the groups before the users and one numbering across
  // them. NoBit appears here although the walk of groups leaves it out.
  EXPECT_EQ(walk(nullptr, 0, "*", 0, 1),
            "Admins:0 Editors:1 Empty:2 NoBit:3 Alice:4 Bob:5 Carol:6 Guest:7");
  // Without a start a backward walk begins at the last entry. Guest has no "o" and is passed over
  // without using up a number, so Carol is 0 and Bob is -1: the index counts matches, not entries.
  EXPECT_EQ(walk(nullptr, kV3KindUser, "*o*", 0, 0), "Carol:0 Bob:-1");
  // The start need not be an existing name. "B" leads to Bob, the first name at or after it, and
  // the count of 1 then moves one entry on. The walk begins at Carol, and her index is the count
  // itself.
  EXPECT_EQ(walk("B", kV3KindUser, "*", 1, 1), "Carol:1 Guest:2");
  // Lists the members of a group or the groups of a user, depending on the kind. A failure is
  // returned as text, so that an empty list and an error cannot be mistaken for each other.
  auto members = [&](const char* name, uint16_t kind) {
    Names names;
    V3UserGroupBlock b{};
    b.name = name;
    b.kind = kind;
    b.callback = &Names::Add;
    b.data = &names;
    const uint16_t result = Call(h, kV3ReadUserGroup, b);
    return result != 0 ? "class " + std::to_string(result) : names.text;
  };
  EXPECT_EQ(members("Editors", kV3KindGroup), "Alice:0 Bob:1");
  EXPECT_EQ(members("Empty", kV3KindGroup), "");
  // Asked about a user, the method answers with the groups whose bits are in the user's membership
  // word. They come in name order, so Admins precedes Editors although its bit is the higher one.
  EXPECT_EQ(members("Alice", kV3KindUser), "Admins:0 Editors:1");
  EXPECT_EQ(members("Carol", kV3KindUser), "");
  EXPECT_EQ(members("Nobody", kV3KindGroup), "class 5");
  EXPECT_NE(std::strstr(V3Engine_LastErrorText(), "UserGroup"), nullptr) << V3Engine_LastErrorText();
  Close(h);
}

TEST_F(V3InfobaseTest, AGroupAShadowDeletedLendsNoRights) {
  TestInfobase m;
  // The master's Shadow user gets 0xFF so that the limit on a shadow's rights hides neither
  // group's word. With a narrower mask a missing right could not be put down to the deleted group.
  m.users = {{"Guest", kV3KindUser, "", 0, 0x6, 0}, {"Shadow", kV3KindUser, "", 0, 0xFF, 0}};
  m.shadow_class_users = {{"Editors", kV3KindGroup, "", 0, 0x4, 0x1}, {"Readers", kV3KindGroup, "", 0, 0x8, 0x2}};
  const std::string master = MakeTestInfobase(Path("master.nfo"), m);
  TestInfobase s;
  s.master = master;
  // Guest's 0x3 names both of the master's groups. The trailing true marks the shadow's record of
  // Editors as deleted, and it has to win over the master's record of that name. If Editors still
  // counted, the groups would give 0x4 | 0x8 = 0xC.
  s.users = {{"Guest", kV3KindUser, "", 0x3, 0x2, 0}, {"Editors", kV3KindGroup, "", 0, 0, 0x1, true}};
  Candidates candidates{{master}, {}};
  V3EngineHandle* h = nullptr;
  ASSERT_EQ(Open(MakeTestInfobase(Path("notes.sdw"), s), &h, "Guest", "", &candidates), 0)
      << V3Engine_LastErrorText();
  uint32_t rights = 0, groups = 0;
  ASSERT_EQ(Rights(h, "Guest", kV3KindUser, &rights, &groups), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(rights, 0x2u);
  EXPECT_EQ(groups, 0x8u);  // the master's Readers; Editors is deleted in the shadow
  Close(h);
}

TEST_F(V3InfobaseTest, ResourcesAreFoundOpenedReadSoughtAndClosed) {
  std::string text;
  // The text comes to 6490 bytes, far more than the 1000-byte buffer used below, so reading it
  // takes several calls that must each go on where the last one stopped.
  for (int i = 0; i < 200; ++i) text += "Revision " + std::to_string(i) + " of the page layout. ";
  TestInfobase d;
  d.resources = {{"Header", 7, 41, text, true}, {"Revision Date", 2, 42, "March 5, 1997", false}};
  const std::string path = MakeTestInfobase(Path("ib.nfo"), d);
  V3EngineHandle* h = nullptr;
  ASSERT_EQ(Open(path, &h), 0) << V3Engine_LastErrorText();
  V3FindObjectBlock find{};
  find.name = "header";  // names compare without regard to case
  find.type = 7;
  ASSERT_EQ(Call(h, kV3FindObject, find), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(find.id, 41u);
  find.type = 2;
  EXPECT_EQ(Call(h, kV3FindObject, find), srv::kErrNotFound);  // another type
  EXPECT_NE(std::strstr(V3Engine_LastErrorText(), "A Resource needed"), nullptr)
      << V3Engine_LastErrorText();
  V3ObjectInfoBlock info{};
  info.id = 41;
  ASSERT_EQ(Call(h, kV3ObjectInfo, info), 0);
  // The size reported is that of the text as it is read, even though the resource is stored
  // packed. A caller can size its buffer from it.
  EXPECT_EQ(info.size, text.size());
  EXPECT_EQ(info.packed, 1u);
  info.id = 99;
  EXPECT_EQ(Call(h, kV3ObjectInfo, info), srv::kErrNotFound);
  // The packed and the plain resource go through the same steps, since a caller should see no
  // difference between them when reading or seeking.
  for (uint32_t id : {41u, 42u}) {
    V3OpenObjectBlock open{};
    open.id = id;
    ASSERT_EQ(Call(h, kV3OpenObject, open), 0) << V3Engine_LastErrorText();
    auto* object = static_cast<V3EngineHandle*>(open.object);
    const std::string expected = id == 41 ? text : "March 5, 1997";
    EXPECT_EQ(open.size, expected.size());
    std::string read;
    for (;;) {
      char buffer[1000];
      // The block is built afresh for each read because its count goes both ways: it asks for up
      // to 1000 bytes and comes back with the number delivered. The end is a count of 0, not a
      // short read.
      V3ReadObjectBlock r{};
      r.buffer = buffer;
      r.count = sizeof buffer;
      ASSERT_EQ(Call(object, kV3ReadObject, r), 0) << V3Engine_LastErrorText();
      if (r.count == 0) break;
      read.append(buffer, r.count);
    }
    EXPECT_EQ(read, expected);
    // Origin 2 with offset 0 is the start: a reading stream's end mark is 0.
    V3SeekObjectBlock seek{};
    seek.origin = 2;
    ASSERT_EQ(Call(object, kV3SeekObject, seek), 0);
    EXPECT_EQ(seek.offset, 0u);
    // Offset 9 is past the start in both resources and falls on a recognizable place: "0 of" in
    // the long text, just after "Revision ", and "1997" in the date. The packed stream has to go
    // back to reach it, as it has been read to its end.
    seek.offset = 9;
    seek.origin = 0;
    ASSERT_EQ(Call(object, kV3SeekObject, seek), 0);
    char four[4];
    V3ReadObjectBlock r{};
    r.buffer = four;
    r.count = 4;
    ASSERT_EQ(Call(object, kV3ReadObject, r), 0);
    EXPECT_EQ(std::string(four, 4), expected.substr(9, 4));
    V3MethodBlock close{kV3CloseObject, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, object};
    EXPECT_EQ(V3Engine_MethodEntry(&close), 0);
  }
  V3OpenObjectBlock writing{};
  writing.id = 41;
  // Resource 41 was opened for reading a moment ago, so it is the mode that is refused here and
  // not the id.
  writing.mode = 1;
  EXPECT_EQ(Call(h, kV3OpenObject, writing), srv::kErrGeneral);
  EXPECT_NE(std::strstr(V3Engine_LastErrorText(), "Internal NULL Resource Error"), nullptr);
  Close(h);
}

TEST_F(V3InfobaseTest, ResourcesAreWalkedAndNamedById) {
  TestInfobase d;
  d.resources = {{"Header", 7, 41, "h"},        {"Footer", 7, 43, "ff"},
                 {"Revision Date", 2, 42, "x"}, {"Hyperlink", 33, 44, "dest"}};
  V3EngineHandle* h = nullptr;
  ASSERT_EQ(Open(MakeTestInfobase(Path("ib.nfo"), d), &h), 0) << V3Engine_LastErrorText();
  auto walk = [&](const char* start, const char* pattern, uint16_t type, int16_t count, uint16_t direction) {
    std::string seen;
    V3ObjectWalkBlock b{};
    b.start = start;
    b.pattern = pattern;
    b.type = type;
    b.count = count;
    b.direction = direction;
    b.data = &seen;
    // The lambda captures nothing, as it has to convert to a plain function pointer. The text it
    // appends to therefore travels through the block's data pointer.
    b.callback = [](const char* name, uint16_t type, uint32_t id, int32_t index, void* data) {
      auto* s = static_cast<std::string*>(data);
      *s += std::string(s->empty() ? "" : " ") + name + "/" + std::to_string(type) + "=" + std::to_string(id) +
            ":" + std::to_string(index);
      return 0;
    };
    EXPECT_EQ(Call(h, kV3IterateObjects, b), 0) << V3Engine_LastErrorText();
    return seen;
  };
  EXPECT_EQ(walk(nullptr, "*", 7, 0, 1), "Footer/7=43:0 Header/7=41:1");
  // The order is by type number first and by name within a type, so Revision Date (2) comes before
  // Footer and Header (both 7), and Hyperlink (33) is last.
  EXPECT_EQ(walk(nullptr, "*", 0, 0, 1), "Revision Date/2=42:0 Footer/7=43:1 Header/7=41:2 Hyperlink/33=44:3");
  // A backward walk starts at the last entry, Hyperlink, and the count of -1 steps one entry back
  // before the first callback. Header is therefore the first one seen and has index -1.
  EXPECT_EQ(walk(nullptr, "*", 0, -1, 0), "Header/7=41:-1 Footer/7=43:-2 Revision Date/2=42:-3");
  // A positive count moves forward whatever the direction: from the last
  // entry the trees end at once, and the walk stands on it.
  EXPECT_EQ(walk(nullptr, "*", 0, 1, 0),
            "Hyperlink/33=44:0 Header/7=41:-1 Footer/7=43:-2 Revision Date/2=42:-3");
  // No resource is named "G", so the walk starts at the next name of type 7, which is Header.
  // Footer lies before the start and is not seen.
  EXPECT_EQ(walk("G", "H*", 7, 0, 1), "Header/7=41:0");
  char name[128] = {};
  V3ObjectNameBlock by_id{};
  by_id.id = 42;
  by_id.name = name;
  ASSERT_EQ(Call(h, kV3ObjectNameById, by_id), 0);
  EXPECT_STREQ(name, "Revision Date");
  EXPECT_EQ(by_id.type, 2);
  V3ResourceSizeBlock size{};
  size.id = 43;
  ASSERT_EQ(Call(h, kV3ResourceById, size), 0);
  EXPECT_EQ(size.size, 2u);
  by_id.id = size.id = 99;
  EXPECT_EQ(Call(h, kV3ObjectNameById, by_id), srv::kErrNotFound);
  EXPECT_EQ(Call(h, kV3ResourceById, size), srv::kErrNotFound);
  Close(h);
}

TEST_F(V3InfobaseTest, APackedResourceIsReadAndSoughtNoFurtherThanItsSize) {
  // Runs of a packed stream stand for many bytes; the recorded size bounds
  // what a read or a seek decodes.
  TestInfobase d;
  // The last field is the recorded size. The packed stream unpacks to 60000 bytes, but the
  // resource claims 10, so a read that trusted the stream alone would give far too much.
  d.resources = {{"Runs", 7, 41, std::string(60000, 'x'), true, 10}};
  V3EngineHandle* h = nullptr;
  ASSERT_EQ(Open(MakeTestInfobase(Path("ib.nfo"), d), &h), 0) << V3Engine_LastErrorText();
  V3OpenObjectBlock open{};
  open.id = 41;
  ASSERT_EQ(Call(h, kV3OpenObject, open), 0) << V3Engine_LastErrorText();
  auto* object = static_cast<V3EngineHandle*>(open.object);
  V3SeekObjectBlock seek{};
  seek.offset = 0x7FFFFFFF;
  ASSERT_EQ(Call(object, kV3SeekObject, seek), 0);
  // The offset field also returns the position reached, so a seek far past the end comes back as
  // 10, the recorded size.
  EXPECT_EQ(seek.offset, 10u);
  seek.offset = 4;
  ASSERT_EQ(Call(object, kV3SeekObject, seek), 0);
  char buffer[100];
  V3ReadObjectBlock r{};
  r.buffer = buffer;
  r.count = sizeof buffer;
  ASSERT_EQ(Call(object, kV3ReadObject, r), 0);
  // From offset 4 there are 10 - 4 = 6 bytes left. The read asks for 100 and gets those 6,
  // although the stream could supply many more.
  EXPECT_EQ(r.count, 6);
  // An object handle does not close the infobase it came from.
  V3MethodBlock wrong{kV3CloseInfobase, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, object};
  EXPECT_EQ(V3Engine_MethodEntry(&wrong), srv::kErrGeneral);
  V3ObjectInfoBlock info{};
  info.id = 41;
  // Reading a resource's information through the infobase handle shows that the refused close left
  // the infobase and its files open.
  EXPECT_EQ(Call(h, kV3ObjectInfo, info), 0) << V3Engine_LastErrorText();
  V3MethodBlock close{kV3CloseObject, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, object};
  EXPECT_EQ(V3Engine_MethodEntry(&close), 0);
  Close(h);
  // Nor does a handle closed once close again.
  V3MethodBlock again{kV3CloseInfobase, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, h};
  EXPECT_EQ(V3Engine_MethodEntry(&again), srv::kErrGeneral);
}

TEST_F(V3InfobaseTest, OnlyAnOpenObjectIsReadSoughtAndClosedAsOne) {
  // Another handle of the infobase carries the same first fields as an
  // object handle: the object methods refuse it and leave it working.
  TestInfobase d;
  d.resources = {{"Notes", 2, 41, "some data", false}, {"More", 2, 42, "more data", false}};
  V3EngineHandle* h = nullptr;
  ASSERT_EQ(Open(MakeTestInfobase(Path("ib.nfo"), d), &h), 0) << V3Engine_LastErrorText();
  char buffer[16];
  V3ReadObjectBlock r{};
  r.buffer = buffer;
  r.count = sizeof buffer;
  EXPECT_EQ(Call(h, kV3ReadObject, r), srv::kErrGeneral);
  V3SeekObjectBlock seek{};
  EXPECT_EQ(Call(h, kV3SeekObject, seek), srv::kErrGeneral);
  V3MethodBlock close{kV3CloseObject, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, h};
  EXPECT_EQ(V3Engine_MethodEntry(&close), srv::kErrGeneral);
  V3OpenObjectBlock open{};
  open.id = 41;
  ASSERT_EQ(Call(h, kV3OpenObject, open), 0) << V3Engine_LastErrorText();
  auto* object = static_cast<V3EngineHandle*>(open.object);
  // The same block served for the refused read above. It still holds its buffer and count, as the
  // nine bytes of "some data" arrive in one call.
  ASSERT_EQ(Call(object, kV3ReadObject, r), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(std::string(buffer, r.count), "some data");
  // The block refused for the infobase handle is aimed at the object instead. Nothing but the
  // handle changes, so the handle's kind is what decided.
  close.handle = object;
  ASSERT_EQ(V3Engine_MethodEntry(&close), 0);
  // The infobase handle still works after the refusals.
  EXPECT_EQ(Call(h, kV3ReadObject, r), srv::kErrGeneral);
  // An object left open goes with its infobase (its stream reads the files
  // the close lets go); the leak check of the test build sees one left.
  open.id = 42;
  ASSERT_EQ(Call(h, kV3OpenObject, open), 0) << V3Engine_LastErrorText();
  Close(h);
}

TEST_F(V3InfobaseTest, AWalkCallbackCannotCloseTheInfobaseItWalks) {
  // Closing from inside the walk would free the files the walk goes on
  // reading: the close is refused and the walk ends normally.
  TestInfobase d;
  d.resources = {{"Footer", 7, 43, "ff"}, {"Header", 7, 41, "h"}};
  V3EngineHandle* h = nullptr;
  ASSERT_EQ(Open(MakeTestInfobase(Path("ib.nfo"), d), &h), 0) << V3Engine_LastErrorText();
  // The callback gets one data pointer, so the handle to close and the results of the attempts
  // travel together.
  struct Seen {
    V3EngineHandle* infobase;
    std::vector<uint16_t> closes;
  } seen{h, {}};
  V3ObjectWalkBlock b{};
  b.pattern = "*";
  b.direction = 1;
  b.data = &seen;
  b.callback = [](const char*, uint16_t, uint32_t, int32_t, void* data) {
    auto* s = static_cast<Seen*>(data);
    V3MethodBlock close{kV3CloseInfobase, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, s->infobase};
    // The result is stored rather than checked here. Two resources give two callbacks, so exactly
    // two refusals are expected after the walk, which also proves that the first refusal did not
    // end it.
    s->closes.push_back(V3Engine_MethodEntry(&close));
    return 0;
  };
  ASSERT_EQ(Call(h, kV3IterateObjects, b), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(seen.closes, (std::vector<uint16_t>{srv::kErrGeneral, srv::kErrGeneral}));
  Close(h);
}

TEST_F(V3InfobaseTest, AShadowRefusedAtTheStateLimitLeavesNoMasterOpen) {
  TestInfobase m;
  m.users = {{"Guest", kV3KindUser, "", 0, 0x6, 0}, {"Shadow", kV3KindUser, "", 0, 0x6, 0}};
  const std::string master = MakeTestInfobase(Path("master.nfo"), m);
  TestInfobase s;
  s.master = master;
  const std::string shadow = MakeTestInfobase(Path("notes.sdw"), s);
  // The limits and counts below are relative to this number, so the test does not depend on how
  // many states are open when it starts.
  const size_t before = V3Engine_StateCount();
  V3Engine_LimitStates(static_cast<uint16_t>(before + 1));  // room for the master only
  Candidates candidates{{master}, {}};
  V3EngineHandle* h = nullptr;
  EXPECT_EQ(Open(shadow, &h, "Guest", "", &candidates), srv::kErrGeneral);
  EXPECT_NE(std::strstr(V3Engine_LastErrorText(), "Too many infobases"), nullptr) << V3Engine_LastErrorText();
  // The master had taken the one free place when the shadow was refused, so it must have been
  // closed again for the count to return to where it began.
  EXPECT_EQ(V3Engine_StateCount(), before);
  // A limit of 0 removes the restriction: the same open now succeeds and takes two places, one for
  // the shadow and one for its master.
  V3Engine_LimitStates(0);
  candidates = {{master}, {}};
  ASSERT_EQ(Open(shadow, &h, "Guest", "", &candidates), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(V3Engine_StateCount(), before + 2);
  Close(h);
  EXPECT_EQ(V3Engine_StateCount(), before);
}

TEST_F(V3InfobaseTest, UpdateScopesBeginAndRenew) {
  V3EngineHandle* h = nullptr;
  ASSERT_EQ(Open(MakeTestInfobase(Path("ib.nfo"), TestInfobase{}), &h), 0) << V3Engine_LastErrorText();
  V3ScopeBlock scope{};
  ASSERT_EQ(Call(h, kV3RenewScope, scope), 0);
  EXPECT_EQ(scope.depth, 1);  // the open's scope ended and began again
  ASSERT_EQ(Call(h, kV3BeginScope, scope), 0);
  EXPECT_EQ(scope.depth, 2);
  // At depth 2 a renewal that ended the innermost scope alone would come back to 2. The answer 1
  // shows that it ends all of them and begins a single new one.
  ASSERT_EQ(Call(h, kV3RenewScope, scope), 0);
  EXPECT_EQ(scope.depth, 1);
  Close(h);
}

TEST_F(V3InfobaseTest, TheStateLimitAndTheAccessWord) {
  // The limit allows one state for each 49152 bytes of address space. For 2^47 bytes that is
  // 2863311530, whose low 16 bits would be 43690, so the value has to be capped at 65535 before it
  // is narrowed.
  EXPECT_EQ(V3Engine_StateLimit(uint64_t{1} << 47), 65535);  // a 64-bit address space does not wrap
  EXPECT_EQ(V3Engine_StateLimit(49152 * 300), 300);
  // The second and third arguments are a user's own rights and those of its groups, and a right
  // counts from either. Right 0x2 adds 0x00030000, right 0x4 adds 0x00040000 and right 0x1 adds
  // nothing to the word.
  EXPECT_EQ(V3Access_Word(true, 0x2, 0), 0x01030000u);
  EXPECT_EQ(V3Access_Word(true, 0, 0x4), 0x01040000u);
  EXPECT_EQ(V3Access_Word(true, 0x1, 0x0), 0x01000000u);
  // Without an answer nothing is granted.
  EXPECT_EQ(V3Access_Word(false, 0x6, 0x6), 0x01000000u);
}

// ---- Through KtSrv3 ----

using KtSrv3InfobaseTest = KtSrv3SessionTest;

struct ClientCandidates {
  std::string master;
  int calls = 0;
};
// Offers the master once, at index 0 of the pass that gives an identity, and answers "none" to all
// else. Calls are counted before that choice, so a count of 1 means the first answer was accepted.
int32_t ClientCandidate(void* data, const api::tagNFOID* id, const char*, int32_t index, char* path,
                        int32_t) {
  auto* c = static_cast<ClientCandidates*>(data);
  ++c->calls;
  if (id == nullptr || index > 0) return 1;
  std::strcpy(path, c->master.c_str());
  return 0;
}

TEST_F(KtSrv3InfobaseTest, OpenInformationRefreshAndClose) {
  TestInfobase d;
  d.minor = 15;
  d.title = "Title";
  d.users = {{"Guest", kV3KindUser, "", 0, 0x2, 0}};
  d.resources = {{"Revision Date", 2, 7, "March 5, 1997"}};
  const std::string path = MakeTestInfobase(Path("ib.nfo"), d);
  EXPECT_EQ(srv_.Srv_GetFileVersion(nullptr, path.c_str(), err_), 0x30B);
  int client = 0;
  uint32_t access = 0, cc = 0;
  api::SrvInfobase ib = nullptr;
  // The path is opened with the "<LOCAL>" prefix, yet the information record below must return the
  // bare path.
  const std::string name = "<LOCAL>" + path;
  ASSERT_EQ(srv_.Srv_OpenInfobaseEx(session_, name.c_str(), nullptr, &client, nullptr, nullptr,
                                    &access, &ib, nullptr, &cc, err_),
            0)
      << err_;
  EXPECT_EQ(access, 0x01030000u);
  EXPECT_EQ(cc, 1u);
  // The address of a local serves as the client's parameter. It is handed back as the same pointer
  // and its value does not matter.
  EXPECT_EQ(srv_.Srv_GetClientParam(ib), &client);
  api::SrvInfoRecord info{};
  // The counter is cleared so that the 1 checked below must come from this call and not from the
  // open.
  cc = 0;
  ASSERT_EQ(srv_.Srv_GetInfo(ib, &info, &cc, err_), 0) << err_;
  EXPECT_EQ(info.size, sizeof info);
  EXPECT_EQ(info.format, 0x30Bu);
  EXPECT_EQ(std::string(info.file_name), path);
  EXPECT_EQ(info.master_file_name[0], '\0');
  EXPECT_STREQ(info.revision_date, "March 5, 1997");
  EXPECT_EQ(info.code_page, 1252u);
  EXPECT_EQ(info.owner, 0u);
  EXPECT_EQ(cc, 1u);
  uint32_t words[4];
  std::memcpy(words, info.identity, sizeof words);
  // The upper half of the last identity word repeats the format number that the file version and
  // the information record give.
  EXPECT_EQ(words[3] >> 16, 0x30Bu);
  if (words[0] < 100) {
    EXPECT_EQ(words[2], 5966629u);  // the title's hash and check
    EXPECT_EQ(words[3] & 0xFFFF, 0x3F01u);
  }
  ASSERT_EQ(srv_.Srv_RefreshInfobase(ib, &cc, err_), 0) << err_;
  EXPECT_EQ(cc, 1u);
  int listed = 0;
  srv_.Srv_EnumInfobasesOnVolume(
      session_, "/", [](void* data, api::SrvInfobase) { return ++*static_cast<int*>(data), 1; },
      &listed, err_);
  EXPECT_EQ(listed, 1);
  srv_.Srv_CloseInfobase(ib);
  EXPECT_EQ(srv_.Srv_GetInfo(ib, &info, &cc, err_), srv::kErrGeneral);  // a closed handle is stale

  // Without "Guest" the open fails with 4216.
  TestInfobase none;
  none.users = {{"Alice", kV3KindUser, "x", 0, 1, 0}};
  // The substitute is given a name that is no user either, so the open finds neither Guest nor
  // anyone to stand in for it.
  none.substitute = "Nobody";
  const std::string closed = MakeTestInfobase(Path("closed.nfo"), none);
  EXPECT_EQ(srv_.Srv_OpenInfobaseEx(session_, closed.c_str(), nullptr, nullptr, nullptr, nullptr,
                                    &access, &ib, nullptr, &cc, err_),
            srv::kErrRefused);
  EXPECT_NE(std::strstr(err_, "User 'Guest' must be defined"), nullptr) << err_;

  // An infobase without its reserved class items cannot be served, and
  // nothing of it stays open.
  TestInfobase bare;
  bare.reserved_items = false;
  const std::string lacking = MakeTestInfobase(Path("bare.nfo"), bare);
  EXPECT_EQ(srv_.Srv_OpenInfobaseEx(session_, lacking.c_str(), nullptr, nullptr, nullptr, nullptr,
                                    &access, &ib, nullptr, &cc, err_),
            srv::kErrNotFound);
  EXPECT_NE(std::strstr(err_, "Field"), nullptr) << err_;
  // An open infobase cannot be destroyed, so this success proves that the failed open released the
  // file.
  EXPECT_EQ(srv_.Srv_DestroyInfobase(session_, lacking.c_str(), err_), 0) << err_;
}

TEST_F(KtSrv3InfobaseTest, AShadowAndItsMasterOpenThroughTheOpenCallback) {
  TestInfobase m;
  m.users = {{"Guest", kV3KindUser, "", 0, 0x6, 0}, {"Shadow", kV3KindUser, "", 0, 0x6, 0}};
  const std::string master = MakeTestInfobase(Path("master.nfo"), m);
  TestInfobase s;
  s.master = master;
  const std::string shadow = MakeTestInfobase(Path("notes.sdw"), s);
  EXPECT_EQ(srv_.Srv_GetFileVersion(nullptr, shadow.c_str(), err_), 0x400);
  ClientCandidates candidates{master, 0};
  uint32_t access = 0, cc = 0;
  api::SrvInfobase ib = nullptr;
  ASSERT_EQ(srv_.Srv_OpenInfobaseEx(session_, shadow.c_str(), nullptr, nullptr, &ClientCandidate,
                                    &candidates, &access, &ib, nullptr, &cc, err_),
            0)
      << err_;
  EXPECT_EQ(candidates.calls, 1);
  // The rights of 0x6 give 0x00030000 for 0x2 and 0x00040000 for 0x4, on top of the base
  // 0x01000000.
  EXPECT_EQ(access, 0x01070000u);
  api::SrvInfoRecord info{};
  ASSERT_EQ(srv_.Srv_GetInfo(ib, &info, &cc, err_), 0) << err_;
  EXPECT_EQ(std::string(info.file_name), shadow);
  EXPECT_EQ(std::string(info.master_file_name), master);
  api::SrvOpenOptions options{};
  ASSERT_EQ(srv_.Srv_GetOptions(ib, nullptr, &options, &cc, err_), 0) << err_;
  EXPECT_EQ(options.shadow, 1u);
  srv_.Srv_CloseInfobase(ib);
}

TEST_F(KtSrv3InfobaseTest, TheDefaultPartitionIsKeptUnderTheWholeTitle) {
  TestInfobase d;
  // The title holds both characters that need care in a registry key name. The backslash becomes
  // "#5" and "#" is doubled, giving "Bible#5KJV ##1", so a title that really contains "#5" gets a
  // different key.
  d.title = "Bible\\KJV #1";
  d.levels = {{"Book", 11}, {"Chapter", 12}, {"Verse", 13}};
  const std::string path = MakeTestInfobase(Path("ib.nfo"), d);
  uint32_t access = 0, cc = 0;
  api::SrvInfobase ib = nullptr;
  ASSERT_EQ(srv_.Srv_OpenInfobaseEx(session_, path.c_str(), nullptr, nullptr, nullptr, nullptr,
                                    &access, &ib, nullptr, &cc, err_),
            0)
      << err_;
  api::SrvInfoRecord info{};
  ASSERT_EQ(srv_.Srv_GetInfo(ib, &info, &cc, err_), 0) << err_;
  EXPECT_EQ(info.default_partition.w[0], 0u);
  // A default partition is set and reported by level id, here 12, but stored as the level's index
  // in the table. Chapter is the second of the three levels, hence the "1" read from the registry.
  api::tagNFOID chapter{{12, 0, 0, 0}};
  ASSERT_EQ(srv_.Srv_SetInfo(ib, &chapter, nullptr, err_), 0) << err_;
  char value[37] = {};
  uint32_t size = sizeof value;
  ASSERT_EQ(
      srv::ServerReg_QueryValue(srv::kRegBoth, "Software\\Kelto\\3\\Server\\31NFO\\Bible#5KJV ##1",
                                "DefaultPartition", value, &size),
      1);
  EXPECT_STREQ(value, "1");  // index 1 of the level table
  // The title's backslash made no subkey "Bible".
  size = sizeof value;
  EXPECT_EQ(
      srv::ServerReg_QueryValue(srv::kRegBoth, "Software\\Kelto\\3\\Server\\31NFO\\Bible\\KJV #1",
                                "DefaultPartition", value, &size),
      0);
  // A level the table lacks: 5/1002, nothing written.
  api::tagNFOID unknown{{99, 0, 0, 0}};
  EXPECT_EQ(srv_.Srv_SetInfo(ib, &unknown, nullptr, err_), srv::kErrNotFound);
  EXPECT_NE(std::strstr(err_, "Unable to determine depth of level for Level ID 99:0:0:0"), nullptr)
      << err_;
  ASSERT_EQ(srv_.Srv_GetInfo(ib, &info, &cc, err_), 0) << err_;
  // The failed call changed nothing: the default is still the Chapter level set before it.
  EXPECT_EQ(info.default_partition.w[0], 12u);
  api::SrvCreateOptions create{};
  api::SrvOpenOptions options{};
  ASSERT_EQ(srv_.Srv_GetOptions(ib, &create, &options, &cc, err_), 0) << err_;
  EXPECT_EQ(options.size, sizeof options);
  EXPECT_EQ(options.shadow, 0u);
  // Destroying an open infobase fails and leaves the file.
  EXPECT_EQ(srv_.Srv_DestroyInfobase(session_, path.c_str(), err_), srv::kErrGeneral);
  EXPECT_NE(std::strstr(err_, "cannot be destroyed because it is open"), nullptr) << err_;
  srv_.Srv_CloseInfobase(ib);
  // Opened again, the default partition is read back from the registry.
  ASSERT_EQ(srv_.Srv_OpenInfobaseEx(session_, path.c_str(), nullptr, nullptr, nullptr, nullptr,
                                    &access, &ib, nullptr, &cc, err_),
            0)
      << err_;
  ASSERT_EQ(srv_.Srv_GetInfo(ib, &info, &cc, err_), 0) << err_;
  EXPECT_EQ(info.default_partition.w[0], 12u);
  srv_.Srv_CloseInfobase(ib);
  EXPECT_EQ(srv_.Srv_DestroyInfobase(session_, path.c_str(), err_), 0) << err_;
  // The file itself must be gone. Destroying it a second time then fails with the same class as
  // destroying an open infobase, so the message is what tells the two cases apart.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(srv_.Srv_DestroyInfobase(session_, path.c_str(), err_), srv::kErrGeneral);
  EXPECT_NE(std::strstr(err_, "could not be deleted"), nullptr) << err_;
}

TEST_F(KtSrv3InfobaseTest, LongTitlesThatBeginAlikeKeepTheirOwnDefaultPartitions) {
  // Escaped, each title runs past the registry's 256-byte key names.
  const std::string common(120, '#');
  std::string paths[2];
  for (int i = 0; i < 2; ++i) {
    TestInfobase d;
    // The titles differ in their last character alone. A key name that was simply cut short would
    // be the same for both, and they would share one setting.
    d.title = common + (i == 0 ? "A" : "B");
    d.levels = {{"Book", 11}, {"Chapter", 12}, {"Verse", 13}};
    paths[i] = MakeTestInfobase(Path(i == 0 ? "a.nfo" : "b.nfo"), d);
  }
  uint32_t access = 0, cc = 0;
  api::SrvInfobase ib[2] = {};
  // Both infobases are open before either default is set. If they shared a key, the second setting
  // would replace the first and both would read back 13.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(srv_.Srv_OpenInfobaseEx(session_, paths[i].c_str(), nullptr, nullptr, nullptr,
                                      nullptr, &access, &ib[i], nullptr, &cc, err_),
              0)
        << err_;
  }
  api::tagNFOID chapter{{12, 0, 0, 0}}, verse{{13, 0, 0, 0}};
  ASSERT_EQ(srv_.Srv_SetInfo(ib[0], &chapter, nullptr, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_SetInfo(ib[1], &verse, nullptr, err_), 0) << err_;
  // Closing and opening again makes each infobase read its default from the registry, so the check
  // does not rest on a value remembered in the open handle.
  for (int i = 0; i < 2; ++i) srv_.Srv_CloseInfobase(ib[i]);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(srv_.Srv_OpenInfobaseEx(session_, paths[i].c_str(), nullptr, nullptr, nullptr,
                                      nullptr, &access, &ib[i], nullptr, &cc, err_),
              0)
        << err_;
    api::SrvInfoRecord info{};
    ASSERT_EQ(srv_.Srv_GetInfo(ib[i], &info, &cc, err_), 0) << err_;
    EXPECT_EQ(info.default_partition.w[0], i == 0 ? 12u : 13u) << i;
    srv_.Srv_CloseInfobase(ib[i]);
  }
}

TEST_F(KtSrv3InfobaseTest, TwoThreadsOpenAndCloseInfobasesOfOneSession) {
  // The session keeps the list of its infobases; both threads change it.
  const std::string name = "<LOCAL>" + MakeTestInfobase(Path("ib.nfo"), TestInfobase{});
  // Both threads add to this counter, so it has to be atomic. Failures are counted here and
  // checked once, after the threads are done.
  std::atomic<int> failures{0};
  auto work = [&] {
    // Each thread needs an error buffer of its own, because the fixture's err_ would be written by
    // both at once.
    char err[api::kSrvErrorBytes] = {};
    for (int i = 0; i < 40; ++i) {
      uint32_t access = 0, cc = 0;
      api::SrvInfobase ib = nullptr;
      if (srv_.Srv_OpenInfobaseEx(session_, name.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib,
                                  nullptr, &cc, err) != 0) {
        ++failures;
        // A failed open left no handle to close, so the round ends here.
        continue;
      }
      srv_.Srv_CloseInfobase(ib);
    }
  };
  std::thread other(work);
  // The test's own thread does the same work as the other one, giving 80 opens in all. The join
  // must come before the count of failures and the listing, which would otherwise run while
  // infobases still come and go.
  work();
  other.join();
  EXPECT_EQ(failures.load(), 0);
  int left = 0;
  ASSERT_EQ(srv_.Srv_EnumInfobasesOnVolume(
                session_, "/",
                [](void* data, api::SrvInfobase) {
                  ++*static_cast<int*>(data);
                  return int32_t{0};
                },
                &left, err_),
            0)
      << err_;
  // Each open was matched by a close, so an entry left here would mean that the two threads'
  // changes to the list had got in each other's way.
  EXPECT_EQ(left, 0);
}

TEST_F(KtSrv3InfobaseTest, DestroyDeletesNothingButAnInfobase) {
  const std::string other = Path("notes.txt");
  {
    std::FILE* f = std::fopen(other.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not an infobase, but somebody's notes\n", f);
    // Closing the file puts its text on disk, so the destroy call below finds real content that is
    // not an infobase and not an empty file.
    std::fclose(f);
  }
  EXPECT_NE(srv_.Srv_DestroyInfobase(session_, other.c_str(), err_), 0);
  EXPECT_NE(std::strstr(err_, "is not an infobase"), nullptr) << err_;
  EXPECT_EQ(::access(other.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kelto::legacy
