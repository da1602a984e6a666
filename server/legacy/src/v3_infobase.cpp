// The engine's open infobases: states, the open and close roads, the login
// and rights of users, and the information methods.
// Locations 5290-5319.
#include "server/legacy/v3_infobase.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <set>
#include <mutex>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_classes.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_levels.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/v3_records.h"

namespace kelto::legacy {

namespace {

// Keeps the process's list of open file states and opens, logs in to, describes and closes
// infobases on it. V3Engine_OpenInfobase opens a state, finds the master if the file is a shadow,
// wraps them in an EngineInfobase and sends the login through the dispatcher to SetUser;
// V3Engine_CloseInfobase takes the resulting handle back. States are held by reference counts,
// which must be given up before ReleaseState can free them. The list, the handles and the limit
// are shared without a lock of their own, so calls must not overlap.
constexpr uint32_t kMsgTooManyOpen = 4168;  // Too many infobases are open.
// Both sizes include the closing zero where CopyText uses them: a path is cut to 259 characters, a
// title to 127.
constexpr size_t kPathBytes = 260, kTitleBytes = 128;
constexpr int32_t kMaxMasterCandidates = 1024;

// The list owns the states through pointers, so a V3InfobaseState* stays valid while others are
// added or removed.
std::list<std::unique_ptr<V3InfobaseState>>& States() {
  static std::list<std::unique_ptr<V3InfobaseState>> states;
  return states;
}

// Zero means that no limit was set, and StateLimit then works one out from the address space.
uint16_t g_state_limit = 0;  // a lower limit set through V3Engine_LimitStates

// The infobase handles the open road made: the close road takes no other.
std::set<const void*>& OpenHandles() {
  static std::set<const void*> handles;
  return handles;
}

uint16_t StateLimit() {
  if (g_state_limit != 0) return g_state_limit;
  rlimit limit{};
  uint64_t space = uint64_t{1} << 47;  // the user address space of a 64-bit process
  // If the call fails or there is no limit, the 47-bit space stands. Divided by 49152 it gives far
  // more than 65535, so the cap in V3Engine_StateLimit decides.
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    space = limit.rlim_cur;
  return V3Engine_StateLimit(space);
}

// Cuts the text to fit and always closes it with a zero when out is given. The room must be at
// least 1, since room - 1 would otherwise wrap round to a huge size.
void CopyText(char* out, size_t room, std::string_view text) {
  if (out == nullptr) return;
  const size_t n = std::min(text.size(), room - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The length is bounded, so a field filled to its last byte without a closing zero does not run on
// into the next one.
std::string PageText(const uint8_t* page, uint32_t at) {
  const auto* text = reinterpret_cast<const char*>(page + at);
  return std::string(text, strnlen(text, kV3NamesTextBytes));
}

// Opens a state's file read only and, for an infobase, its language and
// name table pages; a shadow finds its master through the callback.
std::unique_ptr<V3InfobaseState> OpenState(const std::string& path, const std::string& client,
                                           V3MasterProc find, void* find_data, uint16_t* status,
                                           int depth);

// Takes the state but counts no reference; that is left to the caller. When the limit is reached
// it throws, and the state handed in is destroyed.
V3InfobaseState* AddState(std::unique_ptr<V3InfobaseState> state) {
  if (States().size() >= StateLimit()) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5290, kMsgTooManyOpen);
  }
  States().push_back(std::move(state));
  return States().back().get();
}

// Does not lower the state's own count: the holder must have done so before, and a state still in
// use is left alone. Removing a shadow also gives back the one reference that OpenState took on
// its master.
void ReleaseState(V3InfobaseState* state) {
  if (state == nullptr || state->references > 0) return;
  // Read before the removal, which destroys the state.
  V3InfobaseState* master = state->master;
  States().remove_if([&](const std::unique_ptr<V3InfobaseState>& s) { return s.get() == state; });
  if (master != nullptr && --master->references == 0) ReleaseState(master);
}

std::unique_ptr<V3InfobaseState> OpenState(const std::string& path, const std::string& client,
                                           V3MasterProc find, void* find_data, uint16_t* status,
                                           int depth) {
  // The new state is not yet in the list when it is returned, but the master of a shadow is, with
  // one reference already counted for the shadow.
  auto state = std::make_unique<V3InfobaseState>();
  V3OpenOptions options;
  options.client = client;
  options.opener_key = 0;
  state->file.Open(path, kV3ReadOnly, options);
  state->client = client;
  state->kind = state->file.kind() == kV3KindShadow ? 1 : 0;
  state->container = std::make_unique<V3FileContainer>();
  state->container->Attach(state->file, "Owner", true);
  // RefreshFiles compares against this value to tell whether the file has changed since.
  state->seen_counter = state->file.change_counter();
  if (state->kind == 0) {
    const uint32_t language = state->container->Root(kV3RootLanguagePage);
    const uint32_t names = state->container->Root(kV3RootNames);
    if (language == 0 || names == 0) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5291, kV3MsgNotProper,
                             path.c_str());
    }
    // Both pages stay held for the life of the state, because lang() and names() point into them.
    state->container->GetPage(kV3PageRead, language, state->language);
    state->container->GetPage(kV3PageRead, names, state->names);
    return state;
  }
  // A shadow: its master is found by identity, first with the identity,
  // then without; it must be at least as new as the shadow last saw it.
  uint32_t identity[2] = {};
  uint32_t counter = 0;
  std::string master_name;
  uint8_t info[kV3InfoBlockBytes];
  state->file.ReadInfoBlock(info);
  std::memcpy(&identity[0], info + kV3IbRelatedId, 4);
  std::memcpy(&identity[1], info + kV3IbRelatedId + 4, 4);
  std::memcpy(&counter, info + kV3IbRelatedCounter, 4);
  state->file.ReadInfo(nullptr, nullptr, &master_name, nullptr);
  // Depth is above 0 only while a candidate is being tried as master. A shadow found there fails
  // here, so a master is never itself a shadow and the search cannot nest.
  if (find == nullptr || depth > 0) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5292, kV3MsgMasterMissing,
                           master_name.c_str());
  }
  for (int pass = 0; pass < 2; ++pass) {
    // A callback that never stops answering (the shadow itself, one wrong
    // file over and over) must not keep the open, and the engine's lock,
    // forever: a pass ends after kMaxMasterCandidates candidates.
    for (int32_t index = 0; index < kMaxMasterCandidates; ++index) {
      // One byte longer than the size named to the callback's side, so that the zero set below
      // closes even a path that fills all 260 bytes.
      char candidate[kPathBytes + 1] = {};
      // A non-zero answer means no more candidates for this pass.
      if (find(find_data, pass == 0 ? identity : nullptr, master_name.c_str(), index, candidate,
               0) != 0)
        break;
      candidate[kPathBytes] = '\0';
      std::unique_ptr<V3InfobaseState> master;
      try {
        master = OpenState(candidate, client, nullptr, nullptr, nullptr, depth + 1);
      } catch (const srv::ServerError&) {
        continue;  // not an infobase, or not this one
      }
      // Checked in both passes, so a file found without the identity must still carry it. If the
      // shadow last saw counter 40, a master at 39 is passed over, 40 is taken, and 41 is taken
      // with the changed status.
      if (master->kind != 0 || master->file.identity1() != identity[0] ||
          master->file.identity2() != identity[1] || master->file.change_counter() < counter) {
        continue;
      }
      if (master->file.change_counter() > counter && status != nullptr) *status = kV3MasterChanged;
      // Outside the try block on purpose of order: reaching the state limit here ends the whole
      // open instead of moving on to the next candidate.
      V3InfobaseState* kept = AddState(std::move(master));
      kept->references++;
      state->master = kept;
      return state;
    }
  }
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5293, kV3MsgMasterMissing,
                         master_name.c_str());
}

