// Record chains, chain pages, streams and the number cursor.
// Locations 5080-5099.
#include "server/legacy/v3_chain.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

namespace {

// Stores byte strings as linked pieces in the free space of chain pages, reads them back in either
// direction and frees them. Place carves the pieces and LoadPiece checks and opens one; the chain
// functions, the writer and the streams build on these two. Pages with room hang on a doubly
// linked list per record type, and Measure has to run after pieces change, since the listing
// decisions read its result. A stream gathers written bytes in a buffer, and Flush turns it into a
// reader of the finished chain. The number cursor packs 16-bit values into nibbles on top of a
// stream.
uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Piece headers are stored high byte first, unlike the little-endian page fields and links around
// them, so the two kinds of accessor must not be mixed: 0x0123 is written as 01 23.
void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A link takes six bytes, a four-byte page number and then a two-byte offset. Page 0 stands for no
// link.
V3Location GetLink(const uint8_t* p) { return {sys::Get32(p), sys::Get16(p + 4)}; }
void PutLink(uint8_t* p, V3Location l) {
  sys::Put32(p, l.page);
  sys::Put16(p + 4, l.offset);
}

// Turns a new page into one free piece behind the header. Bytes 0 to 5 are left alone, because the
// counter that LoadPiece compares sits at offset 2.
void InitPage(uint8_t* p) {
  std::memset(p + 6, 0, kV3PageBytes - 6);
  sys::Put16(p + 6, kV3PageChain);
  // Offset 8 holds the previous page of the list, or this mark while the page is on no list; 0
  // there means the page is the list's head. Offset 12 holds the next page, 0 at the end.
  sys::Put32(p + 8, kV3ChainUnlisted);
  sys::Put32(p + 12, 0);
  // Offsets 16 and 18 cache the size and place of the largest free piece, the same pair that
  // Measure keeps up to date.
  sys::Put16(p + 16, kV3ChainEmptyPiece);
  sys::Put16(p + 18, kV3ChainHeader);
  PutBE16(p + kV3ChainHeader, kV3ChainEmptyPiece);
}

// Walks the pieces of a chain page, refusing a piece that runs past the page.
template <class F>
void ForEachPiece(const V3PageContainer& c, uint32_t page, const uint8_t* p, F&& f) {
  uint32_t off = kV3ChainHeader;
  while (off < kV3PageBytes) {
    // A single byte left at the end cannot hold a header, so it is refused before the header is
    // read. Plan avoids creating such a remainder by marking slack.
    if (off + 2 > kV3PageBytes) V3Page_Damaged(c, page);
    uint16_t header = GetBE16(p + off);
    uint32_t len = header & kV3PieceLength;
    if (off + 2 + len > kV3PageBytes) V3Page_Damaged(c, page);
    if (!f(off, header, len)) return;
    off += 2 + len;
  }
}

void CheckChainPage(const V3PageContainer& c, uint32_t page, const uint8_t* p) {
  if (sys::Get16(p + 6) != kV3PageChain) V3Page_Damaged(c, page);
}

// Merges neighbouring free pieces and records the largest in the header.
void Measure(const V3PageContainer& c, uint32_t page, uint8_t* p) {
  uint32_t off = kV3ChainHeader;
  uint16_t best = 0, best_off = 0;
  while (off < kV3PageBytes) {
    if (off + 2 > kV3PageBytes) V3Page_Damaged(c, page);
    uint16_t header = GetBE16(p + off);
    uint32_t len = header & kV3PieceLength;
    if (off + 2 + len > kV3PageBytes) V3Page_Damaged(c, page);
    if ((header & kV3PieceInUse) == 0) {
      // Each absorbed neighbour adds its length and its two header bytes: free pieces of 10 and 20
      // side by side become one of 10 + 2 + 20 = 32.
      uint32_t next = off + 2 + len;
      while (next + 2 <= kV3PageBytes && (GetBE16(p + next) & kV3PieceInUse) == 0) {
        uint32_t more = GetBE16(p + next) & kV3PieceLength;
        if (next + 2 + more > kV3PageBytes) V3Page_Damaged(c, page);
        len += 2 + more;
        next = off + 2 + len;
      }
      PutBE16(p + off, static_cast<uint16_t>(len));
      // The strict comparison keeps the lowest of equally large pieces. A page without free bytes
      // ends up with size 0 and offset 0.
      if (len > best) {
        best = static_cast<uint16_t>(len);
        best_off = static_cast<uint16_t>(off);
      }
    }
    off += 2 + len;
  }
  sys::Put16(p + 16, best);
  sys::Put16(p + 18, best_off);
}

// One planned piece. The offset names its header; the length counts links and slack as well as
// data, but not the two header bytes.
struct Carved {
  uint16_t offset;
  uint16_t len;
  bool back;
  bool forward;
  bool slack;
};

// Plans the pieces of a datum of `data` bytes in the page's free pieces from
// offset 20 up; empty when it does not fit.
std::vector<Carved> Plan(const V3PageContainer& c, uint32_t page, const uint8_t* p, size_t data, bool back,
                         bool forward, bool& split_last) {
  // Free pieces are filled in page order until one can take the rest. With no links asked for, 100
  // bytes that meet a free piece of 60 put 54 there beside a forward link; the remaining 46 then
  // need a piece of 46 + 6 = 52.
  std::vector<Carved> out;
  size_t left = data;
  bool done = false;
  split_last = false;
  ForEachPiece(c, page, p, [&](uint32_t off, uint16_t header, uint32_t len) {
    if (header & kV3PieceInUse) return true;
    // The caller decides on a back link for the first piece alone; later pieces link back to the
    // one before them.
    const bool has_back = out.empty() ? back : true;
    const size_t final_size = left + (has_back ? kV3LinkBytes : 0) + (forward ? kV3LinkBytes : 0);
    // One byte too many cannot be split off, because a free piece needs a two-byte header. It
    // stays in the piece as slack.
    if (len == final_size || len == final_size + 1) {
      out.push_back({static_cast<uint16_t>(off), static_cast<uint16_t>(len), has_back, forward, len != final_size});
      done = true;
      return false;
    }
    // With two or more bytes over, the remainder becomes a free piece of its own, which may have
    // length zero.
    if (len >= final_size + 2) {
      out.push_back({static_cast<uint16_t>(off), static_cast<uint16_t>(final_size), has_back, forward, false});
      split_last = true;
      done = true;
      return false;
    }
    // Two links take 12 bytes, so a piece that is not the last must be longer than that to carry
    // data.
    if (len > 12) {
      const size_t room = len - (has_back ? kV3LinkBytes : 0) - kV3LinkBytes;
      out.push_back({static_cast<uint16_t>(off), static_cast<uint16_t>(len), has_back, true, false});
      left -= std::min(left, room);
    }
    return true;
  });
  // A datum never spans pages within one plan, so a partial fit counts as none.
  if (!done) out.clear();
  return out;
}

// Takes a listed page out by joining its two neighbours, or by moving the root on when the page is
// the head. The page must be listed: the unlisted mark at offset 8 would be taken for a page
// number.
void ListRemove(V3PageContainer& c, uint32_t type, uint8_t* p) {
  uint32_t prev = sys::Get32(p + 8), next = sys::Get32(p + 12);
  if (prev == 0) {
    c.SetRoot(static_cast<uint16_t>(kV3RootChainBase + type), next);
  } else {
    V3PageRef r;
    c.GetPage(kV3PageWrite, prev, r);
    CheckChainPage(c, prev, r.data);
    sys::Put32(r.data + 12, next);
  }
  if (next != 0) {
    V3PageRef r;
    c.GetPage(kV3PageWrite, next, r);
    CheckChainPage(c, next, r.data);
    sys::Put32(r.data + 8, prev);
  }
  sys::Put32(p + 8, kV3ChainUnlisted);
  sys::Put32(p + 12, 0);
}

// The page must be unlisted on entry, as links to any old neighbours are simply overwritten.
void ListPushHead(V3PageContainer& c, uint32_t type, uint32_t page, uint8_t* p) {
  const uint16_t root = static_cast<uint16_t>(kV3RootChainBase + type);
  uint32_t head = c.Root(root);
  if (head != 0) {
    V3PageRef r;
    c.GetPage(kV3PageWrite, head, r);
    CheckChainPage(c, head, r.data);
    sys::Put32(r.data + 8, page);
  }
  sys::Put32(p + 8, 0);
  sys::Put32(p + 12, head);
  c.SetRoot(root, page);
}

// Places a datum in pages of record type `type`: answers the locations of its
// first and last pieces; the last piece's forward link (when asked for) is
// left empty.
std::pair<V3Location, V3Location> Place(V3PageContainer& c, uint32_t type, std::span<const uint8_t> data,
                                        V3Location back_to, bool back, bool forward) {
  const size_t n = data.size() + (back ? kV3LinkBytes : 0) + (forward ? kV3LinkBytes : 0);
  // The datum and its links must fit in one empty page; longer data has to be cut up by the
  // caller, as V3Stream does.
  if (n > kV3ChainEmptyPiece) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5080, kV3MsgBadArguments);
  V3PageRef ref;
  std::vector<Carved> plan;
  bool split = false, fresh = false;
  // Larger data goes straight to a new page without a search of the list.
  if (n < 4062) {
    uint32_t page = c.Root(static_cast<uint16_t>(kV3RootChainBase + type));
    const uint32_t limit = c.PageLimit();
    for (uint32_t steps = 0; page != 0; ++steps) {
      // The step count ends the walk over a list that runs in a circle.
      if (page >= limit || steps > limit) V3Page_Damaged(c, page);
      c.GetPage(kV3PageRead, page, ref);
      CheckChainPage(c, page, ref.data);
      if (!Plan(c, page, ref.data, data.size(), back, forward, split).empty()) {
        // The search reads pages only. Once one fits, the plan is drawn again from the page as
        // fetched for writing, so that the offsets used below belong to the bytes being changed.
        c.GetPage(kV3PageWrite, page, ref);
        plan = Plan(c, page, ref.data, data.size(), back, forward, split);
        if (!plan.empty()) break;
      }
      page = sys::Get32(ref.data + 12);
    }
  }
  if (plan.empty()) {
    c.NewPage(ref);
    InitPage(ref.data);
    fresh = true;
    plan = Plan(c, ref.page, ref.data, data.size(), back, forward, split);
  }
  uint8_t* p = ref.data;
  const uint32_t page = ref.page;
  // This has to precede the loop below, which overwrites the header holding the old length. A free
  // piece of 100 cut to 40 leaves 100 - 40 - 2 = 58, with its header 42 bytes after the old one.
  if (split) {
    const Carved& last = plan.back();
    uint32_t old_len = GetBE16(p + last.offset) & kV3PieceLength;
    uint32_t rest = last.offset + 2 + last.len;
    PutBE16(p + rest, static_cast<uint16_t>(old_len - last.len - 2));
  }
  size_t at = 0;
  V3Location previous = back_to;
  for (size_t i = 0; i < plan.size(); ++i) {
    const Carved& piece = plan[i];
    uint16_t header = static_cast<uint16_t>(kV3PieceInUse | piece.len | (piece.back ? kV3PieceBack : 0) |
                                            (piece.forward ? kV3PieceForward : 0) |
                                            (piece.slack ? kV3PieceSlack : 0));
    PutBE16(p + piece.offset, header);
    uint8_t* body = p + piece.offset + 2;
    if (piece.back) {
      PutLink(body, previous);
      body += kV3LinkBytes;
    }
    // A slack byte lies between the data and the forward link, since that link is placed from the
    // piece's end.
    size_t room = piece.len - (piece.back ? kV3LinkBytes : 0) - (piece.forward ? kV3LinkBytes : 0) -
                  (piece.slack ? 1 : 0);
    size_t take = std::min(room, data.size() - at);
    std::memcpy(body, data.data() + at, take);
    at += take;
    if (piece.forward) {
      // Inside the page the next piece is known from the plan. The last one gets an empty link,
      // which V3ChainWriter::Put fills in when more data follows.
      V3Location next{};
      if (i + 1 < plan.size()) next = {page, plan[i + 1].offset};
      PutLink(p + piece.offset + 2 + piece.len - kV3LinkBytes, next);
    }
    previous = {page, piece.offset};
  }
  Measure(c, page, p);
  const uint16_t largest = sys::Get16(p + 16);
  const bool listed = sys::Get32(p + 8) != kV3ChainUnlisted;
  // A fresh page is listed only if a free piece of at least 128 bytes remains; a fuller one stays
  // off the list until V3Chain_Free makes room.
  if (fresh && largest > 127) {
    ListPushHead(c, type, page, p);
  } else if (listed && largest < 128) {
    // A page leaves the list when its largest free piece drops below 128 bytes, except that the
    // list's sole page stays while 8 bytes or more are free in one piece.
    bool only = sys::Get32(p + 8) == 0 && sys::Get32(p + 12) == 0;
    if (!(only && largest >= 8)) ListRemove(c, type, p);
  }
  return {{page, plan.front().offset}, {page, plan.back().offset}};
}

