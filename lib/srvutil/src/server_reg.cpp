// Registry access with escaped key names.
#include "lib/srvutil/server_reg.h"

#include <cstring>
#include <memory>
#include <string>

#include "lib/srvutil/server_pool.h"

namespace kelto::srv {

using reg::HKEY;

// Stores and reads short texts in the registry, where each name is a subkey holding its text,
// under the current user, the local machine or both. Paths and names are escaped on the way in,
// and enumerated names are unescaped on the way out. Reads and enumeration let the user's entry
// win over the machine's of the same name. An enumeration keeps its state in this record:
// RegEnum_Init must come first, then RegEnum_Open, pairs of RegEnum_Current and RegEnum_Next, and
// RegEnum_Close to release both keys.
struct RegEnumRecord {
  uint32_t index = 0;         // index of the current subkey in the key being enumerated
  bool machine_too = false;   // the user's key was opened and the machine's is to follow
  bool in_user = false;       // the user's key is being enumerated
  HKEY user = nullptr;        // the key under HKEY_CURRENT_USER, or none; owned
  HKEY machine = nullptr;     // the key under HKEY_LOCAL_MACHINE, or none; owned
};

namespace {

constexpr char kMark = '#';

// The escaped form of a text, as a C string.
struct Escaped {
  explicit Escaped(std::string_view text) { ServerReg_EscapeName(text, buffer); }
  const char* c_str() const { return buffer; }
  char buffer[kRegNameBytes];
};

// Escaped path and name joined into one subkey path.
std::string EscapedPath(std::string_view path, std::string_view name) {
  // Path and name are escaped apart, so each has its own limit of kRegNameBytes. An empty name
  // addresses the path itself.
  std::string joined = Escaped(path).c_str();
  if (!name.empty()) {
    if (!joined.empty() && joined.back() != '\\') joined += '\\';
    joined += Escaped(name).c_str();
  }
  return joined;
}

// The size is taken by value, so the call cannot change the caller's capacity. A failed
// enumeration counts as no subkey.
bool HasSubkey(HKEY key, uint32_t index, char* name, uint32_t size) {
  return reg::EnumKey(key, index, name, &size) == 0;
}

}  // namespace

// ---- Names ----

void ServerReg_EscapeName(std::string_view text, std::span<char> buffer) {
  if (buffer.empty()) return;
  size_t out = 0;
  // An escape takes up to three characters, so the loop goes on only while three and the
  // terminator fit. A long text is cut between characters, never inside an escape. A backslash
  // passes unchanged and still separates keys.
  for (size_t i = 0; i < text.size() && text[i] != '\0' && buffer.size() - out > 3; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto put = [&](unsigned v) { buffer[out++] = static_cast<char>(v); };
    if (c < 32) {
      // Control characters move up by 32: a tab (9) becomes "#2)".
      put(kMark), put('2'), put(c + 32);
    } else if (c >= 160) {
      // 0xE9 (233) becomes "#3j", since 233 - 127 is 106.
      put(kMark), put('3'), put(c - 127);
    } else if (c >= 128) {
      put(kMark), put('4'), put(c - 94);
    } else if (c == ' ') {
      put('_');
    } else if (c == kMark) {
      put(kMark), put(kMark);
    } else if (c == '*') {
      put(kMark), put('0');
    } else if (c == '?') {
      put(kMark), put('1');
    } else if (c == '_') {
      put(kMark), put('_');
    } else {
      put(c);
    }
  }
  buffer[out] = '\0';
}

// Reverses ServerReg_EscapeName and also accepts text it would not produce: a mark at the very end
// stands for itself. Output that does not fit is dropped, with one byte kept for the terminator.
void RegKey_Unescape(std::string_view text, std::span<char> buffer) {
  if (buffer.empty()) return;
  size_t out = 0;
  auto put = [&](unsigned v) {
    if (out + 1 < buffer.size()) buffer[out++] = static_cast<char>(v);
  };
  size_t n = text.find('\0');
  if (n != std::string_view::npos) text = text.substr(0, n);
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '_') {
      put(' ');
      continue;
    }
    if (c != kMark) {
      put(c);
      continue;
    }
    if (i + 1 == text.size()) {
      put(kMark);
      break;
    }
    char kind = text[++i];
    bool has_char = i + 1 < text.size();
    auto x = has_char ? static_cast<unsigned char>(text[i + 1]) : 0u;
    switch (kind) {
      case '0': put('*'); break;
      case '1': put('?'); break;
      case '_': put('_'); break;
      case '2':
      case '3':
      case '4':
        if (!has_char) break;  // a cut escape stands for nothing
        ++i;
        // The inverse shifts: "#3j" gives 106 + 127 = 233, and "#2)" gives 41 - 32 = 9.
        put(kind == '2' ? x - 32 : kind == '3' ? x + 127 : x + 94);
        break;
      default: put(kMark); break;  // the character after it is dropped
    }
  }
  buffer[out] = '\0';
}