// ---- The engine infobase ----

class EngineInfobase final : public V3Infobase, public V3InfobaseFiles {
 public:
  explicit EngineInfobase(V3InfobaseState* state) {
    if (state->master != nullptr) {
      slots_[0] = state->master;
      slots_[1] = state;
      current_ = 1;
    } else {
      slots_[0] = state;
    }
    // A shadow's master thus has two references: this one and the one held by the shadow's state.
    for (V3InfobaseState* s : slots_) {
      if (s != nullptr) ++s->references;
    }
  }
  // Only lowers the counts. The states stay in the list until the caller passes the newest one to
  // ReleaseState.
  ~EngineInfobase() override {
    for (V3InfobaseState* s : slots_) {
      if (s != nullptr) --s->references;
    }
  }

  void RefreshFiles() override {
    for (V3InfobaseState* s : slots_) {
      if (s == nullptr) continue;
      // The file comes before its container, and the counter is read after both, so that it is the
      // refreshed one.
      s->file.Refresh();
      s->container->Refresh();
      if (s->file.change_counter() != s->seen_counter) {
        s->seen_counter = s->file.change_counter();
        // Rises once for each slot that changed. Callers of change_count learn from it that
        // something moved, not what.
        ++changes_;
      }
    }
  }
  uint16_t master_minor() const override { return slots_[0]->file.minor(); }