// Reads the piece at a location into pos (its page held), checking it.
void LoadPiece(V3ChainAccess& access, V3Location at, V3PiecePos& pos, bool check, bool expect_back,
               V3Location from) {
  V3PageContainer& c = *access.container;
  if (at.page == 0 || at.page >= c.PageLimit() || at.offset < kV3ChainHeader || at.offset + 2u > kV3PageBytes) {
    // The damage is reported against the page that holds the bad link when it is known, since the
    // target may not exist.
    V3Page_Damaged(c, from.page != 0 ? from.page : at.page);
  }
  if (pos.ref.page != at.page || !pos.ref.held()) c.GetPage(kV3PageRead, at.page, pos.ref);
  const uint8_t* p = pos.ref.data;
  CheckChainPage(c, at.page, p);
  // With check set, a page whose counter is above that of the access is refused. The page is
  // released first, so the position does not keep it held.
  if (check && sys::Get32(p + 2) > access.counter) {
    pos.ref.Release();
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5081, kV3MsgPageOutOfDate, at.page);
  }
  uint16_t header = GetBE16(p + at.offset);
  uint32_t len = header & kV3PieceLength;
  size_t links = ((header & kV3PieceBack) ? kV3LinkBytes : 0) + ((header & kV3PieceForward) ? kV3LinkBytes : 0) +
                 ((header & kV3PieceSlack) ? 1 : 0);
  // Besides the bounds, this requires a piece in use with room for its links, and a back link
  // exactly when the caller came from an earlier piece.
  if ((header & kV3PieceInUse) == 0 || at.offset + 2u + len > kV3PageBytes || links > len ||
      ((header & kV3PieceBack) != 0) != expect_back) {
    V3Page_Damaged(c, at.page);
  }
  // The back link must name the piece the walk came from, which catches a forward link that leads
  // into another chain.
  if (expect_back && from.page != 0 && GetLink(p + at.offset + 2) != from) V3Page_Damaged(c, at.page);
  const uint8_t* body = p + at.offset + 2 + ((header & kV3PieceBack) ? kV3LinkBytes : 0);
  pos.page = at.page;
  pos.offset = at.offset;
  // The span points into the page and is good only while pos.ref holds it. A piece of 50 with both
  // links and slack yields 50 - 13 = 37 bytes.
  pos.data = {body, len - links};
  pos.forward = (header & kV3PieceForward) ? GetLink(p + at.offset + 2 + len - kV3LinkBytes) : V3Location{};
  pos.back = (header & kV3PieceBack) ? GetLink(p + at.offset + 2) : V3Location{};
}

}  // namespace

