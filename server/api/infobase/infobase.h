// The server's object of one open infobase: the file, its three containers
// wired as the server works on them, the item caches, the language module of
// its language and its compression preset.
//
// Containers of an open infobase:
//   scratch child   no parent, one level begun at open; temporary record-set
//                   and overflow streams are written in it;
//   infobase        the container of the file, one level begun at open (the
//                   outermost level, which a save commits);
//   change          at access levels 1 to 3 a child container over the
//                   infobase container (its scratch the scratch child), one
//                   level begun; at levels 0 and 4 the infobase container
//                   itself.
// Every change is made in a level of its own on the change container
// (Infobase_RunOperation), merged into the level below when it succeeds and
// rolled back when it fails; what was changed since the last save stays in
// the change container's first level until Infobase_Save carries it into the
// file. The object is the rollback listener of all three containers (a
// rollback empties the item caches and the set cache) and the refresh
// handler of the file (another user's commit is taken in: the caches are
// emptied and "_MaxTumbler" is kept current).
//
// Access: an infobase opened at level 0 is raised to level 1 by
// Infobase_RequireWriteAccess before its first change; a save may lower it
// again.
//
// Stored names: the built-in text field is the Field item of class 1 named
// 0x01 "txt", the tag field 0x01 "tag" (also the paragraph marker); field
// names are stored as the language module's sort key with case bits, level
// names as plain text keyed by the level key {position}.
//
// The object is used by one thread at a time; other processes are kept apart
// by the file's locks and page stamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/srvutil/progress.h"
#include "lib/srvutil/server_error.h"
#include "server/query/record_set.h"
#include "server/query/save_stages.h"
#include "server/query/set_cache.h"
#include "server/store/child_container.h"
#include "server/store/infobase_container.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/language_module.h"
#include "server/store/shared_file.h"
#include "server/store/text_stream.h"
#include "server/store/tumbler.h"

namespace kelto::api {

using store::RecordId;

// ---- Stored constants ----
inline constexpr char kTextFieldName[] = "\x01txt";
inline constexpr char kTagFieldName[] = "\x01tag";
inline constexpr uint16_t kFieldClassBuiltIn = 1;  // the built-in fields
inline constexpr uint16_t kFieldClassField = 2;    // named-item classes 2 to 6
inline constexpr uint16_t kFieldClassGroup = 6;    // groups: the records named in their group lists
// Object types of the file's identifiers (rows of the header's id table).
inline constexpr uint32_t kIdTypeRecord = 1;
inline constexpr uint32_t kIdTypeDefinition = 2;  // fields and levels

// Class-7 failures (a page changed by another user) are refreshed and retried
// this many times at most.
inline constexpr int kConflictRetries = 50;

// A field made with a new infobase.
struct FieldDefinition {
  std::string name;        // at most 128 characters
  uint16_t item_class = kFieldClassField;
  uint16_t type = 1;       // value types of language_module.h (1 text, 2 long, ...)
  uint16_t flags = 0;
};

struct InfobaseCreateOptions {
  std::string title;
  std::string language;               // the module's identifier; empty: default or the user's language
  std::vector<std::string> levels;    // names, outermost first
  std::vector<FieldDefinition> fields;
  std::string user = "creator";       // the user slot's name (27 characters taken)
  const store::SecurityRecord* security = nullptr;
  // The Field items stored at create; tests leave the text field out to
  // make a damaged file.
  bool with_text_field = true;
};

// Record positions noted one after another, kept packed: each as its
// component count and its components in 7-bit groups, low group first (a
// few bytes for a usual position instead of a whole Tumbler, so that a save
// of millions of new records does not hold a quarter of a kilobyte for each
// until it runs). A position equal to the one noted just before it adds to
// the count only. Read back in the order noted, each run of equal positions
// once.
class NotedPositions {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = store::Tumbler;
    using difference_type = std::ptrdiff_t;
    using pointer = const store::Tumbler*;
    using reference = const store::Tumbler&;

    Iterator() = default;
    Iterator(const std::vector<uint8_t>* bytes, size_t at);
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    void Decode();

