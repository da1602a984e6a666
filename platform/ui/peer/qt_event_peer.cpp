/*
 * Posts user events to one long-lived receiver and drains the queue in the same call, counting
 * what arrives.
 */
#include "platform/ui/peer/qt_event_peer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "platform/ui/src/internal.h"

namespace kelto::ui::peer {
namespace {

class Counter : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) {
      ++received;
      return true;
    }
    return QObject::event(e);
  }
  int64_t received = 0;
};

}  // namespace

void StartApplication() { EnsureApplication(); }

int64_t PostAndDeliverQtEvents(int count) {
  // The receiver lives in the thread of the first call; processEvents serves the calling thread,
  // so later calls belong there too.
  static Counter* counter = new Counter();
  counter->received = 0;
  // postEvent takes ownership, so each event must be on the heap.
  for (int i = 0; i < count; ++i) QCoreApplication::postEvent(counter, new QEvent(QEvent::User));
  QCoreApplication::processEvents();
  return counter->received;
}

}  // namespace kelto::ui::peer
