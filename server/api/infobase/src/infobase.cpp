#include "server/api/infobase/infobase.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_msg.h"
#include "server/api/infobase/src/run_held_off.h"
#include "server/query/container_sets.h"
#include "server/query/ranking.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"
#include "server/store/named_settings.h"
#include "server/store/regional_time.h"

namespace kelto::api {

namespace {

using store::Container;
using store::FieldItem;
using store::LevelItem;
using store::RecordItem;
using store::Tumbler;

// A position component of "_MaxTumbler" as stored: a number setting.
uint32_t ReadMaxTumbler(Container& c, bool search_below) {
  uint32_t v = 0;
  return store::Container_ReadNumber(c, store::kSettingMaxTumbler, &v, search_below) ? v : 0;
}

bool SameId(const RecordId& a, const RecordId& b) { return std::memcmp(a.w, b.w, sizeof a.w) == 0; }

[[noreturn]] void ThrowIdNotFound(uint32_t location, uint32_t word, const RecordId& id) {
  const std::string what = srv::ServerMsg_Text(word);
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, location, kMsgItemIdNotFound, what, id.w[0], id.w[1],
                         id.w[2], id.w[3]);
}

store::OpenMode ModeOfLevel(int level) {
  switch (level) {
    case 0: return store::OpenMode::kRead;
    case 1: return store::OpenMode::kShared;
    case 2: return store::OpenMode::kExclusive2;
    case 3: return store::OpenMode::kExclusive;
    default: return store::OpenMode::kCreate;
  }
}

int Report(srv::ProgressFn progress, intptr_t client, uint32_t percent, const char* code) {
  return progress ? progress(client, percent, code) : 1;
}

}  // namespace

// ---- Noted positions ----

namespace {

// The packed form of a position: its count, then each component in 7-bit
// groups with the high bit set on all but the last; at most 1 + 63 * 5 bytes.
size_t PackPosition(const Tumbler& t, uint8_t* out) {
  size_t n = 0;
  const int32_t count = std::clamp<int32_t>(t.count, 0, static_cast<int32_t>(store::kTumblerMaxComponents));
  out[n++] = static_cast<uint8_t>(count);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t v = t.c[i];
    while (v >= 0x80) {
      out[n++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    out[n++] = static_cast<uint8_t>(v);
  }
  return n;
}

constexpr size_t kPackedPositionMax = 1 + store::kTumblerMaxComponents * 5;

}  // namespace

void NotedPositions::push_back(const Tumbler& position) {
  uint8_t packed[kPackedPositionMax];
  const size_t n = PackPosition(position, packed);
  if (noted_ > 0 && bytes_.size() - last_ == n && std::memcmp(bytes_.data() + last_, packed, n) == 0) {
    ++noted_;
    return;
  }
  const size_t at = bytes_.size();
  bytes_.insert(bytes_.end(), packed, packed + n);
  last_ = at;
  ++noted_;
}

void NotedPositions::clear() noexcept {
  bytes_.clear();
  bytes_.shrink_to_fit();
  last_ = 0;
  noted_ = 0;
}

NotedPositions::Iterator::Iterator(const std::vector<uint8_t>* bytes, size_t at) : bytes_(bytes), at_(at) {
  Decode();
}

NotedPositions::Iterator& NotedPositions::Iterator::operator++() {
  at_ = next_;
  Decode();
  return *this;
}

void NotedPositions::Iterator::Decode() {
  current_ = Tumbler{};
  next_ = at_;
  if (!bytes_ || at_ >= bytes_->size()) return;
  const uint8_t* p = bytes_->data();
  size_t n = at_;
  current_.count = p[n++];
  for (int32_t i = 0; i < current_.count; ++i) {
    uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = p[n++];
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    current_.c[i] = v;
  }
  next_ = n;
}

// ---- Create and open ----

std::unique_ptr<Zezuvaze> Zezuvaze::Create(std::string_view path, const InfobaseCreateOptions& options) {
  std::unique_ptr<Zezuvaze> ib(new Zezuvaze());
  ib->file_ = store::IbFile_CreateByName(path, store::kKindInfobase, options.title, nullptr, options.security);
  // Until the infobase container takes the file's open, a failure gives it
  // back here; afterwards the container does (the file, still being made, is
  // deleted with its last open).
  ib->Attach(options.user, 4);
  store::LanguageModule_CreateSettings(ib->languages_, *ib->main_, options.language);
  // The ranking settings are the registry's at creation: the infobase keeps
  // them whatever the registry says later.
  query::Ranking_LoadSettings(*ib->main_);
  if (options.with_text_field)
    ib->StoreField(ib->NewObjectId(kIdTypeDefinition), kFieldClassBuiltIn, kTextFieldName, store::kValueText,
                   0x10);
  ib->StoreField(ib->NewObjectId(kIdTypeDefinition), kFieldClassBuiltIn, kTagFieldName, store::kValueText, 0);
  for (const FieldDefinition& f : options.fields)
    ib->StoreField(ib->NewObjectId(kIdTypeDefinition), f.item_class, f.name, f.type, f.flags);
  uint32_t position = 0;
  for (const std::string& name : options.levels) ib->StoreLevel(ib->NewObjectId(kIdTypeDefinition), name, ++position);
  store::Container_WriteNumber(*ib->main_, store::kSettingMaxTumbler, 0);
  ib->Infobase_Save();
  ib->ReadDefinitions();
  return ib;
}

std::unique_ptr<Zezuvaze> Zezuvaze::Open(std::string_view path, int access_level, std::string_view user,
                                         const store::SecurityRecord* security) {
  if (access_level < 0 || access_level > 3)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4600, kMsgInvalidArgument);
  std::unique_ptr<Zezuvaze> ib(new Zezuvaze());
  ib->file_ = store::IbFile_OpenByName(path, store::kKindInfobase, ModeOfLevel(access_level), security);
  ib->Attach(user, access_level);
  for (int attempt = 0;; ++attempt) {
    try {
      store::LanguageModule_OpenSettings(ib->languages_, *ib->main_);
      ib->ReadDefinitions();
      break;
    } catch (const srv::ServerError& e) {
      if (!Infobase_IsConflict(e) || attempt + 1 >= kConflictRetries) throw;
      ib->Infobase_RefreshAfterConflict();
    }
  }
  return ib;
}