    const std::vector<uint8_t>* bytes_ = nullptr;  // the packed positions; not owned
    size_t at_ = 0;                                // offset of the current position's bytes
    size_t next_ = 0;                              // offset of the one after it
    store::Tumbler current_;                       // the current position, decoded
  };

  void push_back(const store::Tumbler& position);
  void clear() noexcept;
  bool empty() const { return noted_ == 0; }
  // The positions as often as they were noted.
  size_t size() const { return noted_; }
  Iterator begin() const { return Iterator(&bytes_, 0); }
  Iterator end() const { return Iterator(&bytes_, bytes_.size()); }
  // The bytes held, for tests of the footprint.
  size_t packed_bytes() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;  // the packed positions, in the order noted
  size_t last_ = 0;             // offset of the last position's bytes (when noted_ > 0)
  size_t noted_ = 0;            // positions noted, repeats counted
};

class Zezuvaze final : private store::RefreshHandler, private store::RollbackListener {
 public:
  // Makes the file (message 4109 when the process has it open) with its
  // language settings, the built-in text and tag fields, the fields and the
  // levels given, commits them and answers the object open at access level 4
  // (the change container is the infobase container). Two fields of one
  // class or two levels of one name (compared without case) are refused with
  // message 4119. A failed create leaves no file.
  static std::unique_ptr<Zezuvaze> Create(std::string_view path, const InfobaseCreateOptions& options);
  // Opens the infobase at the access level (0 read, 1 shared read and write,
  // 3 exclusive): the language module by the file's settings (4190 when none
  // is found), the built-in text field looked up (missing: class 1, 1008).
  static std::unique_ptr<Zezuvaze> Open(std::string_view path, int access_level, std::string_view user,
                                        const store::SecurityRecord* security = nullptr);
  // What was not saved is rolled back; the containers and the file's open go.
  ~Zezuvaze() override;
  Zezuvaze(const Zezuvaze&) = delete;
  Zezuvaze& operator=(const Zezuvaze&) = delete;

  // ---- Containers ----
  // The scratch child container.
  store::Container& Infobase_GetContainer() { return *scratch_; }
  store::InfobaseContainer& infobase_container() { return *main_; }
  // Where changes are made: the change child, or the infobase container at
  // access levels 0 and 4.
  store::Container& change_container() { return change_ ? static_cast<store::Container&>(*change_) : *main_; }
  int access_level() const { return access_level_; }
  store::SharedInfobaseFile& file() { return *file_; }
  // Makes sure the file is open for reading and writing: at level 0 the
  // level is raised to 1 (the containers are wired again). Class 1, message
  // 4116, when the file cannot be had for writing, and while an operation
  // runs at level 0 (its level would be dropped with the wiring): call it
  // before the operation that changes the infobase.
  void Infobase_RequireWriteAccess();

  // ---- Language and preset ----
  store::LanguageModule& Infobase_GetLanguageModule() { return languages_.get(); }
  const std::string& language_identifier() const { return languages_.identifier; }
  // The 2048-byte preset (stream 1 of the file when present, else the
  // module's go words), made on first use, and its compressed form.
  std::span<const uint8_t> Infobase_GetPreset();
  std::span<const uint8_t> Infobase_GetCompressedPreset();
  uint32_t Infobase_GetCompressedPresetSize();

  // ---- Fields and caches ----
  const RecordId& text_field() const { return text_field_; }
  const RecordId& tag_field() const { return tag_field_; }  // zero when missing
  store::ItemCaches& caches() { return caches_; }

