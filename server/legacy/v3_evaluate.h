// Evaluation of 3.x queries: a stack machine over hit sets that turns a
// parsed query (the postfix node list) into one hit set, optionally within a
// partition. With a callback it reports in time slices, hands the nodes'
// counts to the client as they become known, can be cancelled, and takes a
// replacement query while it runs, keeping the results of the unchanged
// leading nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/legacy/v3_hitlist.h"
#include "server/legacy/v3_hitset.h"
#include "server/legacy/v3_lang.h"
#include "server/legacy/v3_query.h"
#include "server/legacy/v3_scanner.h"

namespace kelto::legacy {

// The look-ups of the engine infobase that evaluation uses. Look-ups give a
// new set for the caller or none; sets are written in the work file.
class V3QueryIndex {
 public:
  virtual ~V3QueryIndex() = default;
  virtual V3PageContainer& WorkFile() = 0;
  // The records of a class item's values: `words` holds one or more texts,
  // each ended by a zero byte ("*" alone: every record with the item).
  virtual std::unique_ptr<V3HitSet> Words(uint32_t class_item, const std::string& words, V3Progress* progress) = 0;
  virtual std::unique_ptr<V3HitSet> FieldValue(uint32_t class_item, const std::string& value, uint16_t code,
                                               V3Progress* progress) = 0;
  virtual std::unique_ptr<V3HitSet> Level(uint32_t level, V3Progress* progress) = 0;
  virtual std::unique_ptr<V3HitSet> Group(const std::string& name, V3Progress* progress) = 0;
  virtual std::unique_ptr<V3HitSet> Field(uint32_t class_item, V3Progress* progress) = 0;
  // Every record that has text.
  virtual std::unique_ptr<V3HitSet> TextTerm(V3Progress* progress) = 0;
  virtual std::unique_ptr<V3HitSet> Heading(uint32_t level, const std::string& text, V3Progress* progress) = 0;
  // A level's section range list, kept by the index; none when the level
  // has none.
  virtual V3HitSet* LevelRanges(uint32_t level) = 0;
  // Runs a record's text through a work record with the consumer; `single`
  // reports characters that start no word as words of their own.
  virtual void ScanRecord(const V3PositionKey& key, V3WordConsumer& consumer, bool single) = 0;
  // The scope the words of the record's text are reported in.
  virtual uint32_t TextScope() = 0;
  virtual const V3Lang* Lang() { return nullptr; }
  // Brings the files up to date after a look-up met a page another user
  // changed; the look-up is then made again.
  virtual void Refresh() {}
};

// How many times a term's look-up is made when it keeps meeting changed
// pages before the failure is passed on.
inline constexpr int kV3TermRetries = 50;

// A replacement query handed over by the callback.
struct V3EvalPending {
  bool held = false;
  std::vector<V3QueryNode> nodes;
  uint32_t partition = 0;
};

// (the nodes with their counts so far, the pending replacement) -> non-zero
// to cancel.
using V3EvalCallback = std::function<int(const std::vector<V3QueryNode>& nodes, V3EvalPending& pending)>;

// Evaluates `nodes` into the list's result. Without a callback it returns
// when done; with one, when the callback cancels. On return `nodes` is the
// query the result belongs to (a replacement taken over is handed back) and
// each node carries its count.
void V3Query_Evaluate(V3HitList& list, V3QueryIndex& index, uint32_t partition, std::vector<V3QueryNode>& nodes,
                      const V3EvalCallback& callback = {}, uint16_t interval = 0);

// The proximity check: the candidates of X whose text holds the phrase that
// ends before node `at` within the distance, in order or not.
std::unique_ptr<V3HitSet> V3Query_Proximity(V3QueryIndex& index, V3HitSet& candidates,
                                            const std::vector<V3QueryNode>& nodes, size_t at, V3Progress* progress);

}  // namespace kelto::legacy