void Zezuvaze::Attach(std::string_view user, int access_level) {
  // The mode this object's open of the file counts under: the level asked,
  // or less when the file granted less (it is in use elsewhere).
  const store::OpenMode mode = std::min(ModeOfLevel(access_level), file_->mode);
  try {
    scratch_ = std::make_unique<store::ChildContainer>();
    scratch_->set_rollback_listener(this);
    scratch_->Begin();
    main_ = std::make_unique<store::InfobaseContainer>();
  } catch (...) {
    scratch_.reset();
    store::IbFile_Release(*file_, mode);
    file_ = nullptr;
    throw;
  }
  try {
    // At level 0 the container is read-only: it holds no user slot and
    // refuses a change, which Infobase_RequireWriteAccess makes possible by
    // raising the level (a slot taken here stayed in use beside the one the
    // raise takes).
    // So is a file that granted reading only.
    main_->Open(*file_, scratch_.get(), user, access_level == 0 || mode == store::OpenMode::kRead, access_level,
                false);
  } catch (...) {
    main_.reset();
    scratch_.reset();
    store::IbFile_Release(*file_, mode);
    file_ = nullptr;
    throw;
  }
  main_->set_rollback_listener(this);
  access_level_ = main_->GetAccessLevel();
  seen_count_ = file_->global_counter();
  whole_taken_at_ = set_cache_.generation();
  store::IbFile_AddRefreshHandler(*file_, this);
  handler_added_ = true;
  main_->Begin();
  if (access_level_ >= 1 && access_level_ <= 3) MakeChangeContainer();
}

void Zezuvaze::MakeChangeContainer() {
  stages_.update_headings = [this] { Infobase_UpdateHeadings(); };
  change_ = std::make_unique<store::ChildContainer>(scratch_.get());
  change_->set_parent(main_.get());
  change_->set_rollback_listener(this);
  change_->set_save_stages(&stages_);
  stages_.before_copy = [this] {
    WriteNotedMax();
    KeepMaxTumblerForSave();
  };
  change_->Begin();
  // Whatever undoes or frees a tree's pages in the container (a rollback,
  // a refresh, a leaf emptied, a tree dropped, the save's levels) makes the
  // run forget its leaves; only the merge of an operation's level, which
  // moves no page of a tree, is kept from it (CommitOperation).
  change_run_ = std::make_unique<store::BTreeStoreRun>(*change_);
}

