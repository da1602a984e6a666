// An in-memory dialog template written field by field for tests and test
// programs, independent of the layer's own writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/controls.h"

namespace kelto::ui::testing {

// Packs a dialog header and then its controls into one growing byte vector, low byte first, in the
// layout of DLGTEMPLATE. The constructor writes the header with a control count of zero and
// remembers where that count lies; Item appends one control and raises the count in place, so the
// bytes form a whole template between calls. The pointer from get() leads into the vector, so
// fetch it after the last Item: a later one may move the bytes.
class TemplateBuilder {
 public:
  TemplateBuilder(DWORD style, RECT r, const std::string& title, WORD points = 8,
                  const std::string& face = "MS Sans Serif") {
    // DS_SETFONT tells the reader that a point size and a face follow the title, so it hangs on
    // the same test that writes them below.
    Dword(style | (points ? DS_SETFONT : 0));
    Dword(0);
    count_at_ = bytes_.size();
    Word(0);
    Word(static_cast<WORD>(r.left));
    Word(static_cast<WORD>(r.top));
    Word(static_cast<WORD>(r.right - r.left));
    Word(static_cast<WORD>(r.bottom - r.top));
    Word(0);
    Word(0);
    String(title);
    if (points) {
      Word(points);
      String(face);
    }
  }
  // `cls` is one of the standard ordinals, or 0 with `class_name`.
  TemplateBuilder& Item(DWORD style, RECT r, WORD id, WORD cls, const std::string& text,
                        const std::string& class_name = "") {
    while (bytes_.size() % 4) bytes_.push_back(0);
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    Word(static_cast<WORD>(r.left));
    Word(static_cast<WORD>(r.top));
    Word(static_cast<WORD>(r.right - r.left));
    Word(static_cast<WORD>(r.bottom - r.top));
    Word(id);
    if (cls) {
      Word(0xFFFF);
      Word(cls);
    } else {
      String(class_name);
    }
    String(text);
    Word(0);
    const WORD n = static_cast<WORD>(bytes_[count_at_] | (bytes_[count_at_ + 1] << 8)) + 1;
    bytes_[count_at_] = static_cast<uint8_t>(n);
    bytes_[count_at_ + 1] = static_cast<uint8_t>(n >> 8);
    return *this;
  }
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(bytes_.data()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void Word(WORD v) {
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Dword(DWORD v) {
    Word(static_cast<WORD>(v));
    Word(static_cast<WORD>(v >> 16));
  }
  void String(const std::string& s) {
    // The unsigned type keeps 0xE9 as the word 0x00E9; a signed char would widen to 0xFFE9.
    for (unsigned char c : s) Word(c);
    Word(0);
  }
  std::vector<uint8_t> bytes_;
  size_t count_at_ = 0;
};

}  // namespace kelto::ui::testing