  // ---- The set cache ----
  // Sets recently built for queries and items; they are written in the
  // scratch child.
  query::SetCache& set_cache();
  // The text of the domain that applies while a query's results are kept
  // (empty outside a domain).
  std::string& domain_text() { return domain_text_; }
  // The cached whole-infobase set, taken out (null when none is cached); the
  // caller owns it until it gives it back with Infobase_CacheWholeSet, which
  // keeps it unless another is cached already or the sets went stale since
  // it was taken (a set made in its place after a take counts as taken, one
  // made without a take as taken with the last one, or at open).
  std::unique_ptr<query::RecordSet> Infobase_TakeWholeSet();
  void Infobase_CacheWholeSet(std::unique_ptr<query::RecordSet> set);
  // Empties the set cache and drops the whole-infobase set: after every
  // rollback of a level, and when a refresh took in another user's commit,
  // since they may no longer hold what the infobase holds. (The rollback
  // listener and the refresh handler only mark them stale, and they are
  // emptied where they are used next: both are called in the middle of a
  // container's work, and freeing a set's stream then would reach into the
  // scratch child while it may be writing one.)
  void Infobase_FlushSetCache();
  // The largest record position component handed out ("_MaxTumbler").
  uint32_t max_tumbler() const { return max_tumbler_; }
  // Records a position component handed out; kept in "_MaxTumbler" of the
  // change container (with a change child, written there by the save: see
  // noted_max_).
  void NoteTumbler(const store::Tumbler& t);
  // The compression mode new record text is written in (the compression
  // setting, at most the preset's mode), read again only when the setting
  // may read otherwise.
  uint32_t Infobase_CompressionMode();
  // The default partition level as the query view read it last (every
  // compile asks for it): the container read, the settings' change count
  // and the file's commit count then; `read` false until the first read.
  struct KeptPartitionLevel {
    RecordId level{};
    const store::Container* of = nullptr;
    uint64_t count = 0;
    uint32_t commits = 0;
    bool read = false;
  };
  KeptPartitionLevel& kept_partition_level() { return kept_partition_level_; }
  // A new identifier of the file for an object of the type.
  RecordId NewObjectId(uint32_t type);

  // ---- Record sets of the change container ----
  // A record was written: it joins the records changed since the last
  // reconcile (set 7) and leaves those taken out of it here (set 9).
  void Infobase_NoteRecordWritten(const store::Tumbler& record);
  // A record's text was stored: it waits for the index (set 4).
  void Infobase_StoreRecordTextEntry(const store::Tumbler& record);
  // Set when it was set already or records wait for the index (sets 4 and
  // 5 of the change container through its levels), cleared otherwise.
  bool Infobase_IndexIsStale();
  // The infobase container's set 5 (the records the index update revisits)
  // as a set written in `target`, with its number of members and their
  // greatest component count; an empty set and 0, 0 when it has no stream.
  std::unique_ptr<query::RecordSet> Infobase_GetChangedRecordSet(store::Container& target, int32_t* greatest,
                                                                  uint32_t* count);

  // ---- Headings ----
  // Every record whose level names a level item has a Heading item: its
  // position, identifier and level, the end of its span (the position of
  // the next heading in document order whose level is the same or further
  // out; count 0 when none) and its parent heading's position (the nearest
  // heading before it that is further out; count 0 at the outermost). The
  // items are kept current by the save, which runs Infobase_UpdateHeadings
  // as one of its stages; between saves they show the last save.
  //
  // The next update rebuilds every heading item rather than those of the
  // records written since the last save (after the levels changed); it runs
  // with the next save that carries changes.
  void Infobase_MarkHeadingsDirty();
  // Rewrites the heading items of the records written (or deleted) since the
  // last save from what is stored at their positions now, and the span ends
  // and parents that those changes moved; after Infobase_MarkHeadingsDirty,
  // all of them. Failures pass on. The positions stay pending until a save
  // in which it ran goes through.
  void Infobase_UpdateHeadings();
  // The position that ends the span of the record at `record` (the record
  // with its descendants): from its Heading item; for a heading the next
  // save brings in, from the records after it; for a record without a
  // level, the next record's position (count 0 for none). Class 5, message
  // 4214, when no record is there.
  void Infobase_GetSpanEnd(const store::Tumbler& record, store::Tumbler* end);
  // The record of the last heading of a contents path (heading texts
  // separated by the byte 1): element i is matched among the headings of
  // the i-th level (counted from 1, outermost) within the span of the
  // heading element i - 1 matched, compared as the language module's sort
  // keys (without regard to case). All zeros when some element has no
  // match.
  RecordId Infobase_FindHeadingPath(std::string_view path);

