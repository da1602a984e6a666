// Qt's event queue as a peer for the window layer's benchmark, behind an
// interface without Qt types.
#pragma once

#include <cstdint>

namespace kelto::ui::peer {

// Makes the toolkit's application object on the calling (main) thread, the
// one the window layer uses too.
void StartApplication();

// Posts `count` events to one object through QCoreApplication::postEvent,
// then delivers them with QCoreApplication::processEvents; answers the
// number the object received.
int64_t PostAndDeliverQtEvents(int count);

}  // namespace kelto::ui::peer
