// The message scheme: heads, texts with their inserts, the last error and
// the failure flag, positions and the texts of error codes.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "filters/api/src/internal.h"
#include "platform/resources/resources.h"
#include "platform/sys/format_message.h"

namespace kelto::flt {

namespace {

// The process's last error: set only by severity-1 messages.
char g_last_error[1536] = {};
// Kept apart from the text: ClearFailure resets only this flag, and IbxFlt_GetErrorA then ignores
// whatever text is still stored.
bool g_failure = false;

}  // namespace

void ClearFailure() { g_failure = false; }
bool FailureLogged() { return g_failure; }

std::string Printable(std::string_view text, size_t max) {
  std::string out(text.substr(0, std::min(text.size(), max)));
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative
  // and be blanked along with the control characters.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

// For "@IbxFlt:2034,CI; text" the module is "IbxFlt:", the code 2034, the severity 2, the flags
// kHeadC and kHeadI, and the text "text". The text is a view into the argument, so the message
// must outlive the returned head.
MessageHead ParseMessageHead(std::string_view m) {
  MessageHead head;
  // A message without a head keeps severity 0 and therefore never touches the last error.
  if (m.empty() || m[0] != '@') {
    head.text = m;
    return head;
  }
  head.has_head = true;
  size_t i = 1;
  if (i < m.size() && !std::isdigit(static_cast<unsigned char>(m[i]))) {
    // The module name stops at ':' or ';' or after 30 characters; a colon found there is taken
    // into the name.
    size_t end = i;
    while (end < m.size() && m[end] != ':' && m[end] != ';' && end - i < 30) ++end;
    if (end < m.size() && m[end] == ':') ++end;  // the module keeps its colon
    head.module = std::string(m.substr(i, end - i));
    i = end;
  }
  if (i < m.size() && std::isdigit(static_cast<unsigned char>(m[i]))) head.severity = m[i] - '0';
  while (i < m.size() && std::isdigit(static_cast<unsigned char>(m[i])))
    head.code = head.code * 10 + (m[i++] - '0');
  while (i < m.size() && m[i] == ' ') ++i;
  if (i < m.size() && m[i] == ',') ++i;
  // Unknown letters are passed over. Without a ';' the loop consumes the rest and the text is
  // empty.
  for (; i < m.size() && m[i] != ';'; ++i) {
    switch (m[i]) {
      case 'L': head.flags |= kHeadL; break;
      case 'C': head.flags |= kHeadC; break;
      case 'I': head.flags |= kHeadI; break;
      case 'N': head.flags |= kHeadN; break;
      case 'P': head.flags |= kHeadP; break;
      case 'D': head.flags |= kHeadD; break;
      case 'F': head.flags |= kHeadF; break;
      default: break;
    }
  }
  if (i < m.size()) ++i;                      // the ';'
  if (i < m.size() && m[i] == ' ') ++i;      // one blank
  head.text = m.substr(std::min(i, m.size()));
  return head;
}

const char* SeverityWord(int severity) {
  static const char* const kWords[] = {"", "Failure", "Error", "Warning", "Notice", "Debug"};
  return severity >= 1 && severity <= 5 ? kWords[severity] : "";
}

namespace {

// Fills the %-conversions of a message text with two inserts. Message texts
// are the interface's and the tools' own, never outside data; a conversion
// reads its insert as its letter says (s a text, c d i u x X a number).
std::string FillConversions(std::string_view text, FltInsert a, FltInsert b) {
  std::string out;
  const FltInsert inserts[2] = {a, b};
  int next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // "%%" gives one percent sign and uses up no insert.
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // The directive is rebuilt from flags, width and precision. Length letters are dropped because
    // the code adds its own to match the argument it passes: "%-5ld" becomes "%-5lld".
    size_t j = i + 1;
    std::string directive = "%";
    while (j < text.size() && std::strchr("-+ #0", text[j])) directive += text[j++];
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) directive += text[j++];
    if (j < text.size() && text[j] == '.') {
      directive += text[j++];
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
        directive += text[j++];
    }
    while (j < text.size() && (text[j] == 'l' || text[j] == 'h')) ++j;
    // An unsupported conversion is copied as written and uses up no insert. For "%5q" the "%5" is
    // copied here, and stepping back to j - 1 makes the loop go on with the "q".
    if (j >= text.size() || !std::strchr("sdiuxXc", text[j]) || directive.size() > 12) {
      out += text.substr(i, j - i);
      i = j - 1;
      continue;
    }
    const char conversion = text[j];
    // There are only two inserts; a third conversion gets 0, which prints as "(null)" for a text
    // and 0 for a number.
    const FltInsert value = next < 2 ? inserts[next] : 0;
    ++next;
    char piece[1100];
    if (conversion == 's') {
      const char* s = reinterpret_cast<const char*>(value);
      std::snprintf(piece, sizeof piece, (directive + "s").c_str(), s ? s : "(null)");
    } else if (conversion == 'c') {
      std::snprintf(piece, sizeof piece, (directive + "c").c_str(), static_cast<int>(value));
    } else if (conversion == 'd' || conversion == 'i') {
      // Only the low 32 bits count, read as signed: 0xFFFFFFFF prints as -1.
      std::snprintf(piece, sizeof piece, (directive + "lld").c_str(),
                    static_cast<long long>(static_cast<int32_t>(value)));
    } else {
      // The same low 32 bits read as unsigned: 0xFFFFFFFF prints as 4294967295 with u and as
      // ffffffff with x.
      std::snprintf(piece, sizeof piece, (directive + "ll" + conversion).c_str(),
                    static_cast<unsigned long long>(static_cast<uint32_t>(value)));
    }
    out += piece;
    i = j;
  }
  return out;
}

}  // namespace