  // ---- Changes, save, rollback ----
  // Runs `operation` in a level of its own on the change container: merged
  // when it returns, rolled back when it raises (with every level it began
  // inside and left open). A class-7 failure is
  // refreshed (Infobase_RefreshAfterConflict) and the operation run again,
  // at most kConflictRetries times; other failures pass on.
  template <class Fn>
  void Infobase_RunOperation(Fn&& operation);
  // Carries the changes into the file: a level on the scratch child, the
  // change container saved into the infobase container, the infobase
  // container's outermost level committed (the file is written), the item
  // caches emptied ("Commit-03" once per cache), the levels begun again, the
  // scratch level committed, "Commit-04" at 100; then, when `access_level`
  // is not negative, the access level is set to it (the commit of the
  // server interface asks for 0). Failures pass on; false when the access
  // level asked for was refused (the changes are saved all the same). A
  // failure while the file is written undoes the save in the file; the
  // change container's level that holds the changes ends only once the file
  // has them, so a failed save keeps them for the next one (at levels 0 and
  // 4 there is no change child: the infobase container's level is left as
  // its failed commit left it). Class 1,
  // message 1033, while an operation runs (Infobase_RunOperation).
  bool Infobase_Save(srv::ProgressFn progress = nullptr, intptr_t client = 0, int access_level = -1);
  // Changes the access level between saves (the changes not saved are
  // dropped): the containers are wired again for the new level. False when
  // refused (the level stays as it was, with the changes not saved). Class
  // 1, message 1033, while an operation runs.
  bool Infobase_SetAccessLevel(int access_level);
  // Drops what was not saved: the change container's level and, when it is
  // another container, the infobase container's (keeping the user slot);
  // the item caches are emptied and the levels begun again.
  void Infobase_Rollback();
  // Takes in what other users committed after a class-7 failure, so that the
  // operation can be run again.
  void Infobase_RefreshAfterConflict();

  // ---- Levels ----
  int32_t Infobase_GetLevelCount();
  // The level's position, counted from 1; class 5, message 1002, when the
  // infobase has no such level.
  int32_t Infobase_FindLevel(const RecordId& level);
  // The level's identifier; class 5, message 4120, when there is none.
  RecordId Level_FindByName(std::string_view name);
  // The level's name; class 5, message 4121, when there is none.
  std::string Level_GetName(const RecordId& level);

  // The level named `name`, placed directly above the level `reference`
  // (the deepest when it is zero): message 4119 when a level has the name,
  // class 5, message 1002, when there is no such reference. Inside an
  // operation.
  RecordId Infobase_AddLevel(std::string_view name, const RecordId& reference);
  // A field of class 2 with the value type (1 text to 5 time) and flags;
  // message 4119 when a field has the name. Inside an operation.
  RecordId Infobase_AddField(std::string_view name, uint16_t type, uint16_t flags);
  // A group: a Field item of class 6, which a record joins by naming it in
  // its text's group list. The index update gives it the set of its
  // records, which queries on the group read. Message 4119 when a group has
  // the name. Inside an operation.
  RecordId Infobase_AddGroup(std::string_view name);

  // ---- Named items ----
  // True with the identifier when a named item of the class has that name
  // (compared as sort keys).
  bool NamedItem_FindByName(std::string_view name, int32_t item_class, RecordId* id);
  // True with the name (its capitals restored) and the class.
  bool NamedItem_GetName(const RecordId& id, std::string* name, int32_t* item_class);
  // The field's type and flags; class 5, message 4121 ("Field"), when the
  // infobase has no such field.
  void NamedItem_ReadAttributes(const RecordId& field, uint32_t* type, uint32_t* flags, uint32_t* third = nullptr);

