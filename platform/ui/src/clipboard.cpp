// The clipboard over the desktop's (Qt's QClipboard). What this process puts
// on it is one mime-data object whose formats and bytes are worked out when
// a consumer asks, so that a format set without data is rendered by its
// owner only then. What another program put on it is read through Qt and
// turned into handles of the system's formats, kept until the clipboard
// changes.

#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/clipboard_internal.h"
#include "platform/ui/src/gdi_internal.h"
#include "platform/ui/src/internal.h"
#include "platform/ui/src/metafile_internal.h"
#include "platform/ui/ui.h"

namespace kelto::ui {
namespace {

inline constexpr UINT kFirstRegistered = 0xC000;
inline constexpr DWORD kAccessDenied = 5;  // ERROR_ACCESS_DENIED
// The MIME type of a registered format: this prefix and the name's bytes in
// hexadecimal (names may hold any character). Other programs of the system
// read it back; it cannot change without breaking them.
inline constexpr const char* kRegisteredMime = "application/x-kelto-format-";
inline constexpr const char* kMetafilePictMime = "application/x-kelto-metafilepict";
inline constexpr const char* kPaletteMime = "application/x-kelto-palette";

// ---------------------------------------------------------------------------
// Conversions at the boundary.

std::string DesktopText(const std::string& text1252) {
  std::string lf;
  for (size_t i = 0; i < text1252.size(); ++i) {
    if (text1252[i] == '\r' && i + 1 < text1252.size() && text1252[i + 1] == '\n') continue;
    lf += text1252[i];
  }
  return sys::Utf8From1252(lf);
}

std::string SystemText(const std::string& utf8) {
  const std::string text = sys::Cp1252FromUtf8(utf8);
  std::string crlf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
    crlf += text[i];
  }
  return crlf;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool Unhex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(sys::Upper1252(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------------------
// Registered formats.

// Formats may be registered and named from any thread.
std::mutex g_names_mutex;

std::vector<std::string>& Names() {
  static auto* names = new std::vector<std::string>();
  return *names;
}

UINT Register(const std::string& name) {
  const std::string key = Upper(name);
  std::lock_guard<std::mutex> lock(g_names_mutex);
  auto& names = Names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (Upper(names[i]) == key) return static_cast<UINT>(kFirstRegistered + i);
  }
  if (names.size() >= 0x3FFF) return 0;
  names.push_back(name);
  return static_cast<UINT>(kFirstRegistered + names.size() - 1);
}

// The name of a registered format, copied: the table may grow meanwhile.
bool NameOf(UINT format, std::string* name) {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  if (format < kFirstRegistered || format - kFirstRegistered >= Names().size()) return false;
  *name = Names()[format - kFirstRegistered];
  return true;
}

// The MIME type a format travels as ("" for none).
QString MimeOf(UINT format) {
  switch (format) {
    case CF_TEXT: return QStringLiteral("text/plain");
    case CF_DIB:
    case CF_BITMAP: return QStringLiteral("image/bmp");
    case CF_METAFILEPICT: return QString::fromLatin1(kMetafilePictMime);
    case CF_PALETTE: return QString::fromLatin1(kPaletteMime);
  }
  std::string name;
  if (NameOf(format, &name))
    return QString::fromLatin1(kRegisteredMime) + QString::fromStdString(Hex(name));
  return {};
}

// The formats a MIME type offered by another program stands for.
std::vector<UINT> FormatsOf(const QString& mime) {
  if (mime == QLatin1String("text/plain") || mime == QLatin1String("text/plain;charset=utf-8"))
    return {CF_TEXT};
  if (mime == QLatin1String("image/bmp") || mime == QLatin1String("image/png") ||
      mime == QLatin1String("application/x-qt-image"))
    return {CF_DIB, CF_BITMAP};
  if (mime == QLatin1String(kMetafilePictMime) || mime == QLatin1String("image/x-wmf"))
    return {CF_METAFILEPICT};
  if (mime == QLatin1String(kPaletteMime)) return {CF_PALETTE};
  if (mime.startsWith(QLatin1String(kRegisteredMime))) {
    std::string name;
    if (Unhex(mime.mid(static_cast<int>(std::strlen(kRegisteredMime))).toStdString(), &name) &&
        !name.empty()) {
      const UINT f = Register(name);
      if (f != 0) return {f};
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Handles and bytes.

std::string GlobalBytes(HANDLE h) {
  const size_t n = GlobalSize(h);
  const void* p = GlobalLock(h);
  std::string out = p != nullptr ? std::string(static_cast<const char*>(p), n) : std::string();
  GlobalUnlock(h);
  return out;
}

HGLOBAL GlobalOf(const std::string& bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes.size());
  if (h == nullptr) return nullptr;
  std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
  GlobalUnlock(h);
  return h;
}

// A packed DIB of a bitmap, 32 bits a pixel.
std::string DibOfBitmap(HBITMAP bitmap) {
  BITMAP bm{};
  if (GetObject(bitmap, sizeof bm, &bm) != static_cast<int>(sizeof bm)) return {};
  BITMAPINFOHEADER header{40, bm.bmWidth, bm.bmHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::string out(40 + size_t{4} * bm.bmWidth * bm.bmHeight, '\0');
  std::vector<uint8_t> info(sizeof(BITMAPINFO) + 256 * sizeof(RGBQUAD));
  std::memcpy(info.data(), &header, 40);
  HDC dc = CreateCompatibleDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, static_cast<UINT>(bm.bmHeight), out.data() + 40,
                              reinterpret_cast<BITMAPINFO*>(info.data()), DIB_RGB_COLORS);
  DeleteDC(dc);
  if (lines != bm.bmHeight) return {};
  std::memcpy(out.data(), &header, 40);
  return out;
}

// The bytes of `format` held in `h`, as they travel.
std::string Serialize(UINT format, HANDLE h) {
  switch (format) {
    case CF_TEXT: {
      std::string text = GlobalBytes(h);
      text = text.substr(0, text.find('\0'));
      return DesktopText(text);
    }
    case CF_DIB:
    case CF_BITMAP: {
      const std::string dib = format == CF_DIB ? GlobalBytes(h) : DibOfBitmap(static_cast<HBITMAP>(h));
      size_t info = 0, bits = 0;
      if (dib.size() < 12 || !DibSizes(dib.data(), &info, &bits) || info > dib.size()) return {};
      // A BMP file: "BM", the file size, two reserved words, the bits' offset.
      std::string file(14, '\0');
      const uint32_t size = static_cast<uint32_t>(14 + dib.size()), offset = static_cast<uint32_t>(14 + info);
      file[0] = 'B';
      file[1] = 'M';
      std::memcpy(file.data() + 2, &size, 4);
      std::memcpy(file.data() + 10, &offset, 4);
      return file + dib;
    }
    case CF_PALETTE: {
      PALETTEENTRY entries[256];
      const UINT n = GetPaletteEntries(static_cast<HPALETTE>(h), 0, 256, entries);
      return std::string(reinterpret_cast<const char*>(entries), n * sizeof(PALETTEENTRY));
    }
    case CF_METAFILEPICT: {
      const std::string block = GlobalBytes(h);
      if (block.size() < sizeof(METAFILEPICT)) return {};
      METAFILEPICT pict;
      std::memcpy(&pict, block.data(), sizeof pict);
      const UINT n = GetMetaFileBitsEx(pict.hMF, 0, nullptr);
      if (n == 0) return {};
      // Mapping mode and extents (three 32-bit words), then the bits.
      std::string out(12 + n, '\0');
      std::memcpy(out.data(), &pict.mm, 4);
      std::memcpy(out.data() + 4, &pict.xExt, 4);
      std::memcpy(out.data() + 8, &pict.yExt, 4);
      GetMetaFileBitsEx(pict.hMF, n, out.data() + 12);
      return out;
    }
  }
  return GlobalBytes(h);
}

void FreeData(UINT format, HANDLE h) {
  if (h == nullptr) return;
  switch (format) {
    case CF_BITMAP:
    case CF_PALETTE: DeleteObject(h); return;
    case CF_METAFILEPICT: {
      if (auto* pict = static_cast<METAFILEPICT*>(GlobalLock(h))) {
        if (GlobalSize(h) >= sizeof(METAFILEPICT)) DeleteMetaFile(pict->hMF);
        GlobalUnlock(h);
      }
      GlobalFree(h);
      return;
    }
  }
  GlobalFree(h);
}

// A handle of `format` from bytes that came from outside (another program):
// checked as any outside bytes are.
HANDLE Deserialize(UINT format, const QString& mime, const QByteArray& bytes) {
  const std::string data(bytes.constData(), static_cast<size_t>(bytes.size()));
  switch (format) {
    case CF_TEXT: {
      const std::string text = SystemText(data);
      return GlobalOf(text + std::string(1, '\0'));
    }
    case CF_DIB:
    case CF_BITMAP: {
      HBITMAP b = nullptr;
      if (mime == QLatin1String("image/bmp")) {
        b = CreateBitmapFromBmpFile(data.data(), data.size());
      } else {
        // Another program's image in a form Qt reads (PNG most often).
        QImage image = QImage::fromData(bytes).convertToFormat(QImage::Format_RGB32);
        if (image.isNull()) return nullptr;
        b = CreateBitmap(image.width(), image.height(), 1, 32, nullptr);
        if (b == nullptr) return nullptr;
        auto* bitmap = ObjectAs<Bitmap>(b, Kind::kBitmap);
        bitmap->image = image;
      }
      if (b == nullptr || format == CF_BITMAP) return b;
      const std::string dib = DibOfBitmap(b);
      DeleteObject(b);
      return dib.empty() ? nullptr : GlobalOf(dib);
    }
    case CF_PALETTE: {
      const size_t n = std::min<size_t>(data.size() / sizeof(PALETTEENTRY), 256);
      if (n == 0) return nullptr;
      std::vector<uint8_t> block(sizeof(LOGPALETTE) + n * sizeof(PALETTEENTRY));
      auto* lp = reinterpret_cast<LOGPALETTE*>(block.data());
      lp->palVersion = 0x300;
      lp->palNumEntries = static_cast<WORD>(n);
      std::memcpy(lp->palPalEntry, data.data(), n * sizeof(PALETTEENTRY));
      return CreatePalette(lp);
    }
    case CF_METAFILEPICT: {
      METAFILEPICT pict{MM_ANISOTROPIC, 0, 0, nullptr};
      std::string bits;
      if (mime == QLatin1String(kMetafilePictMime)) {
        if (data.size() < 12) return nullptr;
        std::memcpy(&pict.mm, data.data(), 4);
        std::memcpy(&pict.xExt, data.data() + 4, 4);
        std::memcpy(&pict.yExt, data.data() + 8, 4);
        bits = data.substr(12);
      } else {
        // A placeable metafile file: its box gives the extents.
        PlaceableHeader header;
        if (!ReadPlaceableHeader(data.data(), data.size(), &header) || header.inch == 0) return nullptr;
        pict.xExt = sys::MulDiv(header.right - header.left, 2540, header.inch);
        pict.yExt = sys::MulDiv(header.bottom - header.top, 2540, header.inch);
        bits = data.substr(PLACEABLE_HEADER_SIZE);
      }
      pict.hMF = SetMetaFileBitsEx(static_cast<UINT>(bits.size()),
                                   reinterpret_cast<const BYTE*>(bits.data()));
      if (pict.hMF == nullptr) return nullptr;
      HGLOBAL h = GlobalOf(std::string(reinterpret_cast<const char*>(&pict), sizeof pict));
      if (h == nullptr) DeleteMetaFile(pict.hMF);
      return h;
    }
  }
  return GlobalOf(data);
}

// ---------------------------------------------------------------------------
// What this process holds.

struct Entry {
  HANDLE handle = nullptr;  // null: to be rendered
  bool rendered = false;
};

class Held;

struct ClipState {
  bool open = false;
  HWND opener = nullptr;
  DWORD open_thread = 0;
  HWND owner = nullptr;          // the window that emptied the clipboard last
  QPointer<Held> held;           // on the clipboard while this process owns it
  bool rendering = false;        // inside WM_RENDERFORMAT: SetClipboardData needs no open
  bool connected = false;
  // Handles made from another program's data, freed when the clipboard changes.
  std::map<UINT, HANDLE> foreign;
};

ClipState& S() {
  static auto* s = new ClipState();
  return *s;
}

void DropForeign() {
  for (auto& [format, handle] : S().foreign) FreeData(format, handle);
  S().foreign.clear();
}

class Held : public QMimeData {
 public:
  ~Held() override {
    for (auto& [format, entry] : entries) FreeData(format, entry.handle);
  }

  QStringList formats() const override {
    QStringList out;
    for (const auto& [format, entry] : entries) {
      const QString mime = MimeOf(format);
      if (mime.isEmpty() || out.contains(mime)) continue;
      out << mime;
      if (format == CF_TEXT) out << QStringLiteral("text/plain;charset=utf-8");
      if (format == CF_METAFILEPICT) out << QStringLiteral("image/x-wmf");
    }
    return out;
  }
  bool hasFormat(const QString& mime) const override { return formats().contains(mime); }

  // The entry of a format, rendered by its owner first when it has no data.
  Entry* Render(UINT format) {
    auto it = entries.find(format);
    if (it == entries.end()) return nullptr;
    if (it->second.handle == nullptr && !it->second.rendered) {
      it->second.rendered = true;  // asked once: a refusal is not asked again
      const HWND owner = S().owner;
      if (owner != nullptr && IsWindow(owner)) {
        const bool was = S().rendering;
        S().rendering = true;
        SendMessage(owner, WM_RENDERFORMAT, format, 0);
        S().rendering = was;
      }
    }
    it = entries.find(format);
    return it != entries.end() && it->second.handle != nullptr ? &it->second : nullptr;
  }

  std::map<UINT, Entry> entries;

 protected:
  QVariant retrieveData(const QString& mime, QMetaType) const override {
    auto* self = const_cast<Held*>(this);
    for (UINT format : FormatsOf(mime)) {
      if (entries.count(format) == 0) continue;
      const Entry* e = self->Render(format);
      if (e == nullptr) continue;
      std::string bytes = Serialize(format, e->handle);
      if (mime == QLatin1String("image/x-wmf") && bytes.size() > 12) {
        // Other programs read a placeable metafile: a box of the extents in
        // hundredths of a millimetre.
        int32_t x = 0, y = 0;
        std::memcpy(&x, bytes.data() + 4, 4);
        std::memcpy(&y, bytes.data() + 8, 4);
        PlaceableHeader h;
        h.inch = 2540;
        h.right = static_cast<int16_t>(std::clamp(x, 0, 32767));
        h.bottom = static_cast<int16_t>(std::clamp(y, 0, 32767));
        uint8_t header[PLACEABLE_HEADER_SIZE];
        WritePlaceableHeader(h, header);
        bytes = std::string(reinterpret_cast<char*>(header), sizeof header) + bytes.substr(12);
      }
      return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }
    return {};
  }
};

QClipboard* Board() {
  EnsureApplication();
  return QGuiApplication::clipboard();
}

// Tells the owner that its data is gone (another program or owner took over).
void LoseOwnership() {
  const HWND owner = S().owner;
  S().owner = nullptr;
  if (owner != nullptr && IsWindow(owner)) SendMessage(owner, WM_DESTROYCLIPBOARD, 0, 0);
}

void Connect() {
  if (S().connected) return;
  S().connected = true;
  QClipboard* board = Board();
  QObject::connect(board, &QClipboard::dataChanged, [] {
    DropForeign();
    // Another program took the clipboard over: Qt has dropped our data.
    if (S().held.isNull() && S().owner != nullptr) LoseOwnership();
  });
}

bool OnGuiThread() {
  if (IsGuiThread()) return true;
  sys::SetLastError(kAccessDenied);
  return false;
}

}  // namespace

BOOL OpenClipboard(HWND owner) {
  if (!OnGuiThread()) return FALSE;
  if (owner != nullptr && !IsWindow(owner)) {
    sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  ClipState& s = S();
  if (s.open && s.open_thread != GetCurrentThreadId()) {
    sys::SetLastError(kAccessDenied);
    return FALSE;
  }
  if (s.open && s.opener != owner) {
    sys::SetLastError(kAccessDenied);
    return FALSE;
  }
  Connect();
  s.open = true;
  s.opener = owner;
  s.open_thread = GetCurrentThreadId();
  return TRUE;
}

BOOL CloseClipboard() {
  ClipState& s = S();
  if (!s.open) {
    sys::SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  s.open = false;
  s.opener = nullptr;
  return TRUE;
}

BOOL EmptyClipboard() {
  ClipState& s = S();
  if (!s.open) {
    sys::SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  // The last owner hears of it before its data goes (it may free what it kept).
  const HWND previous = s.owner;
  s.owner = nullptr;
  if (previous != nullptr && IsWindow(previous)) SendMessage(previous, WM_DESTROYCLIPBOARD, 0, 0);
  auto* held = new Held();
  s.held = held;
  s.owner = s.opener;
  Board()->setMimeData(held);  // Qt owns it from now on, and frees the last one
  DropForeign();
  return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
  ClipState& s = S();
  if (!s.open && !s.rendering) {
    sys::SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return nullptr;
  }
  if (format == 0 || (MimeOf(format).isEmpty() && format != CF_HDROP)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (s.held.isNull()) {
    // Set without emptying first: only the owner of what is there may.
    sys::SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return nullptr;
  }
  Entry& e = s.held->entries[format];
  if (e.handle != nullptr && e.handle != data) FreeData(format, e.handle);
  e.handle = data;
  e.rendered = data != nullptr;
  return data != nullptr ? data : reinterpret_cast<HANDLE>(1);
}

HANDLE GetClipboardData(UINT format) {
  ClipState& s = S();
  if (!s.open && !s.rendering) {
    sys::SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return nullptr;
  }
  if (!s.held.isNull()) {
    // Our own data: the very handle (a paste into the program that copied).
    Entry* e = s.held->Render(format);
    if (e != nullptr) return e->handle;
    // CF_DIB and CF_BITMAP stand in for each other.
    const UINT other = format == CF_DIB ? CF_BITMAP : format == CF_BITMAP ? CF_DIB : 0;
    Entry* o = other != 0 ? s.held->Render(other) : nullptr;
    if (o == nullptr) return nullptr;
    const std::string bmp = Serialize(other, o->handle);
    auto it = s.foreign.find(format);
    if (it != s.foreign.end()) return it->second;
    HANDLE h = Deserialize(format, QStringLiteral("image/bmp"), QByteArray(bmp.data(), static_cast<qsizetype>(bmp.size())));
    if (h != nullptr) s.foreign[format] = h;
    return h;
  }
  auto it = s.foreign.find(format);
  if (it != s.foreign.end()) return it->second;
  const QMimeData* mime = Board()->mimeData();
  if (mime == nullptr) return nullptr;
  for (const QString& type : mime->formats()) {
    const std::vector<UINT> formats = FormatsOf(type);
    if (std::find(formats.begin(), formats.end(), format) == formats.end()) continue;
    QByteArray bytes = mime->data(type);
    if (type == QLatin1String("application/x-qt-image") && mime->hasImage()) {
      // An image Qt holds as an object, not bytes: taken as a PNG.
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::WriteOnly);
      qvariant_cast<QImage>(mime->imageData()).save(&buffer, "PNG");
    }
    if (bytes.isEmpty()) continue;
    HANDLE h = Deserialize(format, type, bytes);
    if (h == nullptr) continue;
    s.foreign[format] = h;
    return h;
  }
  return nullptr;
}

namespace {

// The formats on the clipboard now, in the order they were offered.
std::vector<UINT> Available() {
  std::vector<UINT> out;
  auto add = [&](UINT f) {
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  };
  if (!S().held.isNull()) {
    for (const auto& [format, entry] : S().held->entries) {
      add(format);
      if (format == CF_DIB) add(CF_BITMAP);
      if (format == CF_BITMAP) add(CF_DIB);
    }
    return out;
  }
  const QMimeData* mime = Board()->mimeData();
  if (mime == nullptr) return out;
  for (const QString& type : mime->formats()) {
    for (UINT f : FormatsOf(type)) add(f);
  }
  return out;
}

}  // namespace

BOOL IsClipboardFormatAvailable(UINT format) {
  if (!OnGuiThread()) return FALSE;
  const std::vector<UINT> formats = Available();
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

int CountClipboardFormats() {
  if (!OnGuiThread()) return 0;
  return static_cast<int>(Available().size());
}

UINT EnumClipboardFormats(UINT format) {
  if (!S().open) {
    sys::SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return 0;
  }
  const std::vector<UINT> formats = Available();
  sys::SetLastError(0);
  if (format == 0) return formats.empty() ? 0 : formats.front();
  auto it = std::find(formats.begin(), formats.end(), format);
  if (it == formats.end() || ++it == formats.end()) return 0;
  return *it;
}

int GetPriorityClipboardFormat(const UINT* formats, int count) {
  if (!OnGuiThread()) return -1;
  const std::vector<UINT> available = Available();
  if (available.empty()) return 0;
  for (int i = 0; formats != nullptr && i < count; ++i) {
    if (std::find(available.begin(), available.end(), formats[i]) != available.end())
      return static_cast<int>(formats[i]);
  }
  return -1;
}

UINT RegisterClipboardFormat(const char* name) {
  if (name == nullptr || *name == 0) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Register(name);
}

int GetClipboardFormatName(UINT format, char* name, int size) {
  std::string n;
  if (!NameOf(format, &n) || name == nullptr || size <= 0) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int count = std::min<int>(static_cast<int>(n.size()), size - 1);
  std::memcpy(name, n.data(), static_cast<size_t>(count));
  name[count] = 0;
  return count;
}

void ClipboardOwnerDestroying(HWND hwnd) {
  ClipState& s = S();
  if (hwnd == nullptr || s.owner != hwnd || s.held.isNull()) return;
  bool waiting = false;
  for (const auto& [format, entry] : s.held->entries) waiting |= entry.handle == nullptr && !entry.rendered;
  if (waiting) {
    const bool was = s.rendering;
    s.rendering = true;
    SendMessage(hwnd, WM_RENDERALLFORMATS, 0, 0);
    s.rendering = was;
  }
  // What it did not render is no longer offered: there is no one to ask.
  if (!s.held.isNull()) {
    for (auto it = s.held->entries.begin(); it != s.held->entries.end();) {
      it = it->second.handle == nullptr ? s.held->entries.erase(it) : std::next(it);
    }
  }
  s.owner = nullptr;
}

HWND GetClipboardOwner() { return S().held.isNull() ? nullptr : S().owner; }

HWND GetOpenClipboardWindow() { return S().open ? S().opener : nullptr; }

}  // namespace kelto::ui
