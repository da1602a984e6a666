// KtSrv3's page records: the records of a page handed to the client as 4.x
// record element streams (identifying elements, then for each include clause
// whose set holds the record the elements it lists: tag mark, hit count,
// branch state, headings, full text, one field, excerpts), the parents of a
// record with their headings, and Srv_Find's look-up of a destination or
// bookmark. Each record's 3.x text is read from the engine once and decoded
// by every element that shows it, with the hits of the query's highlight
// terms found once.
//
// Locations 5875-5899.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_msg.h"
#include "lib/text/text_codes.h"
#include "lib/text/text_encoder.h"
#include "server/api/shell/shell.h"
#include "server/api/srv_api.h"
#include "server/legacy/ktsrv3/ktsrv3_pages.h"
#include "server/legacy/ktsrv3/ktsrv3_state.h"
#include "server/legacy/ktsrv3/objects.h"
#include "server/legacy/v3_hitlist_edits.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/v3_page_text.h"
#include "server/legacy/v3_query.h"
#include "server/legacy/v3_record_heading.h"
#include "server/legacy/v3_records.h"

namespace kelto::legacy {

namespace {

[[noreturn]] void EndOfData(uint32_t where) {
  srv::ServerError_Throw(srv::kErrEndOfData, srv::kNoSysError, where, kMsgEndOfData);
}

// An open record of the engine, closed on the way out.
class OpenRecord {
 public:
  OpenRecord(InfobaseHandle& handle, const V3PositionKey& key) {
    V3OpenRecordBlock b{};
    b.key = &key;
    b.mode = 0;
    Engine(kV3OpenRecord, b, handle.engine, 5875);
    record_ = b.record;
    version = b.version;
    level = b.level;
  }
  ~OpenRecord() { Close(); }
  OpenRecord(const OpenRecord&) = delete;
  OpenRecord& operator=(const OpenRecord&) = delete;
  void Close() {
    if (record_ == nullptr) return;
    V3MethodBlock b{};
    b.handle = record_;
    V3Engine_Call(kV3CloseRecord, &b, sizeof b);
    record_ = nullptr;
  }
  // Reads the next piece of the stored text into `buffer`: the engine's
  // answer, and the bytes delivered.
  uint16_t Read(uint8_t* buffer, uint16_t size, uint16_t& got) {
    V3ReadRecordTextBlock b{};
    b.buffer = buffer;
    b.size = size;
    b.head.handle = record_;
    const uint16_t result = V3Engine_Call(kV3ReadRecordText, &b.head, sizeof b);
    got = result == 0 ? b.size : 0;
    return result;
  }
  // The record's group ids (0x713).
  std::vector<api::tagNFOID> Groups() {
    std::vector<api::tagNFOID> ids;
    V3RecordGroupsBlock b{};
    b.data = &ids;
    b.callback = [](void* data, uint32_t group) -> int32_t {
      static_cast<std::vector<api::tagNFOID>*>(data)->push_back(api::tagNFOID{{group, 0, 0, 0}});
      return 0;
    };
    Engine(kV3RecordGroups, b, static_cast<V3EngineHandle*>(record_), 5876);
    return ids;
  }

  uint32_t version = 0, level = 0;