  // ---- Records ----
  // A record is its Record item (by identifier and by position, with its
  // level) and its text stream, written in the change container. Its
  // version, a counter that every store raises, is a setting of its own
  // ("_Version:" and the identifier's words in hex), since the Record item
  // has no room for it.
  //
  // The record's position and level; false when there is none.
  bool Infobase_FindRecord(const RecordId& id, store::Tumbler* position, RecordId* level);
  // Stores `text` (stored record text) as the record's whole text, at
  // `position` with the level (zero for none; one the infobase lacks is
  // class 5, message 1002): the text compressed in the infobase's mode
  // (stored plain when it does not shrink below 0.8 of its size), the
  // record entered in the sets of records, of stored text and of changes,
  // its heading brought up to date by the next save, its version raised.
  // Call it inside an operation (Infobase_RunOperation).
  void Infobase_StoreRecord(const RecordId& id, const store::Tumbler& position, const RecordId& level,
                            std::span<const uint8_t> text);
  // Removes the record with its version; its heading goes with the next
  // save. Class 5, message 4121, when there is none. Inside an operation.
  void Infobase_DestroyRecord(const RecordId& id);
  // The record's version (0 before its first store).
  uint32_t Infobase_GetRecordVersion(const RecordId& id);
  // The record's stored text; class 5, message 4121, when there is none.
  std::vector<uint8_t> Infobase_ReadRecordText(const RecordId& id);
  // Marks the record at the position as edited by this user: a kind-21
  // lock in the lock-control file, as new positions take (class 1, message
  // 4108 naming the user who holds it). Needs write access.
  void Infobase_LockRecord(const store::Tumbler& position);
  // Marks a named item's name in the class as being added by this user: a
  // kind-16 lock, held until the user's slot goes with the commit or
  // rollback (class 1, message 4108 naming the user who holds it), so that
  // two users never add one name twice. Needs write access.
  void Infobase_LockItemName(std::string_view name, uint16_t item_class);
  // The same for a level's name (a kind-18 lock).
  void Infobase_LockLevelName(std::string_view name);
  // Gives the edit lock up (errors are swallowed: the lock then goes with
  // the user's slot).
  void Infobase_UnlockRecord(const store::Tumbler& position) noexcept;
  // Records and objects open for writing: while any is, the index is not
  // updated (class 1, message 4197).
  int& open_items() { return open_items_; }
  // The positions of the records open for writing: a save keeps the locks
  // of those it handed out (the writer goes on after the save).
  std::vector<store::Tumbler>& open_positions() { return open_positions_; }

  // ---- Record positions ----
  // The position of the record and of the one after it in document order
  // (count 0 when none); class 5, message 4214, when the record is gone.
  void Infobase_GetNeighbourTumblers(const RecordId& record, store::Tumbler* previous, store::Tumbler* next);
  // A position strictly between the neighbours (an empty one is no bound), or
  // about 64 steps beyond the one that exists.
  static void Infobase_TumblerForInsert(store::Tumbler* out, const store::Tumbler& previous,
                                        const store::Tumbler& next);
  // The position for a new record between the neighbours (as
  // Infobase_TumblerForInsert), held for this user until its next save is in
  // the file or its changes are rolled back: a kind-21 lock in the
  // lock-control file, taken before the position is checked against the
  // file as it is now. A position that another user saved, that another
  // live user holds (4108), that this user's changes hold or that it handed
  // out since its last save is passed over for the next one towards `next`
  // (4179 when none is left). It needs write access, raised as
  // Infobase_RequireWriteAccess does (4116 inside an operation at level 0).
  // Class 7 passes on like any read of a page that another user wrote: the
  // operation is run again.
  store::Tumbler Infobase_NewRecordPosition(const store::Tumbler& previous, const store::Tumbler& next);

  // ---- The index update ----
  // Records and objects the server has open; the index update refuses to
  // run while any is.
  uint32_t& open_object_count() { return open_objects_; }
  // The level a running index update writes into (null outside one).
  store::Container*& index_working_level() { return index_working_; }
  // The index update brought the index up to date.
  void Infobase_ClearIndexStale() { index_stale_ = false; }