void Zezuvaze::DropChangeContainer() noexcept {
  // The run goes first: the container's rollbacks would tell it.
  change_run_.reset();
  change_.reset();
}

void Zezuvaze::CommitOperation(store::Container& c, uint16_t depth) {
  // Merging a level into the one below moves the level's pages as they are,
  // under the same numbers: every leaf and separator the run knows stays
  // where it was and what it was.
  RunHeldOff off(c, &c == change_.get() ? change_run_.get() : nullptr);
  while (c.level_count() > depth) c.Commit();
  off.Done();
}

bool Zezuvaze::Infobase_SetAccessLevel(int access_level) {
  if (access_level == access_level_) return true;
  if (access_level < 0 || access_level > 4)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4607, kMsgInvalidArgument);
  // An operation running holds a level on the change container, which the
  // new wiring would destroy under it.
  if (operations_ > 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4609, kMsgInvalidArgument);
  bool changed = false;
  try {
    changed = main_->SetAccessLevel(access_level);
  } catch (...) {
    DropChangeContainer();
    noted_max_.clear();
    max_above_setting_ = true;
    compression_count_ = 0;
    ReleaseRecordPositions();  // their records went with the change container
    access_level_ = main_->GetAccessLevel();
    BeginLevels();
    if (access_level_ >= 1 && access_level_ <= 3) MakeChangeContainer();
    throw;
  }
  if (!changed) {
    // Refused: the level stays as it was, and so do the change container
    // and the changes it holds.
    access_level_ = main_->GetAccessLevel();
    BeginLevels();
    return false;
  }
  // What the change container held is dropped with it; it is made again
  // when the new level has one. The positions held for its records go too
  // (a slot given up at level 0 may not be the one held after a raise, and
  // the release names the slot the locks were taken under).
  DropChangeContainer();
  noted_max_.clear();
  max_above_setting_ = true;
  compression_count_ = 0;
  ReleaseRecordPositions();
  access_level_ = main_->GetAccessLevel();
  BeginLevels();
  if (access_level_ >= 1 && access_level_ <= 3) MakeChangeContainer();
  caches_.ClearAll();
  return true;
}

Zezuvaze::~Zezuvaze() {
  if (handler_added_ && file_) store::IbFile_RemoveRefreshHandler(*file_, this);
  // The cached sets are streams of the scratch child.
  Infobase_FlushSetCache();
  // The change container goes before its parent, the infobase container
  // (which gives the file's open back) before the scratch child its streams
  // went to; each rolls back what it still holds and tells this object,
  // whose caches are still there.
  DropChangeContainer();
  main_.reset();
  scratch_.reset();
}

void Zezuvaze::Infobase_RequireWriteAccess() {
  if (access_level_ >= 1) return;
  // At level 0 the change container is the infobase container itself; the
  // raise wires a change child in its place, which would drop the level of
  // an operation running on it.
  if (operations_ == 0 && Infobase_SetAccessLevel(1) && access_level_ >= 1) return;
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4608, kMsgNotOpenForWriting);
}

void Zezuvaze::ReadDefinitions() {
  if (!NamedItem_FindByName(kTextFieldName, kFieldClassBuiltIn, &text_field_))
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4601, kMsgMissingTextField);
  stages_.text_field = text_field_;
  if (!NamedItem_FindByName(kTagFieldName, kFieldClassBuiltIn, &tag_field_)) tag_field_ = {};
  max_tumbler_ = std::max(max_tumbler_, ReadMaxTumbler(change_container(), true));
}

void Zezuvaze::BeginLevels() {
  if (main_->level_count() == 0) main_->Begin();
  if (change_ && change_->level_count() == 0) change_->Begin();
  if (scratch_->level_count() == 0) scratch_->Begin();
}

// ---- Preset ----