 private:
  void* record_ = nullptr;
};

// The record's stored text, read whole in pieces of `piece` bytes; a read
// that meets a page another user changed closes the record, drops what was
// read and starts again from a new open. The record stays open for the
// caller.
std::unique_ptr<OpenRecord> ReadText(InfobaseHandle& handle, const V3PositionKey& key, uint16_t piece,
                                     std::vector<uint8_t>& text) {
  for (int attempt = 0;; ++attempt) {
    auto record = std::make_unique<OpenRecord>(handle, key);
    text.clear();
    std::vector<uint8_t> buffer(piece);
    uint16_t result = 0;
    for (;;) {
      uint16_t got = 0;
      result = record->Read(buffer.data(), piece, got);
      if (result != 0) break;
      text.insert(text.end(), buffer.begin(), buffer.begin() + got);
      if (got < piece) break;
    }
    if (result == 0) return record;
    const std::string error = t_engine_error;
    record.reset();
    if (result == srv::kErrPageOutOfDate && attempt < kV3OutOfDateRetries) continue;
    std::strcpy(t_engine_error, error.c_str());
    RaiseEngine(result, 5877);
  }
}

// The parents of a record, top down, as the engine reports them (0x707):
// collected first, so that nothing else runs inside the engine's walk.
std::vector<std::pair<V3PositionKey, uint32_t>> Parents(InfobaseHandle& handle, const V3PositionKey& key) {
  std::vector<std::pair<V3PositionKey, uint32_t>> parents;
  V3RecordParentsBlock b{};
  b.key = &key;
  b.data = &parents;
  b.callback = [](const V3PositionKey* parent, uint32_t level, void* data) -> int32_t {
    static_cast<std::vector<std::pair<V3PositionKey, uint32_t>>*>(data)->emplace_back(*parent, level);
    return 0;
  };
  Engine(kV3RecordParents, b, handle.engine, 5878);
  return parents;
}

// The heading of one record: read in pieces of 128 bytes and scanned.
std::string Heading(InfobaseHandle& handle, const V3PositionKey& key) {
  std::vector<uint8_t> text;
  auto record = ReadText(handle, key, 128, text);
  record.reset();
  return V3Heading_Extract(text, handle.classes[3], handle.classes[4]);
}

// The hit search's questions to the infobase.
class HitContext final : public V3HitContext {
 public:
  explicit HitContext(InfobaseHandle& handle) : handle_(handle), tables_(TextTablesOf(handle)) {
    lang_ = std::make_unique<V3Lang>(tables_.lang());
    lang = lang_.get();
    word_breaks = tables_.word_breaks;
    body_field = handle.classes[0];
    note_ids[0] = handle.classes[3];
    note_ids[1] = handle.classes[4];
    popup_ids[0] = handle.classes[2];
    popup_ids[1] = handle.classes[1];
  }
  bool ReadValue(uint32_t field, const std::string& text, uint32_t& value, double& number) override {
    V3ItemValue out{};
    V3ItemValueBlock b{};
    b.id = field;
    b.text = text.c_str();
    b.out = &out;
    b.head.handle = handle_.engine;
    if (V3Engine_Call(kV3ItemValueType, &b.head, sizeof b) != 0) return false;
    value = out.word;
    number = out.number;
    return true;
  }