 private:
  // Takes the position's lock for this user; false when another live user
  // holds it.
  bool LockRecordPosition(const store::Tumbler& position);
  // Gives up the locks of the positions handed out: after a save, once it
  // is in the file, and after a rollback. A lock that cannot be given up
  // stays in this slot's name until the slot is freed; others pass over it.
  void ReleaseRecordPositions() noexcept;
  // Run by the save stages once this user heads the save queue and the file
  // is refreshed: a "_MaxTumbler" of the change container below the file's
  // is raised to it, so that the save never lowers the file's value below a
  // position that another user saved meanwhile.
  void KeepMaxTumblerForSave();

  // Keeps the text of a record about to be rewritten or destroyed (`old`,
  // loaded with its level) in a text-change item at its position, unless
  // one is there already (a destroy then sets its deletion flag), so that
  // the next index update takes the old words out. True when the item
  // names the old entry's own text stream (the entry lies in the change
  // container, and the item took its stream over): replacing the entry must
  // then leave that stream in place.
  bool KeepOldText(const store::RecordItem& old, bool destroyed);

  struct HeldPosition {
    store::Tumbler position;
    uint32_t slot;  // the user slot its lock was taken under
  };
  std::vector<HeldPosition> positions_held_;  // handed out since the last save or rollback

 private:
  Zezuvaze() = default;

  // Wires the containers over file_ at the access level and begins their
  // levels.
  void Attach(std::string_view user, int access_level);
  // The built-in fields and "_MaxTumbler", after the language module.
  void ReadDefinitions();
  void BeginLevels();
  // The change child over the infobase container, its first level begun.
  void MakeChangeContainer();
  // Stores a Field item in the change container.
  void StoreField(const RecordId& id, uint16_t item_class, std::string_view name, uint16_t type, uint16_t flags);
  void StoreLevel(const RecordId& id, std::string_view name, uint32_t position);
  // A kind of name lock (Infobase_LockItemName, Infobase_LockLevelName).
  void LockName(uint16_t lock_class, std::string_view name, uint16_t item_class);

  void Refresh(store::SharedInfobaseFile& file) override;  // the refresh handler
  void OnRollback() override;                             // the rollback listener
  void OnLevelEnded(store::Container& c, uint16_t levels, bool merged) override;
  void TakeMaxTumbler();
  // "_MaxTumbler" as the change container reads it, the values noted and
  // not yet written included; false when it holds no number.
  bool ReadChangeMax(uint32_t* value);
  // Sets "_MaxTumbler" of the change container: noted for its current
  // level, or written at once where no save stage writes it later.
  void SetChangeMax(uint32_t value);
  // The save's stage before its copy: the value noted last is written into
  // the level the save carries.
  void WriteNotedMax();
  // Before an operation: when another user committed since the snapshot,
  // the commit is taken in as after a conflict.
  void TakeInCommits();
  // Merges the levels of an operation that succeeded, down to `depth`.
  void CommitOperation(store::Container& c, uint16_t depth);
  // Ends change_run_ and then change_.
  void DropChangeContainer() noexcept;