std::string FormatMessageText(const MessageHead& head, FltInsert a, FltInsert b) {
  if ((head.flags & kHeadI) && a != 0) return FillConversions(head.text, a, b);
  if (head.flags & kHeadF) {
    // Numbered inserts take the inserts as texts.
    const char* ta = reinterpret_cast<const char*>(a);
    const char* tb = reinterpret_cast<const char*>(b);
    const sys::MessageArg args[2] = {sys::MessageArg(ta ? ta : ""), sys::MessageArg(tb ? tb : "")};
    char buffer[1536];
    sys::FormatMessage(buffer, head.text, args);
    return buffer;
  }
  return std::string(head.text);
}

void SetLastErrorFromMessage(const MessageHead& head, FltInsert a, FltInsert b) {
  if (head.severity != 1) return;
  g_failure = true;
  // The limit leaves one byte of g_last_error for the terminating zero, which the copy below
  // includes.
  const std::string text = Printable(FormatMessageText(head, a, b), sizeof g_last_error - 1);
  std::memcpy(g_last_error, text.c_str(), text.size() + 1);
}

std::string LoadText(TOOLSESSION* session, uint32_t id) {
  // Zeroed beforehand, so a load that writes nothing yields an empty text.
  char buffer[256] = {};
  IbxFlt_LoadStringA(session, id, buffer, sizeof buffer);
  return buffer;
}

std::string ErrorCodeText(TOOLSESSION* session, int32_t code) {
  // Code -905 reads string 905; codes such as 5 or -950 fall back to string 901.
  const uint32_t id = code <= -901 && code >= -919 ? static_cast<uint32_t>(-code) : 901;
  return LoadText(session, id);
}

void LogId(TOOLSESSION* session, FLTSESSION* fs, uint32_t id, FltInsert a, FltInsert b) {
  const std::string text = LoadText(session, id);
  LogText(session, fs, nullptr, text.c_str(), a, b);
}

void LogIdError(TOOLSESSION* session, FLTSESSION* fs, uint32_t id, FltInsert a, int32_t code) {
  // A text insert is carried as an address and read back as a pointer, so this string has to live
  // until LogId returns.
  const std::string error = ErrorCodeText(session, code);
  LogId(session, fs, id, a, InsertText(error.c_str()));
}

std::string FormatPosition(const FLTPOSINFO& pos, size_t buffer_size) {
  char buffer[64];
  switch (pos.kind) {
    case kPosText:
      // This kind is cut to 126 characters whatever buffer_size says.
      return pos.text ? std::string(pos.text).substr(0, 126) : std::string();
    case kPosFormat: {
      std::string out;
      const char* f = pos.text ? pos.text : "";
      for (size_t i = 0; f[i]; ++i) {
        if (f[i] != '%' || !f[i + 1]) {
          out += f[i];
          continue;
        }
        const char c = f[++i];
        switch (c) {
          case 'C': out += std::to_string(pos.column); break;
          case 'F': out += std::string(FileNamePart(pos.file ? pos.file : "")); break;
          case 'I': out += std::to_string(pos.item); break;
          case 'L': out += std::to_string(pos.line); break;
          case 'O': out += std::to_string(pos.number); break;
          case 'R': out += std::to_string(pos.record); break;
          case 'P': {
            const size_t n = pos.file ? std::strlen(pos.file) : 0;
            // The full path is added only to a large enough buffer, with 128 characters kept for
            // the rest: size 250 admits paths up to 122 characters, and the default size of 128
            // drops them.
            if (buffer_size >= 250 && n + 128 <= buffer_size) out += pos.file ? pos.file : "";
            break;
          }
          case '%': out += '%'; break;
          default: out += '%'; out += c; break;
        }
      }
      // buffer_size counts the terminating zero, so 128 allows 127 characters.
      return out.substr(0, buffer_size ? buffer_size - 1 : 0);
    }
    case kPosLineColumn:
      std::snprintf(buffer, sizeof buffer, "(%u, %u)", pos.line, pos.column);
      return buffer;
    case kPosNumber:
      std::snprintf(buffer, sizeof buffer, "(%u)", pos.number);
      return buffer;
    case kPosRecord:
      std::snprintf(buffer, sizeof buffer, "(Record# %u)", pos.record);
      return buffer;
    default:
      return {};
  }
}

}  // namespace kelto::flt

extern "C" const char* IbxFlt_GetErrorA() {
  using namespace kelto::flt;
  // Both conditions are needed: the flag hides a text left from before ClearFailure, and the
  // second test covers a failure whose text came out empty.
  if (!g_failure || g_last_error[0] == '\0') return "Error, No message set";
  return g_last_error;
}