// ---- Values ----

int ServerReg_QueryValue(uint32_t flags, std::string_view path, std::string_view name,
                         char* buffer, uint32_t* size) {
  std::string subkey = EscapedPath(path, name);
  // A failed query may have changed the size, so the room is put back before the next root is
  // tried and before 0 is returned.
  uint32_t room = *size;
  if (flags & kRegUser) {
    if (reg::QueryValue(reg::HKEY_CURRENT_USER, subkey.c_str(), buffer, size) == 0) return 1;
    *size = room;
  }
  if (flags & kRegMachine) {
    if (reg::QueryValue(reg::HKEY_LOCAL_MACHINE, subkey.c_str(), buffer, size) == 0) return 1;
    *size = room;
  }
  return 0;
}

int ServerReg_SetValue(uint32_t flags, std::string_view path, std::string_view name,
                       std::string_view text) {
  Escaped escaped_path(path);
  // With both flags the order is: an existing user path, an existing machine path, a new machine
  // path, and last a new user path. With one flag only that root is opened or created.
  HKEY root = (flags & kRegUser) ? reg::HKEY_CURRENT_USER : reg::HKEY_LOCAL_MACHINE;
  reg::Key key;
  if (reg::Key::Open(root, escaped_path.c_str(), &key) != 0) {
    if (flags == kRegBoth) {
      root = reg::HKEY_LOCAL_MACHINE;
      reg::Key::Open(root, escaped_path.c_str(), &key);
    }
    if (!key && reg::Key::Create(root, escaped_path.c_str(), &key) != 0 &&
        root == reg::HKEY_LOCAL_MACHINE && (flags & kRegUser))
      reg::Key::Create(reg::HKEY_CURRENT_USER, escaped_path.c_str(), &key);
  }
  if (!key) return 0;
  std::string value(text.substr(0, text.find('\0')));
  return reg::SetValue(key.get(), Escaped(name).c_str(), value.c_str()) == 0 ? 1 : 0;
}

// Empties the key but leaves the key itself to the caller.
void ServerReg_DeleteTree(HKEY key) {
  char name[kRegNameBytes];
  // Index 0 is asked for each time because the remaining subkeys move down after a deletion.
  while (HasSubkey(key, 0, name, sizeof name)) {
    reg::Key sub;
    if (reg::Key::Open(key, name, &sub) == 0) ServerReg_DeleteTree(sub.get());
    sub.reset();
    // Going on after a failure would find the same subkey at index 0 forever.
    if (reg::DeleteKey(key, name) != 0) return;
  }
}

// Returns 1 if the name was deleted under at least one selected root, even when the other failed.
int ServerReg_DeleteKey(uint32_t flags, std::string_view path, std::string_view name) {
  Escaped escaped_path(path);
  Escaped escaped_name(name);
  int deleted = 0;
  for (HKEY root : {reg::HKEY_CURRENT_USER, reg::HKEY_LOCAL_MACHINE}) {
    if (!(flags & (root == reg::HKEY_CURRENT_USER ? kRegUser : kRegMachine))) continue;
    reg::Key key;
    if (reg::Key::Open(root, escaped_path.c_str(), &key) != 0) continue;
    reg::Key sub;
    if (reg::Key::Open(key.get(), escaped_name.c_str(), &sub) == 0) ServerReg_DeleteTree(sub.get());
    sub.reset();
    if (reg::DeleteKey(key.get(), escaped_name.c_str()) == 0) deleted = 1;
  }
  return deleted;
}