  int newest() override { return current_; }
  V3PageContainer& container(int slot) override { return *slots_[slot]->container; }
  // A shadow uses its master's language and name pages, since OpenState loads these only for a
  // file that is not a shadow.
  V3Lang lang() override { return V3Lang(master().language.data); }
  uint16_t change_count() override { return changes_; }
  V3LevelTable& level_table() override { return levels_; }

  V3InfobaseState& current() { return *slots_[current_]; }
  V3InfobaseState& master() { return *slots_[0]; }
  bool is_shadow() const { return current_ == 1; }
  const uint8_t* names() { return master().names.data; }
  std::string user;

  // A user or group by kind and name, newest slot first; a deletion marker
  // hides older entries.
  bool FindUser(std::string_view name, uint16_t kind, bool shadow_class, V3Record& out) {
    // The name is folded once with the master's language, as the same key is searched in both
    // slots.
    const V3Lang language = lang();
    const V3FoldedName folded = V3Name_Fold(language, name);
    for (int slot = current_; slot >= 0; --slot) {
      V3BTree tree(*slots_[slot]->container, shadow_class ? kV3ClassShadowUsers : kV3ClassUsers,
                   kV3UserLayout);
      V3Record record(kV3UserLayout);
      // The mode has to fit the slot, because it is set on the search record before Find reads the
      // entry.
      record.mode = slot == 1 ? kV3ModeShadow : kV3ModeFile;
      record.SetU16(kV3UserKind, kind);
      record.SetText(kV3UserName, folded.key);
      if (!tree.Find(record)) continue;
      // Only slot 1 can hide something, so the marker is tested there alone. On false, out is left
      // untouched.
      if (slot == 1 && V3State_Deleted(record.state)) return false;
      out = std::move(record);
      return true;
    }
    return false;
  }
  bool UserExists(std::string_view name, bool shadow_class) {
    V3Record record(kV3UserLayout);
    return FindUser(name, kV3KindUser, shadow_class, record);
  }

  // The rights word of a user or group and the OR of its groups' words.
  bool RightsOf(std::string_view name, uint16_t kind, bool shadow_class, uint32_t& rights,
                uint32_t& groups) {
    V3Record entry(kV3UserLayout);
    if (!FindUser(name, kind, shadow_class, entry)) return false;
    rights = entry.U32(kV3UserRights);
    groups = 0;
    // A group belongs to no other group, so its second word stays 0.
    if (kind != kV3KindUser) return true;
    // Each group has a bit of its own, and this word holds the bits of the user's groups: 5
    // selects the groups with bits 1 and 4.
    const uint32_t member_of = entry.U32(kV3UserGroups);
    // The groups of the merged slots: a group a shadow deleted no longer
    // lends its rights.
    int16_t count = 0;
    WalkUsers(shadow_class, nullptr, kV3KindGroup, "*", count, 1, member_of, [&](const V3Record& group, int32_t) {
      groups |= group.U32(kV3UserRights);
      return 0;
    });
    return true;
  }