std::span<const uint8_t> Zezuvaze::Infobase_GetPreset() {
  if (!preset_) {
    preset_ = std::make_unique<store::InfobasePreset>(
        *main_, [this] { return store::LanguageModule_DefaultGoWords(languages_.get()); });
  }
  return preset_->GetPreset();
}

std::span<const uint8_t> Zezuvaze::Infobase_GetCompressedPreset() {
  Infobase_GetPreset();
  return preset_->GetCompressedPreset();
}

uint32_t Zezuvaze::Infobase_GetCompressedPresetSize() {
  Infobase_GetPreset();
  return preset_->GetCompressedPresetSize();
}

// ---- Identifiers and positions ----

RecordId Zezuvaze::NewObjectId(uint32_t type) {
  RecordId id{};
  // A definition's index items take the identifiers after its own (its
  // container item X + 1, a level's cumulative set X + 2): they are kept
  // free, so that no other definition's items fall on them.
  id.w[0] = store::IbFile_AllocateIds(*file_, type, type == kIdTypeDefinition ? 3 : 1);
  id.w[2] = file_->part().unique[0];
  id.w[3] = file_->part().unique[1];
  return id;
}

void Zezuvaze::NoteTumbler(const Tumbler& t) {
  if (t.count == 0) return;
  if (t.c[0] < max_tumbler_) {
    // The highest position handed out was undone: the setting may read
    // below this one.
    if (max_above_setting_ && !(ReadChangeMax(&stored_max_) && stored_max_ >= t.c[0])) SetChangeMax(t.c[0]);
    return;
  }
  if (t.c[0] == max_tumbler_ && ReadChangeMax(&stored_max_) && stored_max_ >= t.c[0]) return;
  max_tumbler_ = t.c[0];
  SetChangeMax(max_tumbler_);
  max_above_setting_ = false;
}

bool Zezuvaze::ReadChangeMax(uint32_t* value) {
  if (change_ && !noted_max_.empty()) {
    *value = noted_max_.back().value;
    return true;
  }
  return store::Container_ReadNumber(change_container(), store::kSettingMaxTumbler, value, true);
}

void Zezuvaze::SetChangeMax(uint32_t value) {
  // Without a change child the setting is the file's own; within a save the
  // stage that writes the noted value may have run already.
  if (!change_ || saving_) {
    store::Container_WriteNumber(change_container(), store::kSettingMaxTumbler, value);
    return;
  }
  const uint16_t level = change_->level_count();
  while (!noted_max_.empty() && noted_max_.back().level >= level) noted_max_.pop_back();
  noted_max_.push_back({level, value});
}

void Zezuvaze::WriteNotedMax() {
  if (change_ && !noted_max_.empty())
    store::Container_WriteNumber(*change_, store::kSettingMaxTumbler, noted_max_.back().value);
}

void Zezuvaze::OnLevelEnded(store::Container& c, uint16_t levels, bool merged) {
  if (&c != change_.get() || noted_max_.empty() || noted_max_.back().level <= levels) return;
  // The values of the levels that ended: the last of them is the one their
  // level read, which a commit brings into the level below.
  const uint32_t last = noted_max_.back().value;
  while (!noted_max_.empty() && noted_max_.back().level >= (merged ? levels : levels + 1)) noted_max_.pop_back();
  if (merged && levels > 0) noted_max_.push_back({levels, last});
  if (!merged && (noted_max_.empty() || noted_max_.back().value < last)) max_above_setting_ = true;
}

uint32_t Zezuvaze::Infobase_CompressionMode() {
  Container& c = change_container();
  const uint64_t count = store::Settings_ChangeCount(store::kSettingCompression);
  if (count != compression_count_ || &c != compression_of_ || file_->global_counter() != compression_commits_) {
    uint32_t mode = store::kTextModeImplode;
    store::Container_ReadNumber(c, store::kSettingCompression, &mode, true);
    compression_mode_ = std::min<uint32_t>(mode, store::kTextModePreset);
    compression_of_ = &c;
    compression_commits_ = file_->global_counter();
    compression_count_ = count;
  }
  return compression_mode_;
}

