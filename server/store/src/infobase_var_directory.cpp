// The infobase container's rebuild of the variable-length pages' free-space
// directory, kept apart from the commit's source, whose slot names collide
// with the page-slot names of varpage.h.
#include "server/store/infobase_container.h"
#include "server/store/varpage.h"

namespace kelto::store {

void InfobaseContainer::BucketVarDirectory() {
  // A file made by this process leaves with its directory in the bucketed
  // form (16 lists per type, by free bytes in steps of 256), whatever form
  // was used while it was filled. Stream 3's reference is entered again so
  // that the table block the commit writes carries it from this
  // container's copy.
  VarStore store(*this);
  store.Rebuild();
  SetStreamRef(3, GetStreamRef(3));
}

}  // namespace kelto::store
