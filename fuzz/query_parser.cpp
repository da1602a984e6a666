// Query texts compiled over a small infobase (fields of every type, named
// items, levels and a contents path) with the US English language module.
// Whatever the text, the parser gives a tree or an error (the module's
// filter's, or the parser's with its code and offset), never both; every node describes itself
// inside its buffer and equals its clone; the same text compiles to the same tree.
//
// Input: the whole input is the query text, in a buffer of its exact size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "lib/srvutil/server_error.h"
#include "server/query/compiled_query.h"
#include "server/query/query_parser.h"
#include "server/query/tests/query_fixture.h"

namespace kelto::query {
namespace {

void Require(bool promise) {
  if (!promise) std::abort();
}

void CheckTree(const QueryTreeNode& n, int depth) {
  Require(depth <= 2 * kQueryMaxNesting + 2);
  Require(n.kind() < kNodeKinds);
  char head[256];
  const size_t written = n.Describe(head);
  Require(written < sizeof head && std::strlen(head) == written);
  const std::unique_ptr<QueryTreeNode> clone = QueryTreeNode_Clone(n);
  Require(clone != nullptr && QueryTreeNode_Equal(*clone, n));
  for (const auto& c : n.children) {
    Require(c != nullptr);
    CheckTree(*c, depth + 1);
  }
}

}  // namespace
}  // namespace kelto::query

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::query;
  if (size > (1u << 16)) return 0;
  static fixture::FixtureInfobase infobase;
  const auto bytes = std::make_unique<char[]>(size);
  if (size) std::memcpy(bytes.get(), data, size);
  const std::string_view text(bytes.get(), size);

  QueryParser parser(infobase);
  const std::unique_ptr<CompiledQuery> q = parser.Compile(text);
  Require(q != nullptr);
  const int32_t code = parser.error_code();
  Require(code >= 0 && code < kQueryErrorCodes);
  // The module's query filter may refuse the text before the parser reads
  // it: an error without a parser's code.
  Require(code == 0 || q->has_error());
  if (q->has_error()) {
    Require(q->root == nullptr);
    // An error item's own text is the message, and it may be empty.
    Require(code == kQeErrorItem || !q->error_text().empty());
    Require(q->error_text().size() < kelto::srv::ServerError::kTextBytes);
  }
  // Offsets are in the text parsed (the filter's, when it rewrote the query).
  if (code != 0) {
    Require(parser.error_offset() >= 0 && size_t(parser.error_offset()) <= parser.text().size());
  }
  if (q->root) CheckTree(*q->root, 0);
  const std::unique_ptr<CompiledQuery> again = Infobase_CompileQuery(infobase, text);
  Require(q->SameTree(*again));
  return 0;
}