void Zezuvaze::TakeMaxTumbler() {
  const uint32_t stored = ReadMaxTumbler(*main_, false);
  if (stored <= max_tumbler_) return;
  max_tumbler_ = stored;
  // Not while a save carries the change container into the file (a refresh
  // then comes from the save's own reads): the next position noted writes it.
  if (change_ && !saving_) {
    SetChangeMax(max_tumbler_);
    max_above_setting_ = false;
  }
}

void Zezuvaze::Refresh(store::SharedInfobaseFile& file) {
  // The file's commit count moved: the items and sets cached before may show
  // what another user's commit changed.
  if (file.global_counter() != seen_count_) {
    seen_count_ = file.global_counter();
    caches_.ClearAll();
    sets_stale_ = true;
  }
  for (int attempt = 0;; ++attempt) {
    try {
      TakeMaxTumbler();
      return;
    } catch (const srv::ServerError& e) {
      if (!Infobase_IsConflict(e) || attempt + 1 >= kConflictRetries) throw;
      main_->ResyncChangeCount();
    }
  }
}

void Zezuvaze::TakeInCommits() {
  store::IbFile_Refresh(*file_, false);
  if (file_->global_counter() != main_->GetChangeCount() && !main_->editing()) Infobase_RefreshAfterConflict();
  if (sets_stale_) Infobase_FlushSetCache();
}

void Zezuvaze::OnRollback() {
  caches_.ClearAll();
  sets_stale_ = true;
}

void Zezuvaze::Infobase_FlushSetCache() {
  sets_stale_ = false;
  set_cache_.Clear();
  whole_set_.reset();
}

query::SetCache& Zezuvaze::set_cache() {
  if (sets_stale_) Infobase_FlushSetCache();
  return set_cache_;
}

std::unique_ptr<query::RecordSet> Zezuvaze::Infobase_TakeWholeSet() {
  if (sets_stale_) Infobase_FlushSetCache();
  whole_taken_at_ = set_cache_.generation();
  return std::move(whole_set_);
}

void Zezuvaze::Infobase_CacheWholeSet(std::unique_ptr<query::RecordSet> set) {
  // A set taken out before the sets went stale may be stale itself, also
  // when they were emptied since (every emptying moves the set cache's
  // generation on).
  if (sets_stale_) Infobase_FlushSetCache();
  if (whole_taken_at_ != set_cache_.generation()) return;
  if (!whole_set_) whole_set_ = std::move(set);
}

void Zezuvaze::Infobase_RefreshAfterConflict() {
  // The page that raised was newer than the snapshot: the file's cached
  // pages of changed groups go, the snapshot moves to the file's count (the
  // infobase container holds no changes of its own outside a save at the
  // shared levels, and no other user writes at the exclusive ones), and
  // what was derived from older pages is dropped.
  store::IbFile_Refresh(*file_, false);
  if (!main_->editing()) main_->ResyncChangeCount();
  main_->DropDerivedData();
  if (change_) change_->DropDerivedData();
  caches_.ClearAll();
  Infobase_FlushSetCache();
  store::IbFile_Refresh(*file_, true);
}

// ---- Record sets ----

void Zezuvaze::Infobase_NoteRecordWritten(const Tumbler& record) {
  query::Container_AddToSet(change_container(), query::kSetChanged, record);
  query::Container_RemoveFromSet(change_container(), query::kSetChangedOut, record);
  heading_changes_.push_back(record);
}

void Zezuvaze::Infobase_StoreRecordTextEntry(const Tumbler& record) {
  query::Container_AddToSet(change_container(), query::kSetTextStored, record);
}

bool Zezuvaze::Infobase_IndexIsStale() {
  // Records wait in the change container's sets until a save carries them
  // into the infobase container's sets, where the index update reads them:
  // both count (a child's sets do not show its parent's).
  if (!index_stale_) {
    store::ContainerQueryGuard detach(*main_);
    uint32_t pending = query::Container_PendingIndexCount(*main_, *scratch_);
    if (change_ && pending == 0) pending = query::Container_PendingIndexCount(*change_, *scratch_);
    index_stale_ = pending != 0;
  }
  return index_stale_;
}

