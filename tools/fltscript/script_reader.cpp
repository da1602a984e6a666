// TF scripts and traces.
#include "tools/fltscript/script_reader.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filters/api/tf_codes.h"

namespace kelto::flt::script {

namespace {

bool ReadText(std::string_view s, size_t* i, std::string* out, std::string* error) {
  ++*i;  // the opening quote
  for (; *i < s.size(); ++*i) {
    char c = s[*i];
    if (c == '"') {
      ++*i;
      return true;
    }
    if (c == '\\' && *i + 1 < s.size()) {
      c = s[++*i];
      switch (c) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'x': {
          if (*i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[*i + 1])) ||
              !std::isxdigit(static_cast<unsigned char>(s[*i + 2]))) {
            *error = "bad \\x escape";
            return false;
          }
          out->push_back(static_cast<char>(std::strtoul(std::string(s.substr(*i + 1, 2)).c_str(),
                                                        nullptr, 16)));
          *i += 2;
          break;
        }
        default: out->push_back(c); break;
      }
      continue;
    }
    out->push_back(c);
  }
  *error = "text without its closing quote";
  return false;
}

}  // namespace

bool ParseLine(std::string_view s, Line* out, std::string* error) {
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  };
  skip();
  size_t start = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
  const std::string word(s.substr(start, i - start));
  if (word.empty()) {
    *error = "no code";
    return false;
  }
  if (std::isdigit(static_cast<unsigned char>(word[0]))) {
    char* end = nullptr;
    out->code = static_cast<uint32_t>(std::strtoul(word.c_str(), &end, 10));
    if (*end) {
      *error = "bad code number";
      return false;
    }
  } else {
    out->code = TfCodeFromName(word);
    if (out->code == 0) {
      *error = "unknown code " + word;
      return false;
    }
  }
  for (;;) {
    skip();
    if (i >= s.size()) return true;
    if (s[i] == '"') {
      std::string text;
      if (!ReadText(s, &i, &text, error)) return false;
      if (!out->has_text) {
        out->has_text = true;
        out->text = std::move(text);
      } else if (!out->has_num_text) {
        out->has_num_text = true;
        out->num_text = std::move(text);
      } else {
        *error = "too many texts";
        return false;
      }
      continue;
    }
    start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::string number(s.substr(start, i - start));
    char* end = nullptr;
    const long long n = std::strtoll(number.c_str(), &end, 0);
    if (number.empty() || *end) {
      *error = "bad argument " + number;
      return false;
    }
    out->num = static_cast<uintptr_t>(n);
  }
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

// Codes whose pointer argument is a record, and whose number is one.
bool PtrIsRecord(uint32_t code) {
  switch (code) {
    case TF_JUMP_LINK: case TF_OBJECT_LINK: case TF_POPUP_LINK: case TF_PROGRAM_LINK:
    case TF_QUERY_LINK: case TF_ENDNOTE_LINK: case TF_DEFINE_NAMED_POPUP: case TF_NOTE:
    case TF_STATUS_UPDATE: case TF_CHAR_ATTR_FLAGS: case TF_PARAFORMAT: case TF_CHARFORMAT:
    case TF_BEGIN_TABLE: case TF_END_TABLE: case TF_BEGIN_CELL: case TF_CELLFORMAT:
    case TF_COLBRK: case TF_OK_CLASS_OBJECT: case TF_DEFINE_CLASS_OBJECT:
    case TF_RENAME_CLASS_OBJECT: case TF_REMOVE_CLASS_OBJECT: case TF_31_OBJECT:
    case TF_CLASS_OBJECT: case TF_RECONCILE_OPTION: case TF_PROPERTY_HITLIST:
    case TF_RESERVED_D1: case TF_31_TITLE_PAGE:
      return true;
    default:
      return false;
  }
}

bool NumIsText(uint32_t code) {
  switch (code) {
    case TF_NFO_PATHNAME: case TF_INCLUDE_FILE: case TF_NAMED_POPUP_LINK: case TF_DATA_LINK:
    case TF_SCRIPT_LINK: case TF_ENDNOTE_LINK: case TFX_NFOLINK: case TF_COMMAND_LINK:
    case TF_WWW_URL_LINK:
      return true;
    default:
      return code >= TF_RENAME_LEVEL && code <= TF_RENAME_CLASS_OBJECT;
  }
}

bool NumIsRecord(uint32_t code) {
  switch (code) {
    case TF_RECORD_NEW: case TF_LEVEL_STYLE: case TF_PARA_STYLE: case TF_CHAR_STYLE:
    case TF_RESERVED3: case TF_FIELD: case TF_PEN: case TF_DEFINE_PROPERTY:
    case TF_RESERVED_D3: case TF_RESERVED_D4: case TF_GROUP: case TF_DEFINE_GROUP:
    case TF_KELTO_OBJECT: case TF_OLE_OBJECT: case TF_31_OBJECT: case TF_CLASS_OBJECT:
      return true;
    default:
      return (code >= TF_OK_KELTO_OBJECT && code <= TF_DEFINE_CLASS_OBJECT) ||
             code == TF_JUMPDEST || code == TF_BOOKMARK || code == TF_JUMP_LINK;
  }
}

}  // namespace

std::string TraceLine(uint32_t code, const void* ptr, uintptr_t num) {
  std::string_view name = TfCodeName(code);
  std::string line = name.empty() ? std::to_string(code) : std::string(name);
  if (ptr) {
    if (PtrIsRecord(code)) {
      line += " <record>";
    } else if (code == TF_TEXT && num) {
      line += " " + Quote(std::string_view(static_cast<const char*>(ptr), num));
      return line;
    } else {
      line += " " + Quote(static_cast<const char*>(ptr));
    }
  }
  if (num) {
    if (NumIsText(code)) line += " " + Quote(reinterpret_cast<const char*>(num));
    else if (NumIsRecord(code) && num > 0xFFFF) line += " <record>";
    else line += " " + std::to_string(num);
  }
  return line;
}

}  // namespace kelto::flt::script
