// The menu template reader over any bytes: a template in a buffer of its
// exact size becomes a menu or is refused with ERROR_INVALID_DATA, never
// read past. What it makes is bounded by the bytes: every item takes at
// least four of them (its flags and its text's NUL), and destroying the menu
// takes its submenus with it.
//
// Input: the template's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/menu.h"

using namespace kelto::ui;

namespace {

size_t CountItems(HMENU menu, std::vector<HMENU>* subs, int depth) {
  if (depth > 17) std::abort();
  const int n = GetMenuItemCount(menu);
  if (n < 0) std::abort();
  size_t total = static_cast<size_t>(n);
  for (int i = 0; i < n; ++i) {
    char text[8];
    GetMenuString(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
    if (HMENU sub = GetSubMenu(menu, i)) {
      subs->push_back(sub);
      total += CountItems(sub, subs, depth + 1);
    }
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::vector<uint8_t> bytes(data, data + size);
  kelto::sys::SetLastError(0);
  HMENU menu = LoadMenuTemplate(bytes.data(), bytes.size());
  if (menu == nullptr) {
    if (kelto::sys::GetLastError() != ERROR_INVALID_DATA) std::abort();
    return 0;
  }
  std::vector<HMENU> subs;
  if (CountItems(menu, &subs, 0) * 4 > size) std::abort();
  if (!DestroyMenu(menu)) std::abort();
  for (HMENU sub : subs) {
    if (IsMenu(sub)) std::abort();
  }
  return 0;
}