std::unique_ptr<query::RecordSet> Zezuvaze::Infobase_GetChangedRecordSet(Container& target, int32_t* greatest,
                                                                          uint32_t* count) {
  *greatest = 0;
  *count = 0;
  store::ContainerQueryGuard detach(*main_);
  std::unique_ptr<query::RecordSet> set = query::Container_LoadSet(*main_, target, query::kSetRevisit);
  if (!set) return std::make_unique<query::RecordSet>();
  if (set->Rewind()) {
    do {
      Tumbler t;
      set->CopyCurrent(&t);
      ++*count;
      *greatest = std::max(*greatest, t.count);
    } while (set->Next());
    set->Rewind();
  }
  set->set_count(static_cast<int32_t>(*count));
  return set;
}

// ---- Save and rollback ----

bool Zezuvaze::Infobase_Save(srv::ProgressFn progress, intptr_t client, int access_level) {
  // The save ends the change container's first level and begins it again:
  // an operation running would be left with the level it began gone.
  if (operations_ > 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4610, kMsgInvalidArgument);
  // Refused before anything is saved, not after.
  if (access_level > 4) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4692, kMsgInvalidArgument);
  struct Saving {
    bool& on;
    explicit Saving(bool& flag) : on(flag) { on = true; }
    ~Saving() { on = false; }
  } saving(saving_);
  {
    // The save's page reads are not the work of a query attached (put back
    // before the containers may be wired again below).
    store::ContainerQueryGuard detach_change(change_container());
    store::ContainerQueryGuard detach_scratch(*scratch_);
    bool committing = false;
    bool carried = false;
    const uint64_t page_writes = change_ ? change_->GetPageWriteCount() : 0;
    // What a save that reached the file leaves behind: its records' positions
    // go, the heading changes it carried are done, and the change
    // container's level that held its changes ends (they are in the file).
    const auto landed = [&] {
      ReleaseRecordPositions();  // the records at them are in the file now
      heading_changes_.clear();
      if (headings_updated_) headings_rebuild_ = false;
      if (change_) {
        if (carried) change_->set_index_work(false);
        // The file holds what the level read, the highest position
        // included: ending the level undoes nothing.
        const bool above = max_above_setting_;
        change_->PopLevel();
        max_above_setting_ = above;
      }
    };
    try {
      headings_updated_ = false;
      scratch_->Begin();
      if (access_level_ >= 1) {
        // Users read the date and time of the last save.
        char stamp[store::kRegionalDateTimeBytes] = "";
        store::GetRegionalDateTime(stamp);
        store::Container_WriteText(change_container(), store::kSettingSaveDate, stamp);
      }
      if (change_) {
        // The change container's level stays open until the file holds its
        // changes (see below).
        carried = change_->CarryChanges(progress, client);
      } else if (access_level_ != 0) {
        // Without a change child no save stages run: the headings are
        // brought up to date in the infobase container's own level.
        Infobase_UpdateHeadings();
      }
      committing = true;
      main_->Commit(progress, client);
      committing = false;
      landed();
      // Saved: what was pending is in the file (a save without changes had
      // none to carry and keeps a rebuild asked for).
      caches_.ClearAll();
      for (int kind = 0; kind < store::kItemCacheKinds; ++kind) Report(progress, client, 100, "Commit-03");
      if (change_) main_->Begin();
      change_container().Begin();
      scratch_->Commit();
      Report(progress, client, 100, "Commit-04");
    } catch (...) {
      // A commit of the file cut short may have written part of the save
      // (its slot marked as saving): it is undone at once, the saved images
      // going back, so that neither this object nor other users meet half a
      // save. Its changes are still in the change container's level, which
      // the next save carries again; only a cut after the file's edit ended
      // (the save whole in it, nothing to put back) ends that level as a
      // save does. Either way the object stays usable: what the failed step
      // ended is begun again.
      if (committing && change_) {
        const bool in_file = !main_->editing();
        try {
          while (main_->level_count() > 0) main_->Rollback(true);
        } catch (const srv::ServerError&) {
          // The first failure is the one reported; a save whose images
          // could not go back stays marked for the file's next user to undo.
        }
        if (in_file) {
          try {
            landed();
          } catch (const srv::ServerError&) {
            // The first failure is the one reported.
          }
        }
      }
      if (change_) {
        if (change_->level_count() > 0) {
          // The sets the save's level held are gone with it, and what the
          // item copy moved into the parent is back here.
          query::Container_DropCachedSets(*change_);
          change_->AddPageWriteCount(page_writes - change_->GetPageWriteCount());
        }
      }
      while (scratch_->level_count() > 1) scratch_->Rollback();
      caches_.ClearAll();
      BeginLevels();
      throw;
    }
  }
  return access_level < 0 || Infobase_SetAccessLevel(access_level);
}

