// Record classes: layouts, folded names, stored passwords, identity hash and
// key matchers.
// Locations 5270-5279.
#include "server/legacy/v3_classes.h"

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_scratch.h"

namespace kelto::legacy {

// Holds the field layouts of the record classes, each ended by a row of zeros, and the rules that
// turn names, passwords and titles into stored forms and match entries against a search. Names are
// folded to a comparable key, with case bits kept apart so that the original spelling can be
// restored. The matchers compare against these stored forms and share one answer code: 1 for an
// entry before the wanted range, -1 for one past it, and separate codes for accept and skip.
const V3LayoutPair kV3LevelLayout[] = {{'T', 26, 0}, {'L', 286, 0}, {'i', 8, 0}, {'p', 290, 128}, {0, 0, 0}};
const V3LayoutPair kV3ItemNameLayout[] = {{'S', 286, 0}, {'N', 12, 256}, {'b', 268, 18}, {'l', 288, 0},
                                          {'l', 292, 0}, {'s', 296, 0},   {0, 0, 0}};
const V3LayoutPair kV3ItemLayout[] = {{'L', 30, 0},  {'i', 8, 0},   {'p', 34, 128}, {'s', 162, 0},
                                      {'s', 164, 0}, {'s', 166, 0}, {'f', 168, 32}, {0, 0, 0}};
const V3LayoutPair kV3ResourceNameLayout[] = {{'S', 286, 0}, {'N', 12, 256}, {'b', 268, 18},
                                              {'l', 288, 0}, {'l', 292, 0},  {0, 0, 0}};
const V3LayoutPair kV3ResourceLayout[] = {{'L', 12, 0},  {'s', 16, 0},  {'p', 18, 128}, {'R', 146, 0},
                                          {'l', 152, 0}, {'l', 156, 0}, {'s', 160, 0},  {0, 0, 0}};
const V3LayoutPair kV3TextValueLayout[] = {{'L', 30, 0}, {'N', 34, 256}, {'i', 8, 0}, {0, 0, 0}};
const V3LayoutPair kV3LongValueLayout[] = {{'L', 26, 0}, {'L', 30, 0}, {'i', 8, 0}, {0, 0, 0}};
const V3LayoutPair kV3NumberValueLayout[] = {{'L', 26, 0}, {'D', 30, 0}, {'i', 8, 0}, {0, 0, 0}};
const V3LayoutPair kV3UserLayout[] = {{'S', 288, 0}, {'N', 12, 256}, {'b', 268, 20}, {'p', 290, 28},
                                      {'l', 318, 0}, {'l', 322, 0},  {'l', 326, 0},  {0, 0, 0}};

V3FoldedName V3Name_Fold(const V3Lang& lang, std::string_view name) {
  // The name ends at the first zero byte; without one, min picks the full size.
  name = name.substr(0, std::min(name.size(), name.find('\0')));
  const std::string folded = V3Lang_Folded(lang, name);
  V3FoldedName out;
  out.key = lang.uses_sort_keys() ? V3Lang_SortKey(lang, folded) : folded;
  for (size_t i = 0; i < name.size(); ++i) {
    if (folded[i] == name[i]) continue;
    // The bits reach only as far as the last changed character, so a name that folding leaves
    // alone has none. Changes at positions 1 and 9 give the bytes 02 02.
    if (out.case_bits.size() <= i / 8) out.case_bits.resize(i / 8 + 1, '\0');
    out.case_bits[i / 8] = static_cast<char>(out.case_bits[i / 8] | 1 << (i % 8));
  }
  return out;
}

std::string V3Name_Unfold(const V3Lang& lang, std::string_view key, std::string_view case_bits) {
  std::string name = lang.uses_sort_keys() ? V3Lang_KeyToText(lang, key)
                                           : std::string(key.substr(0, std::min(key.size(), key.find('\0'))));
  // Positions beyond the stored bits count as unchanged, so short or empty case bits are valid.
  for (size_t i = 0; i < name.size() && i / 8 < case_bits.size(); ++i) {
    if ((static_cast<uint8_t>(case_bits[i / 8]) >> (i % 8) & 1) != 0) {
      name[i] = static_cast<char>(lang.upper(static_cast<uint8_t>(name[i])));
    }
  }
  return name;
}

std::string V3Password_Store(std::string_view password, uint32_t layout_flags) {
  password = password.substr(0, std::min(password.size(), password.find('\0')));
  std::string stored(password.size(), '\0');
  for (size_t i = 0; i < password.size(); ++i) {
    const auto b = static_cast<uint8_t>(password[i]);
    if (layout_flags != 0) {
      // Each byte is mixed with the one after it, the last with 0. This works on the plain text,
      // so the result goes to a separate string.
      const uint8_t next = i + 1 < password.size() ? static_cast<uint8_t>(password[i + 1]) : 0;
      stored[i] = static_cast<char>(b ^ next ^ kV3PasswordMask);
    } else {
      // The byte is negated modulo 256: 65 becomes 191.
      stored[i] = static_cast<char>(static_cast<uint8_t>(256 - b));
    }
  }
  return stored;
}

void V3Password_Check(std::string_view stored, std::string_view password, uint32_t layout_flags) {
  stored = stored.substr(0, std::min(stored.size(), stored.find('\0')));
  // An empty stored password means that none is set, and nothing is compared.
  if (stored.empty()) return;
  // The given password is encoded and the stored forms are compared, so the flags must be those
  // the entry was stored with.
  if (V3Password_Store(password, layout_flags) != stored) {
    srv::ServerError_Throw(srv::kErrRefused, srv::kNoSysError, 5270, kV3MsgBadPassword);
  }
}

uint32_t V3Identity_Hash(std::string_view title) {
  uint32_t h = 0;
  for (char c : title) {
    h = (h << 4) + static_cast<uint8_t>(c);
    const uint32_t top = h & 0xF0000000u;
    // The top four bits are folded into bits 4 to 7 and cleared, which keeps the value below 2^28
    // so that the next shift loses nothing. 0x12345678 becomes 0x02345668.
    if (top != 0) h = (h ^ (top >> 24)) & ~0xF0000000u;
  }
  return h;
}

uint16_t V3Identity_Check(std::string_view title) {
  uint16_t h = 0;
  for (char c : title) h = V3Crc16_Step(h, static_cast<uint8_t>(static_cast<uint8_t>(c) ^ (h & 0xFF)));
  return h;
}

// Here c is the sign of the bound compared with the entry: 1 when the entry is smaller. For
// kV3RelFrom and bound 100, entry 99 gives 1 and entry 100 is accepted. The default returns c
// itself, so callers pass -1, 0 or 1.
int V3Match_Relate(int relation, int c) {
  switch (relation) {
    case kV3RelBelow: return c > 0 ? kV3MatchAccept : -1;
    case kV3RelUpTo: return c >= 0 ? kV3MatchAccept : -1;
    case kV3RelOther: return c == 0 ? kV3MatchSkip : kV3MatchAccept;
    case kV3RelAbove: return c > 0 ? 1 : c == 0 ? kV3MatchSkip : kV3MatchAccept;
    case kV3RelFrom: return c > 0 ? 1 : kV3MatchAccept;
    default: return c == 0 ? kV3MatchAccept : c;
  }
}

V3NameMatcher::V3NameMatcher(const V3Lang& lang, uint16_t type, std::string_view pattern)
    : lang_(lang), type_(type), pattern_(V3Lang_Folded(lang, pattern)) {
  // Without a wildcard the prefix is the whole pattern. For "ab*c" it is "ab", which bounds the
  // range to be searched.
  const size_t wild = pattern_.find_first_of("*?");
  wild_ = wild != std::string::npos;
  prefix_ = pattern_.substr(0, wild);
  prefix_key_ = V3Lang_KeyHead(lang, prefix_);
  if (!wild_) key_ = V3Name_Fold(lang, pattern_).key;
}

int V3NameMatcher::Match(uint16_t type, std::string_view stored_name) const {
  // Type 0 matches entries of any type; otherwise the type is compared before the name.
  if (type_ != 0 && type != type_) return type < type_ ? 1 : -1;
  stored_name = stored_name.substr(0, std::min(stored_name.size(), stored_name.find('\0')));
  if (!wild_) {
    const int c = stored_name.compare(key_);
    return c == 0 ? kV3MatchAccept : c < 0 ? 1 : -1;
  }
  if (pattern_ == "*") return kV3MatchAccept;
  // Past the literal prefix the range has ended in the direction of the
  // difference (the tree's order is the order of the stored forms); inside
  // it the wildcard comparison of the folded texts decides.
  const std::string_view head = stored_name.substr(0, prefix_key_.size());
  // With prefix "ab", the stored names "a" and "aa" answer 1 and "ac" answers -1, where no sort
  // keys are used.
  if (head != prefix_key_) return head < std::string_view(prefix_key_) ? 1 : -1;
  const std::string name =
      lang_.uses_sort_keys() ? V3Lang_KeyToText(lang_, stored_name) : std::string(stored_name);
  // A mismatch inside the prefix range skips the entry without ending the range, as later names
  // may still match.
  return V3Wildcard_Compare(pattern_.c_str(), name.c_str()) == 0 ? kV3MatchAccept : kV3MatchSkip;
}

int V3NumberMatch(uint32_t field, double bound, int relation, uint32_t entry_field, double entry_value) {
  if (entry_field != field) return entry_field < field ? 1 : -1;
  const int c = bound > entry_value ? 1 : bound < entry_value ? -1 : 0;
  return V3Match_Relate(relation, c);
}

int V3IntegerMatch(uint32_t field, int32_t bound, int relation, uint32_t entry_field, int32_t entry_value) {
  if (entry_field != field) return entry_field < field ? 1 : -1;
  // Compared instead of subtracted, because the difference of two 32-bit values can overflow, as
  // with 2147483647 and -1.
  const int c = bound > entry_value ? 1 : bound < entry_value ? -1 : 0;
  return V3Match_Relate(relation, c);
}

V3TextValueMatcher::V3TextValueMatcher(const V3Lang& lang, uint32_t field, std::string_view pattern, int relation)
    : field_(field), relation_(relation), names_(lang, 0, pattern), key_(V3Name_Fold(lang, pattern).key) {}

int V3TextValueMatcher::Match(uint32_t entry_field, std::string_view stored_value) const {
  if (entry_field != field_) return entry_field < field_ ? 1 : -1;
  // Relations without an order go to the name matcher, where wildcards work; its type 0 leaves the
  // type out of the comparison.
  if (!V3Relation_Ordered(relation_)) return names_.Match(0, stored_value);
  stored_value = stored_value.substr(0, std::min(stored_value.size(), stored_value.find('\0')));
  const int c = std::string_view(key_).compare(stored_value);
  // compare may return any magnitude, so the result is cut to its sign before V3Match_Relate,
  // which can pass it on unchanged.
  return V3Match_Relate(relation_, c > 0 ? 1 : c < 0 ? -1 : 0);
}

}  // namespace kelto::legacy