// Empty data takes up no page: the answer is an empty location, which V3Chain_ReadFirst treats as
// having nothing to read.
V3Location V3Chain_WriteSingle(V3ChainAccess& access, uint32_t type, std::span<const uint8_t> data) {
  if (data.empty()) return {};
  return Place(*access.container, type, data, {}, false, false).first;
}

// Places the datum with a back link to the present tail, then sets the tail's forward link, whose
// value is not known before the new piece has its place.
void V3ChainWriter::Put(std::span<const uint8_t> data, bool back, bool forward) {
  auto [first, last] = Place(*access_.container, type_, data, tail_, back, forward);
  if (back) {
    // The previous piece's forward link names the new one.
    V3PageRef r;
    access_.container->GetPage(kV3PageWrite, tail_.page, r);
    uint16_t header = GetBE16(r.data + tail_.offset);
    uint32_t len = header & kV3PieceLength;
    // This relies on the tail having been placed with a forward link, as First and Further do.
    // After Last the same bytes belong to the piece's contents, so nothing may follow it.
    PutLink(r.data + tail_.offset + 2 + len - kV3LinkBytes, first);
  } else {
    first_ = first;
  }
  tail_ = last;
}

// The order is First once, Further as often as needed, then Last. Until Last the chain ends in an
// empty forward link and can still be walked and freed.
void V3ChainWriter::First(std::span<const uint8_t> data) { Put(data, false, true); }
void V3ChainWriter::Further(std::span<const uint8_t> data) { Put(data, true, true); }
void V3ChainWriter::Last(std::span<const uint8_t> data) { Put(data, true, false); }