void Zezuvaze::Infobase_Rollback() {
  Container& c = change_container();
  store::ContainerQueryGuard detach(c);
  // The slot is kept also when the change container is the infobase
  // container itself (level 4): its level is begun again below.
  while (c.level_count() > 0) c.Rollback(true);
  if (change_) {
    while (main_->level_count() > 0) main_->Rollback(true);
  }
  ReleaseRecordPositions();
  heading_changes_.clear();
  caches_.ClearAll();
  Infobase_FlushSetCache();
  BeginLevels();
}

// ---- Names ----

namespace {

// A second item of a name would hide the first from lookups by name.
[[noreturn]] void ThrowNameExists(uint32_t location, uint32_t word, std::string_view name) {
  const std::string what = srv::ServerMsg_Text(word);
  const std::string text(name);
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgNamedExists, what, text);
}

}  // namespace

void Zezuvaze::StoreField(const RecordId& id, uint16_t item_class, std::string_view name, uint16_t type,
                          uint16_t flags) {
  if (NamedItem_FindByName(name, item_class, nullptr)) ThrowNameExists(4690, kMsgWordField, name);
  store::LanguageModule& lm = languages_.get();
  store::LanguageModuleLock hold(lm.lock());
  FieldItem item(&change_container());
  item.Clear();
  const std::string text(name);
  store::FieldItem_Set(lm, item, &change_container(), id, item_class, text.c_str(), type, flags);
  store::Item_Put(item, store::kIndexBoth, nullptr, &caches_);
}

void Zezuvaze::StoreLevel(const RecordId& id, std::string_view name, uint32_t position) {
  LevelItem item(&change_container());
  item.Clear();
  std::memcpy(item.rec().name, name.data(), std::min(name.size(), sizeof item.rec().name - 1));
  {
    store::LanguageModuleLock hold(languages_.get().lock());
    if (store::LevelItem_Find(languages_.get(), item, store::kLevelByName)) ThrowNameExists(4691, kMsgWordLevel, name);
  }
  item.Clear();
  const uint32_t key[1] = {position};
  store::LevelItem_Set(item, &change_container(), id, key, name);
  store::Item_Put(item, store::kIndex0, nullptr, &caches_);
}

bool Zezuvaze::NamedItem_FindByName(std::string_view name, int32_t item_class, RecordId* id) {
  // The stored class is 16 bits: a wider one would wrap onto another class.
  if (item_class < 0 || item_class > UINT16_MAX) return false;
  FieldItem item(&change_container());
  item.Clear();
  item.rec().item_class = static_cast<uint16_t>(item_class);
  {
    store::LanguageModuleLock hold(languages_.get().lock());
    store::NamedItem_SetSortName(languages_.get(), item, name);
  }
  if (store::Item_LoadCached(&caches_, item, store::kIndex1) != 1) return false;
  if (id) *id = item.rec().id;
  return true;
}

bool Zezuvaze::NamedItem_GetName(const RecordId& id, std::string* name, int32_t* item_class) {
  FieldItem item(&change_container());
  item.Clear();
  item.rec().id = id;
  if (store::Item_LoadCached(&caches_, item, store::kIndex0) != 1) return false;
  const auto& r = item.rec();
  if (item_class) *item_class = r.item_class;
  if (name) {
    store::LanguageModuleLock hold(languages_.get().lock());
    *name = store::NamedItem_GetDisplayName(languages_.get(), item);
  }
  return true;
}