  store::SharedInfobaseFile* file_ = nullptr;            // one open of it is main_'s
  store::LanguageModuleTable languages_;                 // the module of the infobase's language
  std::unique_ptr<store::ChildContainer> scratch_;
  std::unique_ptr<store::InfobaseContainer> main_;
  std::unique_ptr<store::ChildContainer> change_;        // null at levels 0 and 4
  // The run of ordered stores open on change_ from its making to its end
  // (ended before it): records written one operation each at rising
  // positions and identifiers go along the leaf the last one went to.
  std::unique_ptr<store::BTreeStoreRun> change_run_;
  query::ContainerSaveStages stages_;                    // the change container's save into main_
  store::ItemCaches caches_;
  // Emptied before the containers go: the sets are written in scratch_.
  query::SetCache set_cache_;
  std::unique_ptr<query::RecordSet> whole_set_;
  std::string domain_text_;
  bool sets_stale_ = false;     // the set cache and whole set wait to be emptied
  uint64_t whole_taken_at_ = 0; // the set cache's generation when the whole set was last taken
  uint32_t seen_count_ = 0;     // the file's commit count when the caches were last checked
  int operations_ = 0;          // Infobase_RunOperation calls running
  std::unique_ptr<store::InfobasePreset> preset_;        // made on first use
  RecordId text_field_{};
  RecordId tag_field_{};
  uint32_t max_tumbler_ = 0;
  int access_level_ = 0;
  uint32_t stored_max_ = 0;     // scratch of NoteTumbler
  // "_MaxTumbler" values set for the change child and not yet written into
  // it, each with the level of the child it belongs to, levels rising (the
  // last is the one a read sees). A record at a new highest position would
  // otherwise write the setting once per record; the save writes the last
  // one instead, and a level that ends takes its values with it, merged
  // into the level below or undone, as the setting would go.
  struct NotedMax {
    uint16_t level;
    uint32_t value;
  };
  std::vector<NotedMax> noted_max_;
  // A value above what the change container reads went with a level that
  // was undone (or with the change container): max_tumbler_ may then stand
  // above the setting, and a record below max_tumbler_ but above the
  // setting must still raise it, or the save would store a value below a
  // record it carries.
  bool max_above_setting_ = false;
  // The compression setting as Infobase_CompressionMode read it last: the
  // container read, the settings' change count and the file's commit count
  // then (0: not read).
  uint32_t compression_mode_ = 0;
  store::Container* compression_of_ = nullptr;
  uint64_t compression_count_ = 0;
  uint32_t compression_commits_ = 0;
  KeptPartitionLevel kept_partition_level_;
  bool handler_added_ = false;
  bool saving_ = false;         // Infobase_Save runs
  bool index_stale_ = false;
  int open_items_ = 0;          // records and objects open for writing
  std::vector<store::Tumbler> open_positions_;  // of the records open for writing
  // Headings: the positions of the records written since the last save
  // (operations rolled back leave theirs; the update looks again), and the
  // changed flag that makes the next update rebuild them all.
  NotedPositions heading_changes_;
  bool headings_rebuild_ = false;
  bool headings_updated_ = false;  // the update ran in the save under way
  uint32_t open_objects_ = 0;
  store::Container* index_working_ = nullptr;
};

// How Infobase_UpdateHeadings brings the heading items up to date: by the
// share of the records written since the last save (the whole structure
// made again from one walk over the records when they are many, else only
// what each written position can move), or always one way, for tests that
// compare the two. Process-wide; kChosen unless a test sets it.
enum class HeadingRoad { kChosen, kEdits, kWhole };
void Headings_SetRoad(HeadingRoad road);

// True when the error is a class-7 conflict.
inline bool Infobase_IsConflict(const srv::ServerError& e) { return e.error_class() == srv::kErrPageOutOfDate; }

template <class Fn>
void Zezuvaze::Infobase_RunOperation(Fn&& operation) {
  store::Container& c = change_container();
  struct Running {
    int& count;
    explicit Running(int& n) : count(n) { ++count; }
    ~Running() { --count; }
  } running(operations_);
  // A commit that other users made is taken in now: the items and sets
  // cached before it may be out of date, and pages it wrote would raise
  // class 7 when read.
  TakeInCommits();
  // A failed run may leave levels of its own open above the operation's:
  // they go before it, so that nothing of the run stays and a run again
  // starts from the same level.
  const uint16_t depth = c.level_count();
  const auto unwind = [&] {
    try {
      store::ContainerQueryGuard detach(c);
      while (c.level_count() > depth + 1) c.Rollback(true);
    } catch (...) {
      // The failure on its way is the one reported.
    }
  };
  for (int attempt = 0;; ++attempt) {
    store::ContainerRef level;
    {
      store::ContainerQueryGuard detach(c);
      c.Begin();
      level.container = &c;
    }
    try {
      operation();
    } catch (const srv::ServerError& e) {
      unwind();
      if (!Infobase_IsConflict(e) || attempt + 1 >= kConflictRetries) throw;  // the guard rolls back
      store::ContainerRef_Release(level);
      Infobase_RefreshAfterConflict();
      continue;
    } catch (...) {
      unwind();
      throw;
    }
    store::ContainerQueryGuard detach(c);
    CommitOperation(c, depth);
    level.container = nullptr;
    return;
  }
}

}  // namespace kelto::api
