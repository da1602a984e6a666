// The call log of a recording DC: one line per call, "Name(arg,arg,...)".
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>

#include "platform/ui/src/gdi_internal.h"

namespace kelto::ui {

// Wrapper types exist to select a Put overload: a COLORREF is a plain integer type, so passed bare
// it would be logged in decimal.
struct Hex {
  COLORREF value;
};
// The count sets the length, so the text needs no terminating zero.
struct Text {
  const char* text;
  int count;
};
struct Points {
  const POINT* points;
  int count;
};
struct Widths {
  const int* widths;
  int count;
};

inline void Put(std::string& out, int v) { out += std::to_string(v); }
inline void Put(std::string& out, long v) { out += std::to_string(v); }
inline void Put(std::string& out, unsigned v) { out += std::to_string(v); }
inline void Put(std::string& out, unsigned long v) { out += std::to_string(v); }
inline void Put(std::string& out, const char* s) { out += s; }
// Six digits are the normal form; the second snprintf overwrites them only when the top byte is
// set. 0xFF gives #0000FF, 0x01000005 gives #01000005.
inline void Put(std::string& out, Hex c) {
  char b[16];
  std::snprintf(b, sizeof b, "#%06X", static_cast<unsigned>(c.value & 0xFFFFFF));
  if (c.value >> 24) std::snprintf(b, sizeof b, "#%08X", static_cast<unsigned>(c.value));
  out += b;
}
inline void Put(std::string& out, const RECT* r) {
  if (r == nullptr) {
    out += "null";
    return;
  }
  out += "{" + std::to_string(r->left) + "," + std::to_string(r->top) + "," +
         std::to_string(r->right) + "," + std::to_string(r->bottom) + "}";
}
// Escaping keeps a log line on one line of plain ASCII: a newline becomes \x0A, and quotes and
// backslashes get a backslash. The unsigned char cast keeps bytes from 0x80 up from comparing as
// negative.
inline void Put(std::string& out, Text t) {
  out += '"';
  for (int i = 0; t.text != nullptr && i < t.count; ++i) {
    const auto c = static_cast<unsigned char>(t.text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}
inline void Put(std::string& out, Points p) {
  out += "[";
  for (int i = 0; p.points != nullptr && i < p.count; ++i) {
    if (i) out += ",";
    out += "(" + std::to_string(p.points[i].x) + "," + std::to_string(p.points[i].y) + ")";
  }
  out += "]";
}
inline void Put(std::string& out, Widths w) {
  // Null is logged differently from an empty array, which gives [].
  if (w.widths == nullptr) {
    out += "null";
    return;
  }
  out += "[";
  for (int i = 0; i < w.count; ++i) {
    if (i) out += ",";
    out += std::to_string(w.widths[i]);
  }
  out += "]";
}

template <class... Args>
void Rec(DeviceContext* dc, const char* name, Args... args) {
  if (dc == nullptr || !dc->recording) return;
  std::string line = name;
  line += "(";
  // The comma fold runs left to right and clears first after the first argument, so Rec(dc, "F",
  // 1, 2) logs F(1,2).
  bool first = true;
  ((line += first ? "" : ",", first = false, Put(line, args)), ...);
  line += ")";
  dc->log.push_back(std::move(line));
}

}  // namespace kelto::ui