bool V3Chain_ReadFirst(V3ChainAccess& access, V3Location location, V3PiecePos& pos, bool check) {
  if (location.page == 0) {
    pos.ref.Release();
    return false;
  }
  LoadPiece(access, location, pos, check, false, {});
  return true;
}

bool V3Chain_ReadNext(V3ChainAccess& access, V3PiecePos& pos, bool check) {
  if (pos.forward.page == 0) return false;
  // Noted before the call, because LoadPiece overwrites the position it is given.
  V3Location from{pos.page, pos.offset};
  try {
    LoadPiece(access, pos.forward, pos, check, true, from);
  } catch (const srv::ServerError& e) {
    if (e.error_class() == srv::kErrPageOutOfDate) {
      srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 5082, kV3MsgPageOutOfDate, from.page);
    }
    throw;
  }
  return true;
}

// Works page by page, so that the free pieces are merged and the listing settled once for each
// stretch of the chain on a page. The counter is not checked here.
void V3Chain_Free(V3ChainAccess& access, uint32_t type, V3Location location) {
  V3PageContainer& c = *access.container;
  V3Location at = location;
  V3Location from{};
  bool expect_back = false;
  while (at.page != 0) {
    // The pieces of this chain on this page, then the page's upkeep.
    V3PiecePos pos;
    LoadPiece(access, at, pos, false, expect_back, from);
    const uint32_t page = at.page;
    V3PageRef ref;
    c.GetPage(kV3PageWrite, page, ref);
    pos.ref.Release();
    uint8_t* p = ref.data;
    while (at.page == page) {
      V3PiecePos piece;
      // Lending the write-held page to the position lets LoadPiece use it without fetching it
      // again; it is taken back right after.
      piece.ref = std::move(ref);
      LoadPiece(access, at, piece, false, expect_back, from);
      ref = std::move(piece.ref);
      p = ref.data;
      // Clearing the flags frees the piece but keeps its length, so the page can still be walked.
      // A chain that circles back meets the cleared in-use bit and is refused as damaged.
      PutBE16(p + at.offset, static_cast<uint16_t>(GetBE16(p + at.offset) & kV3PieceLength));
      from = at;
      at = piece.forward;
      expect_back = true;
    }
    Measure(c, page, p);
    const bool listed = sys::Get32(p + 8) != kV3ChainUnlisted;
    // Only an unlisted page changes its state here: a wholly empty one goes back to the container,
    // another with at least 128 free bytes in one piece joins the list. A listed page stays listed
    // even when empty.
    if (!listed && sys::Get16(p + 16) > 127) {
      if (sys::Get16(p + 16) == kV3ChainEmptyPiece) {
        c.FreePage(ref);
      } else {
        ListPushHead(c, type, page, p);
      }
    }
  }
}

