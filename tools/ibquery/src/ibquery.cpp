// The query program's answers over the manager.
#include "tools/ibquery/ibquery.h"

#include <chrono>
#include <cstring>

#include "lib/text/text_codes.h"
#include "platform/sys/text1252.h"

namespace kelto::tools {

namespace {

// Counted in bytes of the UTF-8 text, so Window keeps at most 80 before the hit and 160 from it
// on.
constexpr size_t kExcerptReach = 80;  // characters kept on each side of a first hit

// The record readers of one read, one after another.
struct Collector {
  int32_t shown = 0;
  IbqRecordReader reader;
  std::vector<IbqHit> hits;
  // Passes a record's elements to `reader` until the record ends, then files the finished hit and
  // starts a fresh reader, since body_seen, leading_field and the open states hold for one record
  // only. Returns 0 once `shown` hits are held; the test comes after the push, so even a `shown`
  // of 0 would gather one.
  static int Element(void* data, int32_t code, intptr_t ptr, intptr_t len) {
    auto* self = static_cast<Collector*>(data);
    if (code != text::kFifRecordEnd) return IbqRecordReader::Element(&self->reader, code, ptr, len);
    self->hits.push_back(self->reader.Finish());
    self->reader = IbqRecordReader();
    return static_cast<int32_t>(self->hits.size()) < self->shown ? 1 : 0;
  }
};

// The text round its first hit: up to kExcerptReach characters before it and
// twice that after it, cut at blanks, with "..." where it was cut.
std::string Window(const std::string& text, size_t first_hit) {
  size_t start = first_hit > kExcerptReach ? first_hit - kExcerptReach : 0;
  size_t end = std::min(text.size(), first_hit + 2 * kExcerptReach);
  if (start > 0) {
    const size_t blank = text.find(' ', start);
    start = blank != std::string::npos && blank < first_hit ? blank + 1 : start;
  }
  if (end < text.size()) {
    const size_t blank = text.rfind(' ', end);
    end = blank != std::string::npos && blank > first_hit ? blank : end;
  }
  return (start > 0 ? "..." : "") + text.substr(start, end - start) +
         (end < text.size() ? "..." : "");
}

// The text without its hit marks.
std::string Plain(std::string_view s) {
  // Brackets that belong to the text itself go too, so Finish strips the excerpt and the record's
  // text alike before it compares them.
  std::string out;
  for (char c : s)
    if (c != kIbqHitOpen[0] && c != kIbqHitClose[0]) out += c;
  return out;
}

std::string Trimmed(std::string s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

int IbqRecordReader::Element(void* data, int32_t code, intptr_t ptr, intptr_t len) {
  auto& r = *static_cast<IbqRecordReader*>(data);
  // The order of the tests decides where a piece goes: heading, then field, then excerpt, then
  // body. A field's value therefore stays out of `text`, which is what Finish relies on when it
  // looks for a value in front of the excerpt.
  auto add = [&](const std::string& s) {
    if (r.in_heading) {
      if (r.hit.heading.empty()) r.hit.heading = s;  // the record's own heading
    } else if (r.field_depth > 0) {
      r.field += s;
    } else if (r.in_excerpt) {
      r.excerpt += s;
    } else {
      r.text += s;
    }
  };
  switch (code) {
    case text::kFifText:
      // Tested before the text is added: from the first body text that is not blank, later fields
      // no longer count as leading ones.
      if (!r.in_heading && !r.in_excerpt && r.field_depth == 0 &&
          std::string_view(reinterpret_cast<const char*>(ptr), size_t(len))
                  .find_first_not_of(' ') != std::string_view::npos)
        r.body_seen = true;
      add(sys::Utf8From1252(std::string_view(reinterpret_cast<const char*>(ptr), size_t(len))));
      break;
    case text::kFifTab:
    case text::kFifLineBreak:
    case text::kFifParaEnd:
    case text::kFifCellEnd:
    case text::kFifHardSpace:
      // Each of these breaks becomes one blank, so the words around it stay apart and Window has a
      // place to cut.
      add(" ");
      break;
    case text::kFifHit:
      // Marks inside a field or heading are left out, so field values, and leading_field with
      // them, can be compared with unmarked text.
      if (r.field_depth == 0 && !r.in_heading) add(ptr != 0 ? kIbqHitOpen : kIbqHitClose);
      break;
    case text::kFifExcerpt:
      // Put after every excerpt that ends, as a joint to a possible next one; Finish takes the
      // last one off again.
      if (ptr == 0 && !r.excerpt.empty()) r.excerpt += " ... ";
      r.in_excerpt = ptr != 0;
      break;
    case text::kFifHeading:
      r.in_heading = ptr != 0;
      break;
    case text::kFifField:
      if (ptr != 0) {
        // Only the outermost field starts and ends a value; text of nested fields joins it. Values
        // "3" and "16" give "3:16". An end without a start is ignored.
        if (r.field_depth++ == 0) r.field.clear();
      } else if (r.field_depth > 0 && --r.field_depth == 0) {
        if (!r.hit.fields.empty()) r.hit.fields += ":";
        r.hit.fields += Trimmed(r.field);
        if (!r.body_seen) r.leading_field += r.field;
      }
      break;
    case text::kFifFullHeading: {
      // The heading path: its parts end in NULs or line ends.
      std::string path;
      std::string part;
      const std::string_view all(reinterpret_cast<const char*>(ptr), size_t(len));
      // Runs one step past the end, where a NUL stands in to close the last part. Blank parts are
      // dropped, so "Genesis", NUL, "Chapter 1", NUL gives "Genesis > Chapter 1". The result
      // replaces a heading taken from the record's own text.
      for (size_t i = 0; i <= all.size(); ++i) {
        const char c = i < all.size() ? all[i] : '\0';
        if (c == '\0' || c == '\r' || c == '\n' || c == '\\') {
          if (!Trimmed(part).empty()) path += (path.empty() ? "" : " > ") + Trimmed(part);
          part.clear();
        } else {
          part += c;
        }
      }
      r.hit.heading = sys::Utf8From1252(path);
      break;
    }
    default:
      break;
  }
  return 1;
}

IbqHit IbqRecordReader::Finish() {
  IbqHit out = hit;
  std::string excerpt_text = Trimmed(excerpt);
  if (excerpt_text.size() >= 5 && excerpt_text.compare(excerpt_text.size() - 3, 3, "...") == 0)
    excerpt_text = Trimmed(excerpt_text.substr(0, excerpt_text.size() - 3));
  if (!excerpt_text.empty()) {
    const std::string full = Trimmed(Plain(text));
    // An excerpt's text holds the values of fields, which the record's text
    // sets apart: a verse number in front of the verse is dropped.
    const std::string field = Trimmed(leading_field);
    if (!field.empty() && Plain(excerpt_text).rfind(field, 0) == 0) {
      // The value may itself be a hit: its marks go with it.
      size_t cut = 0;
      bool open = false;  // a hit that began in the value goes on after it
      // `n` counts the value's bytes and `cut` the excerpt's, marks included. For the value "16",
      // "[16For] God" stops at cut 3 with the hit still open, so the rest becomes "[For] God".
      for (size_t n = 0; cut < excerpt_text.size() && n < field.size(); ++cut) {
        const char c = excerpt_text[cut];
        if (c == kIbqHitOpen[0])
          open = true;
        else if (c == kIbqHitClose[0])
          open = false;
        else
          ++n;
      }
      while (cut < excerpt_text.size() && excerpt_text[cut] == kIbqHitClose[0]) {
        open = false;
        ++cut;
      }
      const std::string rest = (open ? kIbqHitOpen : "") + excerpt_text.substr(cut);
      // The value is dropped only if what follows opens the record's text, compared over up to 16
      // bytes. With the value "1" and a text beginning "16 men", the rest "6 men" does not match
      // and the excerpt stays whole.
      const std::string start = Plain(rest).substr(0, 16);
      if (!start.empty() && full.rfind(start, 0) == 0) excerpt_text = rest;
    }
    const std::string plain = Plain(excerpt_text);
    // In "In the beginning God", the excerpt "the [beginning]" is found at 3 and ends at 16 of 20,
    // so it gets dots on both sides. An excerpt not found in the text, such as one joined from
    // several pieces, gets none.
    const size_t at = full.find(plain);
    if (at != std::string::npos && !plain.empty()) {
      if (at > 0) excerpt_text = "..." + excerpt_text;
      if (at + plain.size() < full.size()) excerpt_text += "...";
    }
    out.excerpt = excerpt_text;
  } else {
    const std::string all = Trimmed(text);
    const size_t first = all.find(kIbqHitOpen);
    // Without a mark the window starts at the beginning of the text.
    out.excerpt = Window(all, first == std::string::npos ? 0 : first);
  }
  return out;
}

// A null query with the universe description takes in the whole infobase. The page is counted
// before its binder is destroyed, and a binder that could not be made returns 0 with the code in
// `result`.
uint32_t Ibq_RecordCount(mgr::NfoInfobase infobase, int32_t* result) {
  const char* descriptions[] = {"[include:[universe]]"};
  mgr::NfoPage page = nullptr;
  mgr::NfoBinder binder = nullptr;
  *result = Nfo_CreateBinderA(infobase, nullptr, 1, descriptions, &page, &binder);
  if (*result != 0) return 0;
  mgr::NfoCountRecord count{};
  count.size = sizeof count;
  *result = Nfo_GetCount(page, &count);
  Nfo_DestroyBinder(binder);
  return count.records;
}

IbqAnswer Ibq_Answer(mgr::NfoInfobase infobase, const std::string& query, int32_t shown) {
  IbqAnswer answer;
  answer.query = query;
  const auto start = std::chrono::steady_clock::now();
  // The manager's A calls take Windows-1252 text, while queries and answers are UTF-8 on this
  // side.
  const std::string text = sys::Cp1252FromUtf8(query);
  const char* descriptions[] = {kIbqHitPage};
  mgr::NfoPage page = nullptr;
  mgr::NfoBinder binder = nullptr;
  answer.result = Nfo_CreateBinderA(infobase, text.c_str(), 1, descriptions, &page, &binder);
  if (answer.result == 0) {
    mgr::NfoCountRecord count{};
    count.size = sizeof count;
    answer.result = Nfo_GetCount(page, &count);
    answer.hit_records = count.records;
    // The count is kept even when no hits are wanted; `shown` must be above 0 here because
    // Collector adds a hit before it checks the limit.
    if (answer.result == 0 && count.records > 0 && shown > 0) {
      Collector collect;
      collect.shown = shown;
      answer.result = Nfo_ReadPageRecordsA(page, 0, shown, &Collector::Element, &collect);
      answer.hits = std::move(collect.hits);
    }
    Nfo_DestroyBinder(binder);
  }
  if (answer.result != 0) answer.error = sys::Utf8From1252(Nfo_GetErrorA());
  answer.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return answer;
}

std::string Ibq_Format(const IbqAnswer& answer) {
  // Holds only the numbers and fixed words; the query, error and excerpts, whose length is open,
  // are appended to `out` directly.
  char line[256];
  std::string out = "\nquery: " + answer.query + "\n";
  if (answer.result != 0) {
    std::snprintf(line, sizeof line, "  refused (%d, %.1f ms): ", answer.result,
                  answer.milliseconds);
    // The text's blank lines before its suffix, on one line for a terminal.
    std::string error;
    bool broken = false;
    // A run of line ends becomes one blank, written only when more text follows: "Bad term", two
    // line ends, "near x" gives "Bad term near x".
    for (char c : answer.error) {
      const bool line_end = c == '\r' || c == '\n';
      if (!line_end && broken) error += ' ';
      if (!line_end) error += c;
      broken = line_end;
    }
    return out + line + Trimmed(error) + "\n";
  }
  std::snprintf(line, sizeof line, "  %u record%s with hits, %.1f ms\n", answer.hit_records,
                answer.hit_records == 1 ? "" : "s", answer.milliseconds);
  out += line;
  for (const IbqHit& hit : answer.hits) {
    // The last part of the heading path names the record's place.
    const size_t last = hit.heading.rfind(" > ");
    // The 3 is the length of " > ". The heading "Genesis > Chapter 3" with the fields "16" gives
    // "Chapter 3:16"; without a heading the fields stand alone.
    std::string place = last == std::string::npos ? hit.heading : hit.heading.substr(last + 3);
    if (!hit.fields.empty()) place += (place.empty() ? "" : ":") + hit.fields;
    out += "  " + (place.empty() ? std::string("(no heading)") : place) + "  " + hit.excerpt + "\n";
  }
  // With 25 records and 10 hits shown this prints "... and 15 more". The comparison also keeps the
  // unsigned subtraction from wrapping.
  if (answer.hit_records > answer.hits.size() && !answer.hits.empty()) {
    std::snprintf(line, sizeof line, "  ... and %zu more\n",
                  size_t(answer.hit_records) - answer.hits.size());
    out += line;
  }
  return out;
}

}  // namespace kelto::tools
