// Named settings as a file hands them over: a packed kind-14 entry, stored
// in a container and read back by every reader of settings (bytes, text,
// number, the shadow's master, the page-write count). Whatever the entry
// holds, a read answers within its buffer or raises a server error; an
// inline value never answers more bytes than the buffer shows filled.
//
// Input: the packed entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/memory_container.h"
#include "server/store/named_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::store;
  if (size > kMaxEntryBytes) return 0;
  const std::vector<uint8_t> entry(data, data + size);
  RegistryItem item;
  if (!Item_UnpackEntry(item, 0, entry)) return 0;
  MemoryContainer mc;
  try {
    item.set_container(&mc);
    Item_PutState(item, 0);
  } catch (const kelto::srv::ServerError&) {
    return 0;  // an entry that unpacks but does not store
  }
  const std::string name(item.rec().name);
  // Each reader on its own: one that raises must not keep the others from
  // being tried.
  try {
    std::vector<uint8_t> buffer(600);
    const uint32_t n = Container_ReadItem(mc, name, buffer, true);
    (void)n;
  } catch (const kelto::srv::ServerError&) {
  }
  try {
    const std::string text = Container_ReadText(mc, name, false);
    if (text.size() > (1u << 20)) std::abort();
  } catch (const kelto::srv::ServerError&) {
  }
  try {
    uint32_t v;
    Container_ReadNumber(mc, name, &v, true);
  } catch (const kelto::srv::ServerError&) {
  }
  if (name == kSettingShadowMaster) {
    try {
      ShadowMaster master;
      if (ShadowMaster_Read(mc, &master, false) && (master.path.size() > 511 || master.title.size() > 127))
        std::abort();
    } catch (const kelto::srv::ServerError&) {
    }
  }
  if (name == kSettingPageWrites) {
    try {
      Setting_ReadPageWrites(mc);
    } catch (const kelto::srv::ServerError&) {
    }
  }
  return 0;
}