  // The user and group walk: entries of `kind` (0 both) whose names match
  // the pattern, from the start text (or the pattern's prefix); with kind 1
  // a group whose own bit is not in `mask` is passed over, otherwise an
  // entry whose membership shares no bit with `mask` (unless it is -1).
  void WalkUsers(bool shadow_class, const char* start_text, uint16_t kind, const char* pattern, int16_t& count,
                 uint32_t direction, uint32_t mask, const V3WalkReport& report) {
    const V3Lang language = lang();
    const V3NameMatcher matcher(language, kind, pattern);
    V3Record key(kV3UserLayout);
    V3WalkStart start;
    start.at = kV3AtKey;
    start.key = &key;
    // Null, -1 and an empty text all mean that no start was given.
    const bool given = start_text != nullptr && start_text != reinterpret_cast<const char*>(-1) &&
                       start_text[0] != '\0';
    if (given) {
      key.SetU16(kV3UserKind, kind);
      key.SetText(kV3UserName, V3Name_Fold(language, start_text).key);
    } else if (direction != 0) {
      key.SetU16(kV3UserKind, kind);
      key.SetText(kV3UserName, matcher.prefix_key());
    } else {
      // A backward walk must begin behind the last name with the prefix. Filling the key to 255
      // bytes with 0xFF puts it there, and before_key makes the walk start with the entry in front
      // of it.
      std::string padded = matcher.prefix_key();
      padded.resize(255, '\xFF');
      // Kind 0 covers both kinds, so the backward walk starts behind the highest kind value.
      key.SetU16(kV3UserKind, kind == 0 ? 0xFFFF : kind);
      key.SetText(kV3UserName, padded);
      start.before_key = true;
    }
    V3Infobase_Walk(
        *this, shadow_class ? kV3ClassShadowUsers : kV3ClassUsers, kV3UserLayout, start, count, direction,
        [&](const V3Record& e) {
          const int answer = matcher.Match(e.U16(kV3UserKind), e.Text(kV3UserName));
          // Skip and stop answers of the matcher are passed on as they are; the mask is tested
          // only for names that fit.
          if (answer != kV3MatchAccept) return answer;
          // For groups the mask counts even when it is all ones, so a group with bit 0 is passed
          // over. For users all ones switches the test off, and users without a group are reported
          // too.
          if (kind == kV3KindGroup) return (e.U32(kV3UserGroupBit) & mask) != 0 ? kV3MatchAccept : kV3MatchSkip;
          if (mask != 0xFFFFFFFFu && (e.U32(kV3UserGroups) & mask) == 0) return kV3MatchSkip;
          return kV3MatchAccept;
        },
        report);
  }

  uint16_t changes_ = 1;
  uint16_t scope_depth_ = 1;  // the open's first scope

 private:
  V3InfobaseState* slots_[2] = {};
  int current_ = 0;
  V3LevelTable levels_;
};

// The cast is not checked: it holds only for infobases that V3Engine_OpenInfobase made.
EngineInfobase& Of(V3Infobase& infobase) { return static_cast<EngineInfobase&>(infobase); }

[[noreturn]] void Missing(uint32_t location, int32_t error_class, const char* what) {
  srv::ServerError_Throw(error_class, srv::kNoSysError, location, kV3MsgItemMissing, what);
}

// Finds the entry, falls back to the substitute user, checks the password and, for a shadow, the
// master's consent. The user name is stored last, so a login that throws leaves the earlier one in
// place.
void SetUser(EngineInfobase& ib, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3SetUserBlock&>(head);
  if (b.user == nullptr || b.user[0] == '\0') {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5294, kV3MsgBadArguments);
  }
  // At most 27 characters are read, so a longer name is cut and needs no closing zero within them.
  const std::string name(b.user, strnlen(b.user, 27));
  const V3Lang lang = ib.lang();
  const std::string substitute = PageText(ib.names(), kV3NamesSubstitute);
  const std::string shadow_user = PageText(ib.names(), kV3NamesShadowUser);
  std::string taken = name;
  // The password is folded in a copy: the caller's text stays as it was.
  std::string password = b.password == nullptr ? "" : std::string(b.password);
  V3Record entry(kV3UserLayout);
  if (!ib.FindUser(name, kV3KindUser, ib.is_shadow(), entry)) {
    // The password was given for a name that does not exist, so it is not tried on the
    // substitute's entry.
    password.clear();
    // The shadow user's own name is not replaced by the substitute; if it is missing, the login
    // fails.
    if (V3Lang_Compare(lang, name.c_str(), shadow_user.c_str()) != 0 &&
        ib.FindUser(substitute, kV3KindUser, ib.is_shadow(), entry)) {
      taken = substitute;
      head.status = kV3SubstituteUser;
    } else {
      Missing(5295, srv::kErrNotFound, "User");
    }
  }
  password = V3Lang_Folded(lang, password);
  V3Password_Check(entry.Text(kV3UserPassword), password, V3Format_LayoutFlags());
  // Looked up in the ordinary user class, not that of shadows: without this entry no one can log
  // in to a shadow.
  if (ib.is_shadow() && !ib.UserExists(shadow_user, false)) {
    srv::ServerError_Throw(srv::kErrRefused, srv::kNoSysError, 5296, kV3MsgShadowsDisabled);
  }
  ib.user = taken;
}

