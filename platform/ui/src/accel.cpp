// Accelerator tables and their translation into commands, and the names of
// keys.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/ui/src/menu_internal.h"

namespace kelto::ui {
namespace {

// Guards the table map and the handle counter. It is not recursive, so it must not be held while
// messages are sent.
std::mutex g_accel_mutex;
// Allocated once and never freed, so it stays usable while other statics are destroyed. Callers
// hold g_accel_mutex.
std::map<uintptr_t, std::vector<ACCEL>>& Tables() {
  static auto* tables = new std::map<uintptr_t, std::vector<ACCEL>>();
  return *tables;
}
uintptr_t g_next_table = 1;

// The flags a stored entry may keep; the resource's end mark 0x80 falls outside them.
constexpr BYTE kAllFlags = FVIRTKEY | FNOINVERT | FSHIFT | FCONTROL | FALT;

// Copies the table out under the lock, so that the caller can search it and send messages with the
// lock released; a handler may then create or destroy tables, even this one.
bool TableOf(HACCEL table, std::vector<ACCEL>* out) {
  std::lock_guard<std::mutex> lock(g_accel_mutex);
  auto it = Tables().find(reinterpret_cast<uintptr_t>(table));
  if (it == Tables().end()) {
    sys::SetLastError(1403);  // ERROR_INVALID_ACCEL_HANDLE
    return false;
  }
  *out = it->second;
  return true;
}

// Whether the item `id` of the window's menu bar is grayed; the popup that
// holds it is told first (WM_INITMENUPOPUP), as when it opens, so that its
// owner can update it.
bool GrayedInBar(HWND hwnd, UINT id) {
  HMENU bar = GetMenu(hwnd);
  if (bar == nullptr) return false;
  const UINT state = GetMenuState(bar, id, MF_BYCOMMAND);
  // An id that is not in the bar cannot be grayed there, and no menu messages are sent for it.
  if (state == static_cast<UINT>(-1)) return false;
  SendMessage(hwnd, WM_INITMENU, reinterpret_cast<WPARAM>(bar), 0);
  const int n = GetMenuItemCount(bar);
  for (int i = 0; i < n; ++i) {
    HMENU sub = GetSubMenu(bar, i);
    if (sub != nullptr && GetMenuState(sub, id, MF_BYCOMMAND) != static_cast<UINT>(-1)) {
      // Only the popup directly on the bar is announced, with its position in the low word, even
      // when the item lies in a deeper submenu.
      SendMessage(hwnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(sub), MAKELPARAM(i, 0));
      break;
    }
  }
  // Read again, because the handlers may have changed or removed the item; a removed one counts as
  // not grayed.
  const UINT now = GetMenuState(bar, id, MF_BYCOMMAND);
  return now != static_cast<UINT>(-1) && (now & (MF_GRAYED | MF_DISABLED));
}

}  // namespace

HACCEL CreateAcceleratorTable(const ACCEL* entries, int count) {
  if (entries == nullptr || count <= 0) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<ACCEL> table(entries, entries + count);
  for (ACCEL& a : table) a.fVirt &= kAllFlags;
  std::lock_guard<std::mutex> lock(g_accel_mutex);
  // The counter only rises, so a destroyed table's handle is not given out again. The first handle
  // is 0x300010, the next 0x300020.
  const auto handle = reinterpret_cast<HACCEL>(0x300000 + (g_next_table++) * 16);
  Tables()[reinterpret_cast<uintptr_t>(handle)] = std::move(table);
  return handle;
}

BOOL DestroyAcceleratorTable(HACCEL table) {
  std::lock_guard<std::mutex> lock(g_accel_mutex);
  if (Tables().erase(reinterpret_cast<uintptr_t>(table)) == 0) {
    sys::SetLastError(1403);
    return FALSE;
  }
  return TRUE;
}

int CopyAcceleratorTable(HACCEL table, ACCEL* entries, int count) {
  std::vector<ACCEL> t;
  if (!TableOf(table, &t)) return 0;
  if (entries == nullptr) return static_cast<int>(t.size());
  // A negative count makes n negative: the loop copies nothing and the answer is 0.
  const int n = std::min(count, static_cast<int>(t.size()));
  for (int i = 0; i < n; ++i) entries[i] = t[static_cast<size_t>(i)];
  return std::max(n, 0);
}

// The resource: 8-byte entries (u16 flags, u16 key, u16 command, u16 0), the
// last with flag 0x80.
HACCEL LoadAccelerators(HINSTANCE instance, const char* name) {
  const auto module = reinterpret_cast<res::HMODULE>(instance);
  const res::HRSRC found =
      res::FindResource(module, res::ResName(name), res::ResName(res::RT_ACCELERATOR));
  if (found == nullptr) return nullptr;
  const auto* p = static_cast<const uint8_t*>(res::LoadResource(module, found));
  const size_t size = res::SizeofResource(module, found);
  std::vector<ACCEL> table;
  // A trailing piece shorter than 8 bytes is ignored: 20 bytes yield at most two entries.
  for (size_t at = 0; at + 8 <= size; at += 8) {
    const uint16_t flags = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
    ACCEL a{static_cast<BYTE>(flags & kAllFlags), static_cast<WORD>(p[at + 2] | (p[at + 3] << 8)),
            static_cast<WORD>(p[at + 4] | (p[at + 5] << 8))};
    table.push_back(a);
    // Tests the raw flags, since the end mark was masked out of the entry. The marked entry itself
    // is kept.
    if (flags & 0x80) break;
  }
  if (table.empty()) {
    sys::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return CreateAcceleratorTable(table.data(), static_cast<int>(table.size()));
}

// Works on a copy of the table and takes the first entry that matches, so order decides between
// duplicates. Messages are sent, not posted: the command has been handled when this returns.
int TranslateAccelerator(HWND hwnd, HACCEL table, MSG* msg) {
  if (msg == nullptr) return 0;
  std::vector<ACCEL> t;
  if (!TableOf(table, &t)) return 0;
  const UINT m = msg->message;
  const bool key = m == WM_KEYDOWN || m == WM_SYSKEYDOWN;
  const bool chr = m == WM_CHAR || m == WM_SYSCHAR;
  if (!key && !chr) return 0;
  if (!IsWindow(hwnd)) return 0;
  BYTE mods = 0;
  // A negative key state means that the key is down.
  if (GetKeyState(VK_SHIFT) < 0) mods |= FSHIFT;
  if (GetKeyState(VK_CONTROL) < 0) mods |= FCONTROL;
  if (GetKeyState(VK_MENU) < 0) mods |= FALT;
  const ACCEL* found = nullptr;
  for (const ACCEL& a : t) {
    if (a.fVirt & FVIRTKEY) {
      // The modifiers must be equal, not merely included: with Ctrl and Shift held, an entry for
      // Ctrl alone does not match. FNOINVERT takes no part in the comparison.
      if (key && a.key == msg->wParam && (a.fVirt & (FSHIFT | FCONTROL | FALT)) == mods) {
        found = &a;
        break;
      }
    } else if (chr && a.key == msg->wParam && ((a.fVirt & FALT) != 0) == (m == WM_SYSCHAR)) {
      found = &a;
      break;
    }
  }
  if (found == nullptr) return 0;
  // Ids from 0xF000 up go out as system commands, without the look at the menu bar.
  if (found->cmd >= SC_SIZE) {  // a system command
    SendMessage(hwnd, WM_SYSCOMMAND, found->cmd, 0);
    return 1;
  }
  // While a window has the mouse capture, the menu is not consulted and the command goes out. A
  // grayed item still answers 1, so the caller treats the key as used.
  if (GetCapture() == nullptr && GrayedInBar(hwnd, found->cmd)) return 1;
  SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(found->cmd, 1), 0);
  return 1;
}

// Looks up extended keys first, then the plain names, then the function keys, and last asks the
// keyboard mapping for a character. Scan code 0x48 is "Up" with the extended bit and "Num 8"
// without it.
int GetKeyNameText(LONG lparam, char* name, int size) {
  if (name == nullptr || size <= 0) return 0;
  const UINT scan = (static_cast<uint32_t>(lparam) >> 16) & 0xFF;
  const bool extended = (static_cast<uint32_t>(lparam) >> 24) & 1;
  std::string text;
  static const std::map<UINT, const char*> kNames = {
      {0x01, "Esc"},        {0x0E, "Backspace"},  {0x0F, "Tab"},         {0x1C, "Enter"},
      {0x1D, "Ctrl"},       {0x2A, "Shift"},      {0x36, "Right Shift"}, {0x37, "Num *"},
      {0x38, "Alt"},        {0x39, "Space"},      {0x3A, "Caps Lock"},   {0x45, "Pause"},
      {0x46, "Scroll Lock"}, {0x47, "Num 7"},     {0x48, "Num 8"},       {0x49, "Num 9"},
      {0x4A, "Num -"},      {0x4B, "Num 4"},      {0x4C, "Num 5"},       {0x4D, "Num 6"},
      {0x4E, "Num +"},      {0x4F, "Num 1"},      {0x50, "Num 2"},       {0x51, "Num 3"},
      {0x52, "Num 0"},      {0x53, "Num Del"},    {0x57, "F11"},         {0x58, "F12"}};
  static const std::map<UINT, const char*> kExtended = {
      {0x1C, "Num Enter"}, {0x1D, "Right Ctrl"}, {0x35, "Num /"},     {0x37, "Prnt Scrn"},
      {0x38, "Right Alt"}, {0x45, "Num Lock"},   {0x47, "Home"},      {0x48, "Up"},
      {0x49, "Page Up"},   {0x4B, "Left"},       {0x4D, "Right"},     {0x4F, "End"},
      {0x50, "Down"},      {0x51, "Page Down"},  {0x52, "Insert"},    {0x53, "Delete"}};
  if (extended) {
    if (auto it = kExtended.find(scan); it != kExtended.end()) text = it->second;
  }
  // An extended key without a name of its own falls back to the plain one here.
  if (text.empty()) {
    if (auto it = kNames.find(scan); it != kNames.end()) {
      text = it->second;
    } else if (scan >= 0x3B && scan <= 0x44) {
      // Scan codes 0x3B to 0x44 are consecutive: 0x3F gives 5, so "F5".
      text = "F" + std::to_string(scan - 0x3B + 1);
    } else {
      const UINT vk = MapVirtualKey(scan, MAPVK_VSC_TO_VK);
      const UINT c = vk != 0 ? MapVirtualKey(vk, MAPVK_VK_TO_CHAR) : 0;
      if (c != 0) text = std::string(1, static_cast<char>(c));
    }
  }
  // Keeps one byte for the NUL; a longer name is cut, and a size of 1 yields an empty string and
  // 0.
  const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace kelto::ui
