// Embedded objects of the Document: the callback every object's CLIENT
// carries (changes, repaint requests and link activations reported by the
// object's handler) and the placeholder object, which stands in for an
// object that cannot be loaded so that its record still shows, as an empty
// framed box, where the object stands.
#pragma once

#include <cstdint>

#include "controls/core/obj_wrapper.h"
#include "controls/document/record_model.h"

namespace kelto::ctl {

inline constexpr int32_t kPlaceholderTwips = 360;  // a quarter inch each way

// Makes the shared placeholder's operations; runs once when the library is
// loaded (and again harmlessly).
void PlaceholderObject_Init();
// The placeholder wrapper: never freed, Destroy does nothing.
ObjectWrapper* PlaceholderObject_Get();

// What a handler hands with codes 5 and 6: the link activated inside the
// object (or none) and its rectangle in window pixels.
struct DocObjectLinkData {
  const LinkRecord* link;
  ui::RECT rect;
};

// The callback of every object's CLIENT (the client is the first member of
// its DocObjectItem); always 0. Codes: 2 changed, 3 repaint, 5 and 6 a link
// inside the object activated once or twice.
intptr_t DocObject_ClientProc(CLIENT* client, int32_t code, intptr_t data, intptr_t value);

// The item's client set up for the window.
void DocObject_InitClient(DocumentInstance& doc, DocObjectItem& item);

}  // namespace kelto::ctl