 private:
  InfobaseHandle& handle_;
  const V3TextTables& tables_;
  std::unique_ptr<V3Lang> lang_;
};

// Hands the encoder's bytes to the client's callback as record `index`.
// The callback may close the page's binder or infobase: the page is looked
// up again after each call, and a page gone ends the read with the invalid
// handle's error before anything of it is used again.
struct ClientSink {
  text::RecordTextSink sink;
  api::SrvRecordTextProc proc;
  void* data;
  int32_t index;
  api::SrvPage page;
  static int Write(text::RecordTextSink* s, const uint8_t* bytes, int32_t count) {
    auto* self = reinterpret_cast<ClientSink*>(s);
    const bool go_on = self->proc(self->data, self->index, bytes, count) != 0;
    PageOf(self->page);
    return go_on ? 1 : 0;
  }
};
static_assert(offsetof(ClientSink, sink) == 0);

void PutCodes(text::TextEncoder& encoder, std::initializer_list<uint8_t> codes) {
  const std::vector<uint8_t> bytes(codes);
  encoder.PutBytes(bytes);
}

// The full heading of a record: its parents' headings joined with " \ ",
// each appended only while the text is at most 251 characters, cut at 255.
std::string FullHeading(InfobaseHandle& handle, const V3PositionKey& key) {
  std::string joined;
  for (const auto& [parent, level] : Parents(handle, key)) {
    if (joined.size() > 251) break;
    if (!joined.empty()) joined += " \\ ";
    joined += Heading(handle, parent);
  }
  if (joined.size() > 255) joined.resize(255);
  return joined;
}

// Writes one record of the page.
void WriteRecord(V3Page& page, int32_t ordinal, text::TextEncoder& encoder) {
  V3Binder& binder = *page.binder;
  InfobaseHandle& handle = *binder.infobase;
  V3PositionKey key;
  if (!page.records->KeyAt(ordinal, key)) EndOfData(5879);
  std::vector<uint8_t> text;
  std::unique_ptr<OpenRecord> record = ReadText(handle, key, 1024, text);
  const api::tagNFOID id = V3RecordId_FromKey(handle, key);
  encoder.Put(text::kFifRecordId, reinterpret_cast<intptr_t>(&id), 0);
  encoder.Put(text::kFifRecordValue, static_cast<intptr_t>(record->version), 0);
  const api::tagNFOID level{{record->level, 0, 0, 0}};
  encoder.Put(text::kFifLevelId, reinterpret_cast<intptr_t>(&level), 0);
  V3AdapterTextContext text_context(handle);
  HitContext hit_context(handle);
  // Known once an item with the highlight or kwic flag has looked the
  // record up among the query's hits.
  std::optional<bool> is_hit;
  std::unique_ptr<V3PageText> plain, with_hits;
  auto text_of = [&]() -> V3PageText& {
    if (is_hit.value_or(false)) {
      if (!with_hits) with_hits = std::make_unique<V3PageText>(text_context, hit_context, text, &binder.terms);
      return *with_hits;
    }
    if (!plain) plain = std::make_unique<V3PageText>(text_context, hit_context, text, nullptr);
    return *plain;
  };
  const V3PageItem* branch_scope = nullptr;
  for (const V3PageItem& item : page.items) {
    if ((item.flags & (kV3SetHitToc | kV3SetToc)) != 0) {
      branch_scope = &item;
      break;
    }
  }
  for (const V3PageItem& item : page.items) {
    int comparison = 0;
    if (!item.set) continue;
    item.set->Seek(key, comparison);
    if (comparison != 0) continue;
    if ((item.highlight || item.kwic) && binder.query_hits && !is_hit.has_value()) {
      int in_hits = 0;
      binder.query_hits->Seek(key, in_hits);
      is_hit = in_hits == 0;
    }
    const bool highlight = item.highlight && is_hit.value_or(false);
    for (const V3PageElement& element : item.elements) {
      switch (element.bit) {
        case kV3ElementTag: {
          int tagged = 1;
          if (page.tags) page.tags->Seek(key, tagged);
          if (page.tags && tagged == 0) encoder.Put(text::kFifTagged, 0, 0);
          break;
        }
        case kV3ElementHitCount: {
          int32_t n = 0;
          if (binder.query_hits) {
            const V3ListRef& counted = binder.partition_hits ? binder.partition_hits : binder.query_hits;
            V3RecordKeyBlock b{};
            b.key = &key;
            Engine(kV3CountInSection, b, static_cast<V3EngineHandle*>(counted->handle()), 5880);
            n = b.count;
            if (binder.partition_hits && n != 0) {
              int cmp = 0;
              const int32_t at = binder.partition_hits->Seek(key, cmp);
              if (at % 2 == 0) ++n;
              n /= 2;
            }
          }
          encoder.Put(text::kFifHitCount, n, 0);
          break;
        }
        case kV3ElementBranchInfo: {
          int16_t state = 0;
          if (std::find(item.expanded.begin(), item.expanded.end(), id) == item.expanded.end()) {
            V3HasChildrenBlock b{};
            b.key = &key;
            b.other = branch_scope != nullptr && branch_scope->set ? branch_scope->set->handle() : nullptr;
            Engine(kV3HasChildren, b, static_cast<V3EngineHandle*>(page.records->handle()), 5881);
            state = b.state == 1 ? 2 : b.state == 2 ? 1 : 0;
          }
          encoder.Put(text::kFifBranchInfo, state, 0);
          break;
        }
        case kV3ElementHeading: text_of().Heading(encoder, highlight); break;
        case kV3ElementFullHeading: {
          const std::string heading = FullHeading(handle, key);
          encoder.Put(text::kFifFullHeading, reinterpret_cast<intptr_t>(heading.data()),
                      static_cast<intptr_t>(heading.size()));
          PutCodes(encoder, {10});
          break;
        }
        case kV3ElementFullText: {
          const std::vector<api::tagNFOID> groups = record->Groups();
          if (!groups.empty()) {
            encoder.Put(text::kFifGroups, reinterpret_cast<intptr_t>(groups.data()),
                        static_cast<intptr_t>(groups.size()));
          }
          text_of().FullText(encoder, highlight);
          break;
        }
        case kV3ElementField: text_of().Field(encoder, element.argument, highlight); break;
        case kV3ElementKwic:
          if (is_hit.value_or(false)) text_of().Excerpts(encoder, element.argument, item.highlight);
          break;
        default: break;  // the reconcile states: nothing
      }
    }
  }
  record->Close();
}

}  // namespace

}  // namespace kelto::legacy

using namespace kelto;
using namespace kelto::legacy;