// ---- Enumeration ----

void RegEnum_Init(RegEnum* e) { e->record = nullptr; }

// Reports no failure: if neither key opens, RegEnum_Current returns 0. The old record is closed
// first, so the pointer must be null or valid on entry.
void RegEnum_Open(RegEnum* e, uint32_t flags, std::string_view path) {
  RegEnum_Close(e);
  auto* r = std::construct_at(
      static_cast<RegEnumRecord*>(ServerPool_Alloc(sizeof(RegEnumRecord), nullptr, 0)));
  e->record = r;
  Escaped escaped(path);
  if ((flags & kRegUser) && reg::OpenKey(reg::HKEY_CURRENT_USER, escaped.c_str(), &r->user) == 0) {
    r->in_user = true;
    r->machine_too = (flags & kRegMachine) != 0;
  } else {
    r->user = nullptr;
  }
  if ((flags & kRegMachine) && reg::OpenKey(reg::HKEY_LOCAL_MACHINE, escaped.c_str(), &r->machine) != 0)
    r->machine = nullptr;
  // A user key without subkeys must not hide the machine's.
  char name[kRegNameBytes];
  if (r->in_user && r->machine != nullptr && !HasSubkey(r->user, 0, name, sizeof name))
    r->in_user = false;
}

// Returns 0 at the end, but also when the value cannot be read; in that case the name is still
// filled in. An empty value span skips the query.
int RegEnum_Current(RegEnum* e, std::span<char> name, std::span<char> value) {
  if (!name.empty()) name[0] = '\0';
  if (!value.empty()) value[0] = '\0';
  RegEnumRecord* r = e->record;
  if (r == nullptr) return 0;
  HKEY key = r->in_user ? r->user : r->machine;
  if (key == nullptr) return 0;
  char escaped[kRegNameBytes];
  if (!HasSubkey(key, r->index, escaped, sizeof escaped)) return 0;
  int answer = 1;
  if (!value.empty()) {
    auto size = static_cast<uint32_t>(value.size());
    if (reg::QueryValue(key, escaped, value.data(), &size) != 0) {
      value[0] = '\0';
      answer = 0;
    }
  }
  RegKey_Unescape(escaped, name);
  return answer;
}

void RegEnum_Next(RegEnum* e) {
  RegEnumRecord* r = e->record;
  if (r == nullptr) return;
  ++r->index;
  char name[kRegNameBytes];
  // When the user's subkeys run out, the machine's start again from index 0.
  if (r->in_user && r->machine != nullptr && !HasSubkey(r->user, r->index, name, sizeof name)) {
    r->in_user = false;
    r->index = 0;
  }
  // Passes over machine subkeys the user also has. With a and b for the user and b and c for the
  // machine, the visits are a, b, c. Stored names are compared in escaped form.
  while (!r->in_user && r->machine_too && r->user != nullptr && r->machine != nullptr &&
         HasSubkey(r->machine, r->index, name, sizeof name)) {
    reg::Key in_user;
    if (reg::Key::Open(r->user, name, &in_user) != 0) break;
    ++r->index;
  }
}

// Clearing the record makes a second call do nothing and lets RegEnum_Open reuse the enumeration.
void RegEnum_Close(RegEnum* e) {
  RegEnumRecord* r = e->record;
  if (r == nullptr) return;
  if (r->user) reg::CloseKey(r->user);
  if (r->machine) reg::CloseKey(r->machine);
  std::destroy_at(r);
  ServerHeap_Free(r);
  e->record = nullptr;
}

}  // namespace kelto::srv
