// Files dropped from the desktop. A window that accepts files marks its
// top-level widget as a drop target; a drop of local files (text/uri-list
// with file: addresses) goes to the deepest window under the point that
// accepts files, or to its nearest ancestor that does, as WM_DROPFILES.

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/src/internal.h"
#include "platform/ui/ui.h"

namespace kelto::ui {
namespace {

inline constexpr DWORD kInvalidHandle = 6;  // ERROR_INVALID_HANDLE

struct Drop {
  POINT point;                     // client coordinates of the target
  std::vector<std::string> files;  // the file system's bytes
};

std::mutex g_mutex;
std::unordered_set<const void*>& Drops() {
  static auto* drops = new std::unordered_set<const void*>();
  return *drops;
}

Drop* Find(HDROP h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (h != nullptr && Drops().count(h) != 0) return reinterpret_cast<Drop*>(h);
  sys::SetLastError(kInvalidHandle);
  return nullptr;
}

std::vector<HWND>& Accepting() {
  static auto* hwnds = new std::vector<HWND>();
  return *hwnds;
}

// The window of `widget` that accepts files under the window point `p` of
// its top-level window, or null.
HWND TargetAt(QObject* widget, QPoint p, POINT* client) {
  for (HWND h : Accepting()) {
    Window* w = Raw(h);
    if (w == nullptr) continue;
    Window* top = TopOf(w);
    if (WidgetOf(top->handle) != widget) continue;
    const POINT origin = WindowOrigin(top);
    const POINT screen{origin.x + p.x(), origin.y + p.y()};
    for (Window* at = DeepestAt(top, screen); at != nullptr; at = at->parent) {
      if ((at->ex_style & WS_EX_ACCEPTFILES) == 0) continue;
      const POINT c = ClientOrigin(at);
      *client = POINT{screen.x - c.x, screen.y - c.y};
      return at->handle;
    }
  }
  return nullptr;
}

std::vector<std::string> LocalFiles(const QMimeData* data) {
  std::vector<std::string> files;
  if (data == nullptr || !data->hasUrls()) return files;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) name[0] = 0;
  const QString here = QString::fromLocal8Bit(name);
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    // A file of another machine (file://host/...) is no path here: it would
    // name "/host/..." on this one. Only no host, localhost or this machine.
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0 &&
        host.compare(here, Qt::CaseInsensitive) != 0)
      continue;
    // Only absolute paths, and none with a decoded NUL, which would end the
    // name early and so name another file.
    const QString path = url.path(QUrl::FullyDecoded);
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(0))) continue;
    const QByteArray bytes = QFile::encodeName(path);
    files.emplace_back(bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  return files;
}

class DropFilter : public QObject {
 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    switch (e->type()) {
      case QEvent::Show:
        if (auto* widget = qobject_cast<QWidget*>(obj)) MarkTargets(widget);
        return false;
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* d = static_cast<QDragMoveEvent*>(e);
        POINT client;
        if (!LocalFiles(d->mimeData()).empty() && TargetAt(obj, d->position().toPoint(), &client)) {
          d->setDropAction(Qt::CopyAction);
          d->accept();
        } else {
          d->ignore();
        }
        return true;
      }
      case QEvent::Drop: {
        auto* d = static_cast<QDropEvent*>(e);
        POINT client;
        HWND target = TargetAt(obj, d->position().toPoint(), &client);
        std::vector<std::string> files = LocalFiles(d->mimeData());
        if (target == nullptr || files.empty()) {
          d->ignore();
          return true;
        }
        auto* drop = new Drop{client, std::move(files)};
        {
          std::lock_guard<std::mutex> lock(g_mutex);
          Drops().insert(drop);
        }
        if (!PostMessage(target, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0)) {
          DragFinish(reinterpret_cast<HDROP>(drop));
          d->ignore();
          return true;
        }
        d->setDropAction(Qt::CopyAction);
        d->accept();
        return true;
      }
      default:
        return false;
    }
  }

 public:
  static void MarkTargets(QWidget* widget) {
    for (HWND h : Accepting()) {
      Window* w = Raw(h);
      if (w != nullptr && WidgetOf(TopOf(w)->handle) == widget) widget->setAcceptDrops(true);
    }
  }
};

}  // namespace

void DragAcceptFiles(HWND hwnd, BOOL accept) {
  Window* w = Raw(hwnd);
  if (w == nullptr || !IsGuiThread()) return;
  auto& hwnds = Accepting();
  hwnds.erase(std::remove_if(hwnds.begin(), hwnds.end(), [](HWND h) { return !IsWindow(h); }),
              hwnds.end());
  if (accept) {
    w->ex_style |= WS_EX_ACCEPTFILES;
    if (std::find(hwnds.begin(), hwnds.end(), hwnd) == hwnds.end()) hwnds.push_back(hwnd);
    static DropFilter* filter = nullptr;
    if (filter == nullptr) {
      EnsureApplication();
      filter = new DropFilter();
      qApp->installEventFilter(filter);
    }
    if (QWidget* widget = WidgetOf(TopOf(w)->handle)) widget->setAcceptDrops(true);
  } else {
    w->ex_style &= ~WS_EX_ACCEPTFILES;
    hwnds.erase(std::remove(hwnds.begin(), hwnds.end(), hwnd), hwnds.end());
  }
}

UINT DragQueryFile(HDROP h, UINT index, char* file, UINT size) {
  Drop* d = Find(h);
  if (d == nullptr) return 0;
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(d->files.size());
  if (index >= d->files.size()) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string& f = d->files[index];
  if (file == nullptr) return static_cast<UINT>(f.size());
  if (size == 0) return 0;
  const UINT n = std::min<UINT>(static_cast<UINT>(f.size()), size - 1);
  std::memcpy(file, f.data(), n);
  file[n] = 0;
  return n;
}

BOOL DragQueryPoint(HDROP h, POINT* point) {
  Drop* d = Find(h);
  if (d == nullptr || point == nullptr) return FALSE;
  *point = d->point;
  return TRUE;
}

void DragFinish(HDROP h) {
  Drop* d = Find(h);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Drops().erase(d);
  }
  delete d;
}

}  // namespace kelto::ui
