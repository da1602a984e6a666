// The message formatter: the system's message texts carry numbered inserts
// that are filled from a list of typed arguments. The syntax:
//   %1 .. %99     insert argument 1..99; with no "!...!" a text ("!s!")
//   %1!fmt!       insert with a printf-like conversion: flags "-+ 0#",
//                 width, ".precision", a size (h, l, ll, I32, I64) and one of
//                 s c d i u x X o ("%2!lu!", "%1!08lx!", "%1!-20s!")
//   %n            a hard line break, CR LF
//   %0            ends the message; no further text is written
//   %%  %.  %!  % the character after the percent sign
// Arguments are typed, so a wrong or missing argument cannot go astray: an
// insert without its argument, or with a conversion that is not understood,
// is written as it stands in the format; a number met by "!s!" is written in
// decimal, a text met by a number conversion is written as it is. Inserted
// text is copied as it is: a '%' in it is never read as a format, so a text
// from outside can be inserted but never passed as the format itself. The
// format and each inserted text end at a NUL, if they hold one, so that the
// output is one C string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelto::sys {

// One argument of a message: a text or a 32- or 64-bit number. A text
// argument refers to the caller's characters, which must live until the
// formatting call returns.
class MessageArg {
 public:
  enum class Kind : uint8_t { kText, kInt32, kUInt32, kInt64, kUInt64 };

  MessageArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  MessageArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  MessageArg(const char* text) : kind_(Kind::kText), text_(text ? text : "") {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  MessageArg(T value)
      : kind_(std::is_signed_v<T> ? (sizeof(T) <= 4 ? Kind::kInt32 : Kind::kInt64)
                                  : (sizeof(T) <= 4 ? Kind::kUInt32 : Kind::kUInt64)),
        bits_(static_cast<uint64_t>(static_cast<std::conditional_t<
                                        std::is_signed_v<T>, int64_t, uint64_t>>(value))) {}

  Kind kind() const { return kind_; }
  bool is_text() const { return kind_ == Kind::kText; }
  bool is_signed() const { return kind_ == Kind::kInt32 || kind_ == Kind::kInt64; }
  std::string_view text() const { return text_; }
  // The number, sign-extended for signed kinds; 0 for a text.
  int64_t as_signed() const { return static_cast<int64_t>(bits_); }
  uint64_t as_unsigned() const { return bits_; }

 private:
  Kind kind_;
  uint64_t bits_ = 0;      // the number, two's complement in 64 bits
  std::string_view text_;  // the text, not owned
};

// Formats `format` with `args` (argument 1 is args[0]) into `out`. The output
// is cut at the buffer's size and always NUL-terminated (nothing is written
// to an empty buffer); answers the number of characters written before the
// NUL. A cut output has exactly out.size() - 1 characters.
size_t FormatMessage(std::span<char> out, std::string_view format,
                     std::span<const MessageArg> args);

}  // namespace kelto::sys
