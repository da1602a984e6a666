// The message formatter.
#include "platform/sys/format_message.h"

#include <algorithm>
#include <limits>

namespace kelto::sys {

namespace {

// Writes into the caller's buffer, keeping the last byte for the NUL.
class Output {
 public:
  explicit Output(std::span<char> out) : out_(out) {}

  bool full() const { return length_ + 1 >= out_.size(); }
  size_t length() const { return length_; }

  void Put(char c) {
    if (!full()) out_[length_++] = c;
  }
  void Put(std::string_view s) {
    const size_t room = full() ? 0 : out_.size() - 1 - length_;
    const size_t n = std::min(room, s.size());
    std::copy_n(s.data(), n, out_.data() + length_);
    length_ += n;
  }
  void Repeat(char c, size_t count) {
    while (count-- > 0 && !full()) out_[length_++] = c;
  }
  size_t Finish() {
    if (!out_.empty()) out_[length_] = '\0';
    return length_;
  }

 private:
  std::span<char> out_;  // the caller's buffer
  size_t length_ = 0;    // characters written, below out_.size()
};

// A parsed "!...!" conversion.
struct Conversion {
  bool left = false;   // '-'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool zero = false;   // '0'
  bool alt = false;    // '#'
  size_t width = 0;
  bool has_precision = false;
  size_t precision = 0;
  bool wide = false;   // a 64-bit size: ll or I64
  char type = 's';
};

// Reads a decimal run, saturating far beyond any buffer.
size_t ReadCount(std::string_view s, size_t& i) {
  size_t value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    value = std::min<size_t>(value * 10 + static_cast<size_t>(s[i] - '0'), 1u << 30);
    ++i;
  }
  return value;
}

bool ParseConversion(std::string_view text, Conversion& conv) {
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-') conv.left = true;
    else if (c == '+') conv.plus = true;
    else if (c == ' ') conv.space = true;
    else if (c == '0') conv.zero = true;
    else if (c == '#') conv.alt = true;
    else break;
  }
  conv.width = ReadCount(text, i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    conv.has_precision = true;
    conv.precision = ReadCount(text, i);
  }
  const std::string_view rest = text.substr(i);
  std::string_view size;
  for (std::string_view s : {"I64", "I32", "ll", "h", "l"}) {
    if (rest.starts_with(s)) {
      size = s;
      break;
    }
  }
  conv.wide = size == "I64" || size == "ll";
  const std::string_view type = rest.substr(size.size());
  if (type.size() != 1) return false;
  conv.type = type[0];
  return std::string_view("scdiuxXo").find(conv.type) != std::string_view::npos;
}

// Writes prefix, `zeros` zeros and body, padded with blanks to the
// conversion's width (on the right with '-').
void PutField(Output& out, const Conversion& conv, std::string_view prefix, size_t zeros,
              std::string_view body) {
  const size_t length = prefix.size() + zeros + body.size();
  const size_t pad = conv.width > length ? conv.width - length : 0;
  if (!conv.left) out.Repeat(' ', pad);
  out.Put(prefix);
  out.Repeat('0', zeros);
  out.Put(body);
  if (conv.left) out.Repeat(' ', pad);
}

void PutText(Output& out, const Conversion& conv, std::string_view text) {
  text = text.substr(0, text.find('\0'));  // the output is one C string
  if (conv.has_precision) text = text.substr(0, std::min(conv.precision, text.size()));
  PutField(out, conv, {}, 0, text);
}