// Reports the user's own rights and those of the groups as two words. An unknown user gets the
// substitute's rights with status 1; an unknown group has no such fallback.
void UserRights(EngineInfobase& ib, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3UserRightsBlock&>(head);
  // Cleared before anything can throw, so a failed call leaves no rights in the block.
  b.rights = b.group_rights = 0;
  if (b.name == nullptr || b.name[0] == '\0') {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5297, kV3MsgBadArguments);
  }
  const V3Lang lang = ib.lang();
  uint32_t rights = 0, groups = 0;
  if (!ib.RightsOf(b.name, b.kind, ib.is_shadow(), rights, groups)) {
    if (b.kind != kV3KindUser) Missing(5298, srv::kErrNotFound, "UserGroup");
    const std::string shadow_user = PageText(ib.names(), kV3NamesShadowUser);
    const std::string substitute = PageText(ib.names(), kV3NamesSubstitute);
    if (V3Lang_Compare(lang, b.name, shadow_user.c_str()) != 0 &&
        ib.RightsOf(substitute, kV3KindUser, ib.is_shadow(), rights, groups)) {
      head.status = 1;
    } else {
      Missing(5299, srv::kErrNotSupported, "User");
    }
  }
  if (ib.is_shadow()) {
    // A shadow's users never have more rights than the master grants its
    // shadow user.
    uint32_t bound = 0, bound_groups = 0;
    // The answer is not tested because the bounds start at 0: if the master has no shadow user,
    // both words below become 0. With rights 7 and a bound of 2 | 4, 6 remains.
    ib.RightsOf(PageText(ib.names(), kV3NamesShadowUser), kV3KindUser, false, bound, bound_groups);
    rights &= bound | bound_groups;
    groups &= bound | bound_groups;
  }
  b.rights = rights;
  b.group_rights = groups;
}

// Names are stored folded, with the letter case in separate bits; both are needed to show the name
// as it was entered.
std::string UnfoldedName(const V3Lang& lang, const V3Record& e) {
  const auto bits = e.Bytes(kV3UserCase);
  return V3Name_Unfold(lang, e.Text(kV3UserName),
                       std::string_view(reinterpret_cast<const char*>(bits.data()), bits.size()));
}

void IterateUsers(EngineInfobase& ib, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3UserWalkBlock&>(head);
  const V3Lang lang = ib.lang();
  // Null, -1 and an empty pattern leave the star, which lets every name through. A given pattern
  // is cut to 128 characters.
  char pattern[129] = "*";
  if (b.pattern != nullptr && b.pattern != reinterpret_cast<const char*>(-1) && b.pattern[0] != '\0')
    CopyText(pattern, sizeof pattern, b.pattern);
  ib.WalkUsers(ib.is_shadow(), b.start, b.kind, pattern, b.count, b.direction, 0xFFFFFFFFu,
               [&](const V3Record& e, int32_t index) {
                 // Without a callback the walk still runs on, which leaves the count in the block.
                 if (b.callback == nullptr) return 0;
                 return b.callback(UnfoldedName(lang, e).c_str(), 1, index, b.data);
               });
}

// Works in both directions: for a group it lists its users, for a user the groups it belongs to. A
// group with bit 4 lists a user whose membership word is 6, but not one with 3.
void ReadUserGroup(EngineInfobase& ib, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3UserGroupBlock&>(head);
  V3Record entry(kV3UserLayout);
  if (b.name == nullptr || !ib.FindUser(b.name, b.kind, ib.is_shadow(), entry))
    Missing(5309, srv::kErrNotFound, "UserGroup");
  // Taken from the entry found, since the kind decides both the mask and what is walked.
  const bool group = entry.U16(kV3UserKind) == kV3KindGroup;
  const uint32_t mask = group ? entry.U32(kV3UserGroupBit) : entry.U32(kV3UserGroups);
  const V3Lang lang = ib.lang();
  int16_t count = 0;
  ib.WalkUsers(ib.is_shadow(), nullptr, group ? kV3KindUser : kV3KindGroup, "*", count, 1, mask,
               [&](const V3Record& e, int32_t index) {
                 if (b.callback == nullptr) return 0;
                 return b.callback(UnfoldedName(lang, e).c_str(), 1, index, b.data);
               });
}