// ---- Streams ----

V3Stream::~V3Stream() {
  // Close can free pages and so throw, and an exception leaving a destructor would end the
  // program.
  try {
    Close();
  } catch (const srv::ServerError&) {
  }
}

void V3Stream::OpenRead(V3PageContainer& container, V3Location location, uint32_t type) {
  Close();
  access_ = V3ChainAccess(container);
  type_ = type;
  first_ = location;
  reader_ = true;
  writing_ = false;
  Rewind(true);
}

void V3Stream::OpenWrite(V3PageContainer& container, uint32_t type) {
  Close();
  access_ = V3ChainAccess(container);
  type_ = type;
  first_ = {};
  buffer_.clear();
  buffer_.reserve(kV3PageBytes);
  writer_ = std::make_unique<V3ChainWriter>(access_, type);
  writing_ = true;
  reader_ = false;
  flags_ = 3;
}

// In the flags, bit 1 marks the end and bit 2 the start. An empty chain is at both and gets 3; a
// chain with a first piece gets 2.
void V3Stream::Rewind(bool check) {
  at_ = 0;
  flags_ = 3;
  if (V3Chain_ReadFirst(access_, first_, pos_, check)) flags_ = 2;
}

bool V3Stream::NextPiece() {
  if (!pos_.ref.held() || !V3Chain_ReadNext(access_, pos_, true)) {
    flags_ |= 1;
    return false;
  }
  at_ = 0;
  flags_ &= ~2u;
  return true;
}