void PutNumber(Output& out, const Conversion& conv, const MessageArg& arg) {
  // A 32-bit conversion sees a number that fits in 32 bits as a 32-bit word
  // (-1 under "!u!" is 4294967295); a larger one is written whole.
  const int64_t s = arg.as_signed();
  const uint64_t u = arg.as_unsigned();
  const bool fits32 = arg.is_signed() ? (s >= std::numeric_limits<int32_t>::min() &&
                                         s <= std::numeric_limits<uint32_t>::max())
                                      : u <= std::numeric_limits<uint32_t>::max();
  const bool narrow = !conv.wide && fits32;

  if (conv.type == 'c') {
    // A NUL would end the C string early: like a text that ends at its NUL,
    // it inserts nothing.
    const char c = static_cast<char>(u & 0xFF);
    PutField(out, conv, {}, 0, std::string_view(&c, c == '\0' ? 0 : 1));
    return;
  }
  const bool is_signed_type = conv.type == 'd' || conv.type == 'i' || conv.type == 's';
  bool negative = false;
  uint64_t magnitude;
  if (is_signed_type) {
    // "!s!" over a number writes it in decimal with its own signedness.
    int64_t v = narrow && conv.type != 's' ? static_cast<int32_t>(static_cast<uint32_t>(u)) : s;
    if (conv.type == 's' && !arg.is_signed()) {
      magnitude = u;
    } else {
      negative = v < 0;
      magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    }
  } else {
    magnitude = narrow ? static_cast<uint32_t>(u) : u;
  }

  const unsigned base = conv.type == 'o' ? 8 : (conv.type == 'x' || conv.type == 'X') ? 16 : 10;
  const char* digits = conv.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  char buffer[24];
  size_t n = 0;
  for (uint64_t m = magnitude; m != 0; m /= base) buffer[sizeof buffer - 1 - n++] = digits[m % base];
  std::string_view body(buffer + sizeof buffer - n, n);

  std::string prefix;
  if (negative) prefix = "-";
  else if (is_signed_type && conv.plus) prefix = "+";
  else if (is_signed_type && conv.space) prefix = " ";
  if (conv.alt && magnitude != 0) {
    if (base == 16) prefix += conv.type == 'X' ? "0X" : "0x";
    if (base == 8) prefix += "0";
  }
  // The precision is a minimum count of digits (a zero with precision 0 has
  // none); without one, the '0' flag fills the width with zeros.
  size_t zeros = 0;
  if (conv.has_precision) {
    zeros = conv.precision > n ? conv.precision - n : 0;
  } else if (n == 0) {
    zeros = 1;
  }
  if (conv.zero && !conv.left && !conv.has_precision && conv.width > prefix.size() + n)
    zeros = std::max(zeros, conv.width - prefix.size() - n);
  PutField(out, conv, prefix, zeros, body);
}

}  // namespace

size_t FormatMessage(std::span<char> buffer, std::string_view format,
                     std::span<const MessageArg> args) {
  Output out(buffer);
  format = format.substr(0, format.find('\0'));
  size_t i = 0;
  while (i < format.size() && !out.full()) {
    const char c = format[i];
    if (c != '%') {
      out.Put(c);
      ++i;
      continue;
    }
    const size_t start = i++;
    if (i >= format.size()) {  // a lone '%' at the end stays
      out.Put('%');
      break;
    }
    const char next = format[i];
    if (next == '0') break;
    if (next == 'n') {
      out.Put("\r\n");
      ++i;
      continue;
    }
    if (next < '1' || next > '9') {
      out.Put(next);
      ++i;
      continue;
    }
    size_t number = static_cast<size_t>(next - '0');
    ++i;
    if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      number = number * 10 + static_cast<size_t>(format[i] - '0');
      ++i;
    }
    Conversion conv;
    bool understood = true;
    if (i < format.size() && format[i] == '!') {
      const size_t close = format.find('!', i + 1);
      if (close == std::string_view::npos) {
        understood = false;
        i = format.size();
      } else {
        understood = ParseConversion(format.substr(i + 1, close - i - 1), conv);
        i = close + 1;
      }
    }
    if (!understood || number > args.size()) {
      out.Put(format.substr(start, i - start));
      continue;
    }
    const MessageArg& arg = args[number - 1];
    if (arg.is_text()) PutText(out, conv, arg.text());
    else PutNumber(out, conv, arg);
  }
  return out.Finish();
}

}  // namespace kelto::sys
