// A module whose only content is its resources, and one function that hands
// out the table it reaches as its own.
#include "platform/resources/resources.h"

namespace kelto::res {

extern "C" __attribute__((visibility("default"))) const res::ResourceTable* ResTest_OwnTable() {
  return res::ThisModuleResources();
}

}  // namespace kelto::res