extern "C" {

int32_t Srv_ReadPageRecords(api::SrvPage page, int32_t first, int32_t count, void*, api::SrvRecordTextProc proc,
                            void* data, uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        V3Page& p = PageOf(page);
        InfobaseHandle& handle = *p.binder->infobase;
        if (proc == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5882, kMsgInvalidData);
        const int32_t total = p.records ? p.records->Count() : 0;
        if (!p.records || first < 0 || first >= total) EndOfData(5883);
        const int32_t n = std::min(count < 0 ? 0 : count, total - first);
        for (int32_t i = first; i < first + n; ++i) {
          ClientSink sink{{&ClientSink::Write}, proc, data, i, page};
          text::TextEncoder encoder;
          encoder.Start(&sink.sink, nullptr, true);
          WriteRecord(p, i, encoder);
          encoder.Destroy();
          const bool go_on = proc(data, i, nullptr, 0) != 0;
          PageOf(page);
          if (!go_on) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5884, kMsgCanceled);
        }
        const uint32_t counter = ChangeCounter(handle.engine);
        if (cc != nullptr) *cc = counter;
      },
      Unrefused());
}

int32_t Srv_EnumParents(api::SrvPage page, const api::tagNFOID* id, api::SrvParentProc proc, void* data,
                        uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        V3Page& p = PageOf(page);
        InfobaseHandle& handle = *p.binder->infobase;
        if (id == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5885, kMsgInvalidData);
        const V3PositionKey key = V3RecordId_ToKey(handle, *id);
        for (const auto& [parent, level] : Parents(handle, key)) {
          std::string heading;
          try {
            heading = Heading(handle, parent);
          } catch (const srv::ServerError&) {
            break;  // a heading that cannot be read ends the walk
          }
          const api::tagNFOID parent_id = V3RecordId_FromKey(handle, parent);
          const api::tagNFOID level_record{{level, 0, 0, 0}};
          if (proc == nullptr) break;
          const bool go_on =
              proc(data, &parent_id, &level_record, heading.c_str(), static_cast<int32_t>(heading.size())) != 0;
          PageOf(page);  // as in the read of the records: the callback may have closed it
          if (!go_on) break;
        }
        const uint32_t counter = ChangeCounter(handle.engine);
        if (cc != nullptr) *cc = counter;
      },
      Unrefused());
}

// The record of a destination (type 9) or bookmark by its number: the
// records whose destination or bookmark marks hold the number, the first of
// them sought among the page's records.
int32_t Srv_Find(api::SrvPage page, int32_t type, const api::tagNFOID* number, int32_t* index, int32_t* not_in_page,
                 uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        V3Page& p = PageOf(page);
        InfobaseHandle& handle = *p.binder->infobase;
        if (number == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5886, kMsgInvalidData);
        const bool destination = type == api::kSrvTypeDestination;
        std::vector<V3QueryNode> nodes(1);
        nodes[0].code = kV3NodeWord;
        nodes[0].value = destination ? handle.classes[3] : handle.classes[4];
        nodes[0].text = std::to_string(number->w[0]);
        V3RunQueryBlock run{};
        run.nodes = &nodes;
        run.head.handle = handle.engine;
        // An engine failure is reported as not found, with the engine's text.
        if (V3Engine_Call(kV3RunQuery, &run.head, sizeof run) != 0) RaiseEngine(srv::kErrNotFound, 5887);
        const V3EngineList list(run.list);
        bool found = false;
        V3FindInOtherBlock at{};
        if (list.Count() > 0 && p.records) {
          at.ordinal = 0;
          at.other = p.records->handle();
          at.head.handle = list.handle();
          if (V3Engine_Call(kV3FindInOther, &at.head, sizeof at) != 0) RaiseEngine(srv::kErrNotFound, 5888);
          found = at.comparison == 0;
        }
        if (!found) {
          srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 5889, kMsgItemIdNotFound,
                                 srv::ServerMsg_Text(destination ? kV3MsgDestination : kV3MsgBookmark), number->w[0],
                                 0u, 0u, 0u);
        }
        if (index != nullptr) *index = at.ordinal;
        if (not_in_page != nullptr) *not_in_page = at.comparison;
        const uint32_t counter = ChangeCounter(handle.engine);
        if (cc != nullptr) *cc = counter;
      },
      Unrefused());
}

}  // extern "C"
