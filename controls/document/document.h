// The Document control's window: the class "Kelto Document", the instance
// record every Document window owns, and its window procedure.
//
// Built so far: the instance with its pool and view metrics, creation,
// sizing, focus and the caret, destruction, the host's handler, keys,
// batched typing and clicks reported to the host. The record model, layout,
// drawing, hit testing and the editing commands are not built yet: the view
// holds no records, keys and typed text reach the host but change nothing.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "controls/document/doc_fonts.h"
#include "controls/document/record_model.h"
#include "controls/panes/wallpaper.h"
#include "controls/ktctrl.h"
#include "manager/ibxmgr.h"
#include "lib/uiutil/pool.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

namespace kelto::ctl {

inline constexpr const char* kDocumentClass = "Kelto Document";
inline constexpr int32_t kDocDefaultZoom = 120;
inline constexpr int32_t kDocScrollRange = 0x4000;
inline constexpr int kDocCharBatch = 128;  // bytes typed per insertion at most
// The private scroll-step messages Document_VScroll and Document_HScroll
// post (wParam the scroll code).
inline constexpr ui::UINT kDocVScrollStep = 1025;  // WM_USER + 1
inline constexpr ui::UINT kDocHScrollStep = 1026;  // WM_USER + 2

// State flags.
inline constexpr uint32_t kDocDragging = 1;
inline constexpr uint32_t kDocFocused = 2;
// Display flags.
inline constexpr uint32_t kDocUpdate = 1u << 0;
inline constexpr uint32_t kDocShowHidden = 1u << 1;
inline constexpr uint32_t kDocShowCodes = 1u << 2;
inline constexpr uint32_t kDocShowFields = 1u << 3;
inline constexpr uint32_t kDocShowHighlighters = 1u << 4;
inline constexpr uint32_t kDocShowLinks = 1u << 5;
inline constexpr uint32_t kDocPrinting = 1u << 6;
inline constexpr uint32_t kDocPaintObjectsIdle = 1u << 9;
inline constexpr uint32_t kDocObjectsNow = 1u << 10;
inline constexpr uint32_t kDocObjectsWaiting = 1u << 11;
inline constexpr uint32_t kDocKeyHeld = 1u << 12;

// One per window, from WM_CREATE to WM_DESTROY (a block of the default
// pool; everything else of the window lives in its own pool).
struct DocumentInstance {
  ui::HWND window = nullptr;
  uiutil::Pool* pool = nullptr;        // the window's records; destroyed with it
  char decimal = '.';                  // decimal tab character
  int32_t text_x = 0, text_y = 0;      // the view's origin in the window
  int32_t client_width = 0, client_height = 0;
  uint32_t state = 0;                  // kDocDragging, kDocFocused
  ControlEventHandler handler = nullptr;  // null: the built-in one
  intptr_t user = 0;
  ui::HPALETTE palette = nullptr;
  uint32_t edit_flags = 1;             // bit 0 show the selection, bit 1 read-only
  int32_t zoom = kDocDefaultZoom;
  uint32_t display = kDocUpdate | kDocShowFields | kDocShowHighlighters | kDocShowLinks | kDocObjectsNow;
  int32_t record_set_mode = 1;         // all records
  uint32_t empty_page = 0;             // the page has no records
  uint32_t page_records = 1;
  int32_t dc_uses = 0;
  ui::HDC dc = nullptr;                // the window DC while dc_uses > 0
  int32_t ppi_x = 96, ppi_y = 96;      // pixels per inch
  int32_t zoomed_ppi_x = 0, zoomed_ppi_y = 0;
  ui::RECT view{};                     // the visible part of the view, px
  int32_t gutter = 0;                  // blank strip left of the text, px
  uint32_t scroll_time = 0;
  int32_t scroll_step_x = 0, scroll_step_y = 0;
  ui::RECT caret{};                    // x, y, width, height of the caret
  char typed[kDocCharBatch] = {};      // the batch being collected
  int typed_count = 0;

  // The record model.
  mgr::NfoInfobase infobase = nullptr;  // the page's infobase, or none
  mgr::NfoPage page = nullptr;          // the binder page shown, or none
  void* infobase_events = nullptr;      // registration of the infobase's event handler
  void* page_events = nullptr;          // registration of the page's event handler
  class SpellChecker* language = nullptr;  // the infobase's language services (a counted share)
  std::list<std::unique_ptr<DocRecord>> records;  // loaded records, in page index order
  DocRecord* first_visible = nullptr;
  DocRecord* last_visible = nullptr;
  DocRecord* caret_record = nullptr;    // the record of the caret's items
  DocRecord* caret_end = nullptr;       // the records of the selection's ends
  DocRecord* anchor_end = nullptr;
  uint32_t caret_offset = 0;            // the selection's ends: offsets in caret_end and anchor_end
  uint32_t anchor_offset = 0;
  int32_t selection_kind = 0;           // 0 text range, 1 one object, 2 a block of cells

  // The layout's view: the loaded records stand one below the other from
  // records_top (view px); the view rectangle moves over them.
  int32_t records_top = 0;              // view y of the first loaded record's top
  uint64_t lines_broken = 0;            // lines broken so far (a statistic: what an edit cost)
  // The cascade's defaults, for a level that cannot be read.
  ParaFormatRecord default_para = Doc_DefaultParaFormat();
  CharStyleRecord default_char = Doc_DefaultCharFormat();
  LevelFormatRecord default_level{sizeof(LevelFormatRecord), 0, {}};

  // The device context layer.
  ui::HGDIOBJ saved_font = nullptr;  // the font not selected now (see Doc_GetDC)
  DocFontCache fonts;
  ui::HRGN clip = nullptr;           // the clip region this layer made, or none
  DocWallpaper wallpaper;            // the infobase's "WPD" picture or the host's bitmap
};

// The class, registered by the library's start; its unregistration.
bool Document_RegisterClass(ui::HINSTANCE instance);
void Document_UnregisterClass(ui::HINSTANCE instance);
ui::LRESULT Document_WndProc(ui::HWND window, ui::UINT message, ui::WPARAM wparam, ui::LPARAM lparam);
// The instance of a Document window, or null.
DocumentInstance* Doc_Instance(ui::HWND window);
// Raises an event at the host.
intptr_t Doc_Event(DocumentInstance& doc, int32_t event, intptr_t a, intptr_t b);

}  // namespace kelto::ctl