// Describes the newest slot, so for a shadow the path, identity and counter are its own, while
// language and name texts come from the master. The pointers inside info are optional, and a null
// one is passed over.
void InfobaseInfo(EngineInfobase& ib, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3InfoBlock&>(head);
  if (b.info == nullptr)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5300, kV3MsgBadArguments);
  V3InfobaseInfo& info = *b.info;
  V3DataFile& file = ib.current().file;
  CopyText(info.path, kPathBytes, file.path());
  if (info.title != nullptr) {
    std::string title;
    file.ReadInfo(nullptr, nullptr, nullptr, &title);
    CopyText(info.title, kTitleBytes, title);
  }
  const uint16_t mode = file.mode();
  // Modes 1 and 4 give access 3, modes 2 and 3 give 2, and any other mode gives 1.
  info.access = mode == 1 || mode == 4 ? 3 : mode == 2 || mode == 3 ? 2 : 1;
  info.identity1 = file.identity1();
  info.identity2 = file.identity2();
  info.counter = file.change_counter();
  const V3Lang lang = ib.lang();
  info.code_page = lang.code_page();
  if (info.pictures != nullptr) {
    V3PictureRecord& p = *info.pictures;
    if (p.fold_map != nullptr) std::memcpy(p.fold_map, lang.page() + kV3LangFold, 256);
    V3Lang_GetPictures(lang, p.date, p.time, p.integer, p.decimal);
    if (p.characters != nullptr) {
      // Entries are 6 bytes apart on both sides, but only 5 are copied; the sixth byte of each of
      // the caller's entries stays as it was.
      for (int c = 0; c < 256; ++c)
        std::memcpy(p.characters + 6 * c, ib.names() + kV3NamesWordBreaks + 6 * c, 5);
    }
    if (p.owner_text != nullptr) {
      uint32_t at = kV3NamesOwnerText;
      // The later test wins: with both flags set, the shadow user's text is returned.
      if (p.take_substitute != 0) at = kV3NamesSubstitute;
      if (p.take_shadow_user != 0) at = kV3NamesShadowUser;
      CopyText(p.owner_text, kV3NamesTextBytes, PageText(ib.names(), at));
    }
    if (p.fourth != nullptr)
      CopyText(p.fourth, kV3NamesTextBytes, PageText(ib.names(), kV3NamesFourth));
  }
  info.shadow = ib.is_shadow() ? 1 : 0;
  if (ib.is_shadow()) CopyText(info.master_path, kPathBytes, ib.master().file.path());
}

// The caller must give room for four 32-bit words. The last holds the format in its upper half, so
// 0x30B becomes 0x030B0000 before the check value is added.
void Identity(EngineInfobase& ib, V3MethodBlock& head) {
  auto* out = static_cast<uint32_t*>(reinterpret_cast<V3ValueBlock&>(head).out);
  if (out == nullptr)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5301, kV3MsgBadArguments);
  V3DataFile& file = ib.current().file;
  const uint16_t format = V3Engine_CurrentFormat();
  out[0] = file.identity1();
  out[1] = file.identity2();
  out[2] = 0;
  out[3] = static_cast<uint32_t>(format) << 16;
  // Only here are words taken from the title; otherwise out[2] and the lower half of out[3] stay
  // 0.
  if (format <= 0x30B && file.identity1() < 100) {
    std::string title;
    file.ReadInfo(nullptr, nullptr, nullptr, &title);
    out[2] = V3Identity_Hash(title);
    out[3] |= V3Identity_Check(title);
  }
}

// Guards against a null pointer only. The size of the caller's buffer cannot be seen here, so T
// must be the type the caller expects for that method.
template <class T>
T* Out(V3MethodBlock& head, uint32_t location) {
  auto* out = static_cast<T*>(reinterpret_cast<V3ValueBlock&>(head).out);
  if (out == nullptr)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kV3MsgBadArguments);
  return out;
}

