// QPainter::drawText as a peer for the text benchmark, behind an interface
// without Qt types.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelto::ui::peer {

// A page in memory (32-bit pixels) on which QPainter draws lines of text
// with the Liberation Sans face at a pixel size, without antialiasing.
class QtTextPage {
 public:
  QtTextPage(int width, int height, int pixel_size, int line_height,
             const std::vector<std::string>& utf8_lines);
  ~QtTextPage();
  // Clears the page to white and draws every line, one drawText call each.
  void Draw();
  // Dark pixels on the page (a check that something was drawn).
  long Inked() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::ui::peer
