// 3.x query texts over a small infobase's names with the US English
// messages. Whatever the text, the parser gives a non-empty node list whose
// only error node is its last, whose operators have their operands before
// them, and whose terms and scope names fit 127 characters (an expanded
// word its 1024 bytes); the query map walks every node.
//
// Input: the whole input is the query text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/legacy/tests/v3_query_names.h"
#include "testing/server_state_scope.h"
#include "testing/thread_messages.h"

using namespace kelto::legacy;

namespace {

void Require(bool promise) {
  if (!promise) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static kelto::testing::ServerStateScope state;
  static kelto::testing::ThreadMessages messages;
  static fixture::FakeNames names;
  const std::string text(reinterpret_cast<const char*>(data), size);
  V3Partition partition;
  const auto nodes = V3QueryParser_Parse(names, text, partition);
  Require(!nodes.empty());
  // The operands on a stack: every operator finds its operands below it.
  size_t depth = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const V3QueryNode& n = nodes[i];
    if (n.code == kV3NodeError) {
      Require(i + 1 == nodes.size());
      break;
    }
    Require(n.scope.size() <= kV3TermMax);
    Require(n.text.size() <= (n.code == kV3NodeWord ? kV3ExpansionBytes : kV3TermMax));
    Require(n.source + n.source_length <= text.size());
    switch (n.code) {
      case kV3NodeAnd: case kV3NodeOr: case kV3NodeXor:
      case kV3NodeLevelAnd: case kV3NodeLevelOr: case kV3NodeLevelXor:
        Require(depth >= 2);
        --depth;
        break;
      case kV3NodeNot: case kV3NodeLevelScope: case kV3NodeNear: case kV3NodeWithin:
        Require(depth >= 1);
        break;
      default:
        ++depth;
    }
  }
  if (nodes.back().code != kV3NodeError) Require(depth == 1);
  size_t mapped = 0;
  V3Query_EnumMap(nodes, names.text_class, [&](int kind, int arity, const std::string&, int32_t) {
    Require(kind >= 0 && kind <= 2 && arity >= 0 && arity <= 2);
    ++mapped;
    return 1;
  });
  Require(mapped == nodes.size());
  return 0;
}