void Register() {
  // The size must be that of the block type the method casts its head to. A method is taken as a
  // plain function pointer, so the lambdas below cannot capture anything.
  auto bind = [](uint16_t id, size_t bytes, void (*method)(EngineInfobase&, V3MethodBlock&)) {
    V3Engine_RegisterMethod(id, bytes,
                            [method](V3Infobase& ib, V3MethodBlock& b) { method(Of(ib), b); });
  };
  bind(kV3MethodSetUser, sizeof(V3SetUserBlock), SetUser);
  bind(kV3MethodUserRights, sizeof(V3UserRightsBlock), UserRights);
  bind(kV3InfobaseInfo, sizeof(V3InfoBlock), InfobaseInfo);
  bind(kV3IterateUsers, sizeof(V3UserWalkBlock), IterateUsers);
  bind(kV3ReadUserGroup, sizeof(V3UserGroupBlock), ReadUserGroup);
  V3Resources_Register();
  V3NamedItems_Register();
  V3Levels_Register();
  V3Records_Register();
  bind(kV3Identity, sizeof(V3ValueBlock), Identity);
  bind(kV3CurrentUserName, sizeof(V3ValueBlock), [](EngineInfobase& ib, V3MethodBlock& b) {
    // 28 bytes hold the 27 characters kept of a user name and the closing zero. A null pointer is
    // passed over without an error.
    auto* out = static_cast<char*>(reinterpret_cast<V3ValueBlock&>(b).out);
    if (out != nullptr) CopyText(out, 28, ib.user);
  });
  bind(kV3BeginScope, sizeof(V3ScopeBlock), [](EngineInfobase& ib, V3MethodBlock& b) {
    // One more step would wrap the 16-bit depth round to 0, so the call is refused before the
    // change.
    if (ib.scope_depth_ == 0xFFFF)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5310, kV3MsgBadArguments);
    reinterpret_cast<V3ScopeBlock&>(b).depth = ++ib.scope_depth_;
  });
  bind(kV3RenewScope, sizeof(V3ScopeBlock), [](EngineInfobase& ib, V3MethodBlock& b) {
    // The depth falls by one but not below the first scope: 3 becomes 2, and 1 stays 1.
    if (ib.scope_depth_ > 0 && --ib.scope_depth_ == 0) ib.scope_depth_ = 1;
    reinterpret_cast<V3ScopeBlock&>(b).depth = ib.scope_depth_;
  });
  bind(kV3Refresh, sizeof(V3MethodBlock), [](EngineInfobase& ib, V3MethodBlock&) {
    // Read-only files recover nobody; the dispatcher has refreshed them.
    ib.RefreshFiles();
  });
  bind(kV3HeaderData, sizeof(V3ValueBlock), [](EngineInfobase& ib, V3MethodBlock& b) {
    // Read into a local block first, since only its first 212 bytes go to the caller. The bytes
    // come from the master's file, even for a shadow.
    uint8_t block[kV3InformationBlockBytes] = {};
    ib.master().file.file().ReadAt(kV3InformationBlock, std::span<uint8_t>(block, sizeof block));
    std::memcpy(Out<uint8_t>(b, 5302), block, 212);
  });
  bind(kV3ChangeCounter, sizeof(V3ValueBlock), [](EngineInfobase& ib, V3MethodBlock& b) {
    *Out<uint32_t>(b, 5303) = ib.current().file.change_counter();
  });
  bind(kV3FormatCode, sizeof(V3ValueBlock), [](EngineInfobase&, V3MethodBlock& b) {
    *Out<uint16_t>(b, 5304) = V3Engine_CurrentFormat();
  });
}

}  // namespace

// The step through EngineInfobase is needed because it is the class that joins the two interfaces.
V3InfobaseFiles& V3Infobase_Files(V3Infobase& infobase) {
  return static_cast<EngineInfobase&>(infobase);
}

// Own and group rights count alike. Rights 2 with group rights 4 give 0x01070000; without an
// answer only 0x01000000 is returned.
uint32_t V3Access_Word(bool answered, uint32_t rights, uint32_t group_rights) {
  uint32_t word = 0x01000000;
  if (!answered) return word;
  const uint32_t both = rights | group_rights;
  if ((both & 2) != 0) word |= 0x030000;
  if ((both & 4) != 0) word |= 0x040000;
  return word;
}

size_t V3Engine_StateCount() { return States().size(); }

// Affects later opens only: states already open stay, even if there are more than the new limit.
// Zero removes the limit set.
void V3Engine_LimitStates(uint16_t limit) { g_state_limit = limit; }

// Allows one state for each 49152 bytes, at most 65535. One GiB gives 21845.
uint16_t V3Engine_StateLimit(uint64_t address_space) {
  return static_cast<uint16_t>(std::min<uint64_t>(address_space / 49152, 65535));
}