// Answers false at the chain's start and leaves the position where it was.
bool V3Stream::PreviousPiece() {
  if (!pos_.ref.held() || pos_.back.page == 0) return false;
  const V3Location left{pos_.page, pos_.offset};
  const V3Location to = pos_.back;
  try {
    // The piece before is the chain's first exactly when it has no back link.
    LoadPiece(access_, to, pos_, true, to != first_, {});
  } catch (const srv::ServerError& e) {
    if (e.error_class() == srv::kErrPageOutOfDate) {
      srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 5084, kV3MsgPageOutOfDate, left.page);
    }
    throw;
  }
  // No origin was passed to LoadPiece, so the link between the two pieces is checked here from the
  // other side.
  if (pos_.forward != left) V3Page_Damaged(*access_.container, to.page);
  // Placed behind the last byte, because ReadBack steps down before it takes one.
  at_ = pos_.data.size();
  return true;
}

bool V3Stream::ReadBack(uint8_t& byte) {
  while (pos_.ref.held()) {
    if (at_ > 0) {
      byte = pos_.data[--at_];
      flags_ &= ~1u;
      return true;
    }
    // The loop comes round again after a step back, so a piece without data is passed over.
    if (!PreviousPiece()) break;
  }
  flags_ |= 2;
  return false;
}

size_t V3Stream::Read(std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size() && pos_.ref.held()) {
    if (at_ >= pos_.data.size()) {
      if (!NextPiece()) break;
      continue;
    }
    size_t take = std::min(buffer.size() - done, pos_.data.size() - at_);
    std::memcpy(buffer.data() + done, pos_.data.data() + at_, take);
    at_ += take;
    done += take;
  }
  // The end is flagged as soon as the last byte has been taken, not at the next read that finds
  // nothing.
  if (pos_.ref.held() && at_ >= pos_.data.size() && pos_.forward.page == 0) flags_ |= 1;
  return done;
}

// Moves forward without copying and answers how far it got, which is less than asked when the
// chain ends first.
size_t V3Stream::Skip(size_t count) {
  size_t done = 0;
  while (done < count && pos_.ref.held()) {
    if (at_ >= pos_.data.size()) {
      if (!NextPiece()) break;
      continue;
    }
    size_t take = std::min(count - done, pos_.data.size() - at_);
    at_ += take;
    done += take;
  }
  return done;
}

void V3Stream::Write(std::span<const uint8_t> data) {
  if (!writing_) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5083, kV3MsgBadArguments);
  size_t at = 0;
  while (at < data.size()) {
    size_t take = std::min(data.size() - at, kV3PageBytes - buffer_.size());
    buffer_.insert(buffer_.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + take));
    at += take;
    // Data goes out only when the buffer holds a full page, so that Flush can still choose a
    // single piece without links for short contents. The bytes beyond the piece stay for the next
    // round.
    if (buffer_.size() == kV3PageBytes) {
      const bool first = writer_->location().page == 0;
      const size_t piece = first ? kV3FirstPieceData : kV3FurtherPieceData;
      if (first) {
        writer_->First({buffer_.data(), piece});
      } else {
        writer_->Further({buffer_.data(), piece});
      }
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(piece));
    }
  }
}

