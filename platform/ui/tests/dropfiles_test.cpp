// Files dropped from the desktop (Qt's drag-and-drop events with a
// text/uri-list, as the desktop delivers them) reach the window that
// accepts files as WM_DROPFILES.

#include <gtest/gtest.h>

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/ui/tests/ui_fixture.h"
#include "platform/ui/ui.h"

namespace kelto::ui {
namespace {

using testing::Recorder;

class DropFilesTest : public testing::UiTest {
 protected:
  // Drags `urls` over the top-level window's point `p` and drops them;
  // answers whether the drop was taken.
  bool DropOn(HWND top, QPoint p, const QList<QUrl>& urls) {
    QWidget* widget = WidgetOf(top);
    EXPECT_NE(widget, nullptr);
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(p, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &enter);
    QDropEvent drop(QPointF(p), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &drop);
    Drain();
    return drop.isAccepted();
  }
};

TEST_F(DropFilesTest, LocalFilesReachTheWindowThatAcceptsThem) {
  HWND top = Make();
  HWND child = Make(WS_CHILD | WS_VISIBLE, top, testing::kClass, RECT{50, 40, 150, 120});
  std::vector<std::string> files;
  POINT at{};
  On(child, WM_DROPFILES, [&](HWND, UINT, WPARAM w, LPARAM) -> LRESULT {
    auto drop = reinterpret_cast<HDROP>(w);
    const UINT n = DragQueryFile(drop, 0xFFFFFFFFu, nullptr, 0);
    for (UINT i = 0; i < n; ++i) {
      std::string name(DragQueryFile(drop, i, nullptr, 0), '\0');
      DragQueryFile(drop, i, name.data(), static_cast<UINT>(name.size() + 1));
      files.push_back(name);
    }
    char cut[5];
    EXPECT_EQ(DragQueryFile(drop, 0, cut, sizeof cut), 4u);
    EXPECT_STREQ(cut, "/tmp");
    EXPECT_EQ(DragQueryFile(drop, n, cut, sizeof cut), 0u);
    DragQueryPoint(drop, &at);
    DragFinish(drop);
    return 0;
  });
  // Nothing accepts files yet.
  RECT client;
  GetClientRect(top, &client);
  POINT origin{0, 0};
  ClientToScreen(child, &origin);
  RECT wr;
  GetWindowRect(top, &wr);
  const QPoint over_child(origin.x - wr.left + 10, origin.y - wr.top + 5);
  const QList<QUrl> urls{QUrl::fromLocalFile("/tmp/one file.txt"), QUrl("https://example.org/x"),
                         QUrl::fromLocalFile(QString::fromUtf8("/tmp/caf\xC3\xA9.wmf"))};
  EXPECT_FALSE(DropOn(top, over_child, urls));
  EXPECT_TRUE(Recorder::Get().Only({WM_DROPFILES}).empty());

  DragAcceptFiles(child, TRUE);
  EXPECT_TRUE(GetWindowLong(child, GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
  EXPECT_TRUE(DropOn(top, over_child, urls));
  // Only the local files, as the file system spells them.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "/tmp/one file.txt");
  EXPECT_EQ(files[1], "/tmp/caf\xC3\xA9.wmf");
  EXPECT_EQ(at.x, 10);
  EXPECT_EQ(at.y, 5);
  // Outside the child, over a window that does not accept them: refused.
  EXPECT_FALSE(DropOn(top, QPoint(over_child.x() - 40, over_child.y() - 30), urls));
  EXPECT_FALSE(DropOn(top, over_child, {QUrl("https://example.org/y")}));
  DragAcceptFiles(child, FALSE);
  EXPECT_FALSE(DropOn(top, over_child, urls));
  EXPECT_EQ(Recorder::Get().Only({WM_DROPFILES}).size(), 1u);
  EXPECT_EQ(DragQueryFile(nullptr, 0xFFFFFFFFu, nullptr, 0), 0u);
}

// The addresses a desktop may drop: only those naming a file of this machine
// by an absolute path become file names, percent-decoded.
TEST_F(DropFilesTest, OnlyAbsolutePathsOfThisMachineAreDropped) {
  HWND top = Make();
  std::vector<std::string> files;
  On(top, WM_DROPFILES, [&](HWND, UINT, WPARAM w, LPARAM) -> LRESULT {
    auto drop = reinterpret_cast<HDROP>(w);
    const UINT n = DragQueryFile(drop, 0xFFFFFFFFu, nullptr, 0);
    for (UINT i = 0; i < n; ++i) {
      std::string name(DragQueryFile(drop, i, nullptr, 0), '\0');
      DragQueryFile(drop, i, name.data(), static_cast<UINT>(name.size() + 1));
      files.push_back(name);
    }
    DragFinish(drop);
    return 0;
  });
  DragAcceptFiles(top, TRUE);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const QList<QUrl> urls{
      QUrl("file://localhost/tmp/near.wmf"),
      QUrl(QStringLiteral("file://%1/tmp/here.wmf").arg(QString::fromLocal8Bit(host))),
      QUrl("file://faraway.example/tmp/far.wmf"),
      QUrl("file:///tmp/cut%00.txt/../../etc/passwd"),
      QUrl("file:relative.wmf"),
      QUrl("file:///tmp/caf%C3%A9%20%2541.wmf"),
  };
  EXPECT_TRUE(DropOn(top, QPoint(20, 20), urls));
  EXPECT_EQ(files, (std::vector<std::string>{"/tmp/near.wmf", "/tmp/here.wmf",
                                             "/tmp/caf\xC3\xA9 %41.wmf"}));
  // Nothing of this machine in the drop: refused.
  files.clear();
  EXPECT_FALSE(DropOn(top, QPoint(20, 20), {QUrl("file://faraway.example/tmp/far.wmf")}));
  EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace kelto::ui
