/*
 * Renders lines of text into an in-memory image and counts the pixels that are not white. The
 * strings are converted to QString once, in the constructor, so Draw spends no time on decoding.
 * The image starts uninitialised, so Draw must run before Inked means anything.
 */
#include "platform/ui/peer/qt_text_peer.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

namespace kelto::ui::peer {

struct QtTextPage::Impl {
  QImage image;
  QFont font;
  int line_height = 0;
  std::vector<QString> lines;
};

QtTextPage::QtTextPage(int width, int height, int pixel_size, int line_height,
                       const std::vector<std::string>& utf8_lines)
    : impl_(std::make_unique<Impl>()) {
  impl_->image = QImage(width, height, QImage::Format_RGB32);
  impl_->font = QFont(QStringLiteral("Liberation Sans"));
  impl_->font.setPixelSize(pixel_size);
  impl_->font.setStyleStrategy(QFont::NoAntialias);
  impl_->line_height = line_height;
  for (const std::string& l : utf8_lines) impl_->lines.push_back(QString::fromStdString(l));
}

// Defined here because unique_ptr needs the complete Impl to delete it.
QtTextPage::~QtTextPage() = default;

void QtTextPage::Draw() {
  QPainter p(&impl_->image);
  p.fillRect(impl_->image.rect(), Qt::white);
  p.setFont(impl_->font);
  p.setPen(Qt::black);
  p.setRenderHint(QPainter::TextAntialiasing, false);
  // drawText takes the baseline, so the first line sits one line height down, not at 0.
  int y = impl_->line_height;
  for (const QString& line : impl_->lines) {
    p.drawText(8, y, line);
    y += impl_->line_height;
  }
}

long QtTextPage::Inked() const {
  long n = 0;
  for (int y = 0; y < impl_->image.height(); ++y) {
    const auto* line = reinterpret_cast<const uint32_t*>(impl_->image.constScanLine(y));
    // The mask drops the unused top byte of RGB32.
    for (int x = 0; x < impl_->image.width(); ++x) n += (line[x] & 0xFFFFFF) != 0xFFFFFF;
  }
  return n;
}

}  // namespace kelto::ui::peer