void Zezuvaze::NamedItem_ReadAttributes(const RecordId& field, uint32_t* type, uint32_t* flags, uint32_t* third) {
  FieldItem item(&change_container());
  item.Clear();
  item.rec().id = field;
  if (store::Item_LoadCached(&caches_, item, store::kIndex0) != 1) ThrowIdNotFound(4602, kMsgWordField, field);
  if (type) *type = item.rec().value_a;
  if (flags) *flags = item.rec().value_b;
  if (third) *third = item.rec().value_c;
}

// ---- Levels ----
// The levels are few: each lookup walks them in key order through the save
// levels.

namespace {

template <class Visit>
void ForEachLevel(Container& c, Visit&& visit) {
  std::unique_ptr<store::ItemRange> range =
      store::Infobase_OpenItemRange(c, store::kKindLevel, store::kIndex0, store::kIndex0, nullptr, 0);
  int32_t position = 0;
  for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
    if (visit(static_cast<LevelItem&>(*item), ++position)) break;
  }
  store::ItemRange_FreeChain(range);
}

}  // namespace

int32_t Zezuvaze::Infobase_GetLevelCount() {
  int32_t count = 0;
  ForEachLevel(change_container(), [&](LevelItem&, int32_t position) {
    count = position;
    return false;
  });
  return count;
}

int32_t Zezuvaze::Infobase_FindLevel(const RecordId& level) {
  int32_t found = 0;
  ForEachLevel(change_container(), [&](LevelItem& item, int32_t position) {
    if (!SameId(item.rec().id, level)) return false;
    found = position;
    return true;
  });
  if (!found)
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4603, kMsgLevelDepthUnknown, level.w[0], level.w[1],
                           level.w[2], level.w[3]);
  return found;
}

RecordId Zezuvaze::Level_FindByName(std::string_view name) {
  LevelItem item(&change_container());
  item.Clear();
  const size_t n = std::min(name.size(), sizeof item.rec().name - 1);
  std::memcpy(item.rec().name, name.data(), n);
  int found = 0;
  {
    store::LanguageModuleLock hold(languages_.get().lock());
    found = store::LevelItem_Find(languages_.get(), item, store::kLevelByName);
  }
  if (!found) {
    const std::string what = srv::ServerMsg_Text(kMsgWordLevel);
    const std::string text(name);
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4604, kMsgNamedNotFound, what, text);
  }
  return item.rec().id;
}

std::string Zezuvaze::Level_GetName(const RecordId& level) {
  LevelItem item(&change_container());
  item.Clear();
  item.rec().id = level;
  int found = 0;
  {
    store::LanguageModuleLock hold(languages_.get().lock());
    found = store::LevelItem_Find(languages_.get(), item, store::kLevelById);
  }
  if (!found) ThrowIdNotFound(4605, kMsgWordLevel, level);
  return std::string(item.rec().name, strnlen(item.rec().name, sizeof item.rec().name));
}

// ---- Record positions ----

void Zezuvaze::Infobase_GetNeighbourTumblers(const RecordId& record, Tumbler* previous, Tumbler* next) {
  RecordItem item(&change_container());
  item.Clear();
  item.rec().id = record;
  if (store::Item_LoadCached(&caches_, item, store::kIndex0) != 1)
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4606, kMsgRecordDeletedByOther);
  const Tumbler at = item.rec().position;
  *previous = at;
  *next = Tumbler{};
  std::unique_ptr<store::ItemRange> range =
      store::Infobase_OpenItemRange(change_container(), store::kKindRecord, store::kIndex1, store::kIndex1, &item, 0);
  for (store::Item* cur = range->Current(); cur; cur = range->Next() ? range->Current() : nullptr) {
    const Tumbler& p = static_cast<RecordItem&>(*cur).rec().position;
    if (store::Tumbler_Compare(p, at) > 0) {
      *next = p;
      break;
    }
  }
  store::ItemRange_FreeChain(range);
}

void Zezuvaze::Infobase_TumblerForInsert(Tumbler* out, const Tumbler& previous, const Tumbler& next) {
  const Tumbler none{};
  if (previous.count && next.count) store::Tumbler_Between(out, &previous, &next);
  else if (previous.count) store::Tumbler_StepUp(out, previous, none);
  else if (next.count) store::Tumbler_StepDown(out, next, none);
  else store::Tumbler_Between(out, nullptr, nullptr);
}

}  // namespace kelto::api