void V3Stream::CopyFrom(V3Stream& other, size_t count) {
  std::vector<uint8_t> buffer(kV3PageBytes);
  while (count > 0) {
    size_t n = other.Read({buffer.data(), std::min(count, buffer.size())});
    // The source may end before the count is reached; the copy then stops without an error.
    if (n == 0) break;
    Write({buffer.data(), n});
    count -= n;
  }
}

void V3Stream_FreeChainAt(V3PageContainer& container, V3Location location, uint32_t type) {
  if (location.page == 0) return;
  V3ChainAccess access(container);
  V3Chain_Free(access, type, location);
}

V3Location V3Stream_CopyChain(V3PageContainer& from_container, V3Location from, V3PageContainer& to,
                              uint32_t type, V3Location old_target) {
  // Within one container nothing is copied: the source chain itself becomes the target, and the
  // old target is freed unless it is that same chain.
  if (&from_container == &to) {
    if (old_target != from) V3Stream_FreeChainAt(to, old_target, type);
    return from;
  }
  V3Stream_FreeChainAt(to, old_target, type);
  if (from.page == 0) return {};
  V3Stream source;
  source.OpenRead(from_container, from, type);
  V3Stream target;
  target.OpenWrite(to, type);
  target.CopyFrom(source);
  // Flush must come before the location is taken and before Close, which would free the pieces of
  // an unflushed stream.
  target.Flush();
  V3Location made = target.location();
  target.Close();
  return made;
}

