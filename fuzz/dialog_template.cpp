// The dialog template reader over any bytes: a template in a buffer of its
// exact size is read into its parts or refused with ERROR_INVALID_DATA,
// never read past. What it reads is bounded by the bytes: no more items
// than 18-byte item headers fit, creation data inside the input, and a
// second read of the same bytes gives the same parts.
//
// Input: the template's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"

using namespace kelto::ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> bytes(data, data + size);
  DialogTemplateInfo info;
  kelto::sys::SetLastError(0);
  if (!ParseDialogTemplate(bytes.data(), bytes.size(), &info)) {
    if (kelto::sys::GetLastError() != ERROR_INVALID_DATA) std::abort();
    return 0;
  }
  if (info.items.size() * 18 > size) std::abort();
  size_t data_bytes = 0;
  for (const DialogItemInfo& item : info.items) {
    if (item.class_name.empty()) std::abort();
    data_bytes += item.data.size();
  }
  if (data_bytes > size) std::abort();
  DialogTemplateInfo again;
  if (!ParseDialogTemplate(bytes.data(), bytes.size(), &again)) std::abort();
  if (again.items.size() != info.items.size() || again.title != info.title ||
      again.face != info.face)
    std::abort();
  return 0;
}