// Each stage undoes the ones before it if it fails. Ownership passes to the caller only at the
// end, once the login has succeeded.
void V3Engine_OpenInfobase(V3OpenBlock& b) {
  static std::once_flag registered;
  std::call_once(registered, Register);
  auto* session = static_cast<V3EngineSession*>(b.head.handle);
  if (session == nullptr || b.path == nullptr) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5305, kV3MsgBadArguments);
  }
  // A first test before any file is opened. AddState tests again, because the master of a shadow
  // takes a place of its own.
  if (States().size() >= StateLimit()) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5306, kMsgTooManyOpen);
  }
  uint16_t status = 0;
  std::unique_ptr<V3InfobaseState> opened =
      OpenState(b.path, b.application == nullptr ? "" : b.application,
                reinterpret_cast<V3MasterProc>(b.callback), b.callback_data, &status, 0);
  // A shadow's master is already in the list: when the shadow's own state
  // cannot join it (the limit), the master is let go again.
  V3InfobaseState* const master = opened->master;
  V3InfobaseState* state = nullptr;
  try {
    state = AddState(std::move(opened));
  } catch (...) {
    // The state was destroyed without passing through ReleaseState, so the reference it held on
    // its master has to be given back by hand.
    if (master != nullptr && --master->references == 0) ReleaseState(master);
    throw;
  }
  std::unique_ptr<EngineInfobase> infobase;
  auto handle = std::make_unique<V3EngineHandle>();
  try {
    infobase = std::make_unique<EngineInfobase>(state);
    // Stands until the login replaces it with the name actually taken, which may be the
    // substitute's.
    infobase->user = b.user == nullptr ? "" : std::string(b.user, strnlen(b.user, 27));
    handle->entry = session->entry;
    handle->state = state;
    handle->infobase = infobase.get();
    // The login goes to the new infobase's dispatcher.
    V3Engine_HandleMade(handle.get());
    V3SetUserBlock login{};
    login.head = {kV3MethodSetUser, kV3InterfaceVersion, sizeof login, 0, handle.get()};
    login.user = b.user;
    login.password = b.password;
    if (V3Engine_MethodEntry(&login.head) != 0) {
      srv::ServerError_Throw(srv::kErrRefused, srv::kNoSysError, 5307, kV3MsgGuestMissing);
    }
  } catch (...) {
    // The order matters: the dispatcher forgets the handle, the infobase gives up its references,
    // and only then can ReleaseState find counts of 0 and free the files.
    V3Engine_HandleFreed(handle.get());
    infobase.reset();
    ReleaseState(state);
    throw;
  }
  // From here the handle's plain pointer is the owner, and V3Engine_CloseInfobase deletes the
  // infobase through it.
  infobase.release();
  b.head.status = status;
  OpenHandles().insert(handle.get());
  b.infobase = handle.release();
}

// Both tests come before any change, so a refused close leaves the infobase fully open.
uint16_t V3Engine_CloseInfobase(V3MethodBlock& b) {
  auto* handle = static_cast<V3EngineHandle*>(b.handle);
  // Only an infobase handle closes an infobase: a handle derived from one
  // (an open object) carries the same first fields but owns none of it.
  if (handle == nullptr || OpenHandles().count(handle) == 0) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5308, kV3MsgBadArguments);
  }
  // A callback of a method still running on the infobase (a walk's) cannot
  // close it: the method would go on over freed files.
  if (handle->infobase->in_use()) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5311, kV3MsgBadArguments);
  }
  // Taken out first, so that a second close with the same pointer is refused and not run on freed
  // memory.
  OpenHandles().erase(handle);
  V3Engine_HandleFreed(handle);
  // Kept aside because the handle is deleted before the state can be released.
  V3InfobaseState* state = handle->state;
  // Resources, records and hit lists opened on the infobase are closed while it and its files
  // still exist.
  V3Resources_CloseAll(*handle->infobase);
  V3Records_CloseAll(*handle->infobase);
  V3HitLists_CloseAll(*handle->infobase);
  delete handle->infobase;
  delete handle;
  b.handle = nullptr;
  // Comes after the infobase's destructor, which lowers the counts; called earlier, it would find
  // the state in use and leave it in the list.
  ReleaseState(state);
  return 0;
}

}  // namespace kelto::legacy