void V3Stream::Flush() {
  if (!writing_) return;
  V3ChainWriter& w = *writer_;
  // Short contents become one piece without links. An empty buffer gives an empty location and
  // occupies no page.
  if (w.location().page == 0 && buffer_.size() < kV3SinglePieceMax + 1) {
    first_ = V3Chain_WriteSingle(access_, type_, buffer_);
  } else {
    size_t at = 0;
    if (w.location().page == 0) {
      w.First({buffer_.data(), kV3FirstPieceData});
      at = kV3FirstPieceData;
    }
    // The last piece carries one link, like the first, and so has the same room for data. Further
    // pieces carry two and are cut off until the rest fits.
    while (buffer_.size() - at > kV3FirstPieceData) {
      w.Further({buffer_.data() + at, kV3FurtherPieceData});
      at += kV3FurtherPieceData;
    }
    w.Last({buffer_.data() + at, buffer_.size() - at});
    first_ = w.location();
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
  writer_.reset();
  writing_ = false;
  reader_ = true;
  // The counter test is left out, since these pages were just written by this stream itself.
  Rewind(false);
}

// Can be called repeatedly: the cleared container pointer marks the stream as closed.
void V3Stream::Close() {
  if (access_.container == nullptr) return;
  if (writing_) {
    // Written and not flushed: the pieces written so far are discarded.
    V3Location written = writer_ ? writer_->location() : V3Location{};
    writer_.reset();
    buffer_.clear();
    writing_ = false;
    pos_.ref.Release();
    if (written.page != 0) {
      // A chain without its last piece ends in an empty forward link.
      V3Chain_Free(access_, type_, written);
    }
  } else if (discard_ && first_.page != 0) {
    // The page is let go before the chain is freed, as V3Chain_Free fetches the same pages for
    // writing.
    pos_.ref.Release();
    V3Chain_Free(access_, type_, first_);
    first_ = {};
  }
  pos_.ref.Release();
  access_ = V3ChainAccess();
}

// ---- Number cursor ----

int V3NumberCursor::Nibble() {
  // The low half of a byte comes first and the high half is kept for the next call, matching
  // PutNibble.
  if (high_) {
    high_ = false;
    return byte_ >> 4;
  }
  uint8_t b;
  if (stream_.Read({&b, 1}) != 1) return -1;
  byte_ = b;
  high_ = true;
  return byte_ & 0x0F;
}

// Each nibble holds three bits, and its top bit says that another follows. The added 1 keeps
// longer forms from repeating shorter ones: nibbles 9 and 1 give (1 + 1) * 8 + 1 = 17.
bool V3NumberCursor::Number(uint32_t& out) {
  int nib = Nibble();
  if (nib < 0) return false;
  uint32_t d = nib & 7;
  while (nib & 8) {
    nib = Nibble();
    // The limit is the largest value for which the next step still fits in 32 bits. A number cut
    // off by the end of the stream fails as well.
    if (nib < 0 || d > 0x0FFFFFFF) return false;
    d = (d + 1) * 8 + (nib & 7);
  }
  out = d;
  return true;
}

uint16_t V3NumberCursor::NextValue() {
  if (run_ > 0) {
    --run_;
    return last_;
  }
  uint32_t n;
  if (!Number(n)) return kV3NoValue;
  // The number 8 is reserved for a run, and the number after it is the count less 3. One repeat is
  // returned now and c + 2 are left: a count of 2 stands for five repeats.
  if (n == 8) {
    uint32_t c;
    if (!Number(c) || !have_last_) return kV3NoValue;
    run_ = static_cast<uint16_t>(std::min<uint32_t>(c + 2, 0xFFFF));
    return last_;
  }
  // Because 8 is taken, values from 8 up are stored one higher: value 8 is written as 9.
  last_ = static_cast<uint16_t>(n < 8 ? n : n - 1);
  have_last_ = true;
  return last_;
}

size_t V3NumberCursor::Values(std::span<uint16_t> buffer) {
  size_t n = 0;
  while (n < buffer.size()) {
    uint16_t v = NextValue();
    buffer[n++] = v;
    // The end mark is stored in the buffer and counted in the result.
    if (v == kV3NoValue) break;
  }
  return n;
}

void V3NumberCursor::PutNibble(uint8_t nibble) {
  if (!high_) {
    byte_ = nibble & 0x0F;
    high_ = true;
  } else {
    byte_ = static_cast<uint8_t>(byte_ | (nibble << 4));
    high_ = false;
    stream_.Write({&byte_, 1});
  }
}

void V3NumberCursor::PutNumber(uint32_t n) {
  // A 32-bit number needs at most 11 digits, one of three bits and ten for the other 29.
  uint8_t digits[12];
  size_t i = sizeof digits;
  digits[--i] = static_cast<uint8_t>(n & 7);
  uint32_t q = n >> 3;
  while (q != 0) {
    // The counterpart of the added 1 in Number: 17 leaves digit 1 and q = 2, which drops to 1 and
    // is written as 9, giving nibbles 9 and 1.
    --q;
    digits[--i] = static_cast<uint8_t>((q & 7) | 8);
    q >>= 3;
  }
  for (; i < sizeof digits; ++i) PutNibble(digits[i]);
}

void V3NumberCursor::PutValue(uint16_t value) {
  // Repeats are only counted here and written by FlushRun. At the limit the run is flushed and the
  // value written out again, so the 16-bit counter cannot overflow.
  if (have_last_ && value == last_ && run_ < 0xFFF0) {
    ++run_;
    return;
  }
  FlushRun();
  PutNumber(value < 8 ? value : value + 1u);
  last_ = value;
  have_last_ = true;
}

void V3NumberCursor::Finish() {
  // The pending run goes out first, then the padding, then the stream. Without this call the run
  // and a half-filled byte would be lost.
  FlushRun();
  // A half-filled byte is completed with a nibble that starts a number the
  // stream never finishes, so that a reader meets the end there.
  if (high_) PutNibble(0x0F);
  stream_.Flush();
}

void V3NumberCursor::FlushRun() {
  // The run code takes at least three nibbles, so one or two repeats are written out as plain
  // numbers.
  if (run_ >= 3) {
    PutNumber(8);
    PutNumber(run_ - 3u);
  } else {
    for (uint16_t i = 0; i < run_; ++i) PutNumber(last_ < 8 ? last_ : last_ + 1u);
  }
  run_ = 0;
}

}  // namespace kelto::legacy
