// Parsing files through From filters, file lists with progress scaled over
// the list, the output file of a session (by name or as a stream, with
// output Transforms), split outputs and the conversion conveniences.
#include <cstdlib>
#include <cstring>

#include "filters/api/src/internal.h"
#include "filters/api/tf_format.h"

using namespace kelto;
using namespace kelto::flt;

// Lets TransformStage prepare the file, hands the resulting path or stream to the filter's parse
// entry and directs its output to the next filter in the chain. The filter must already belong to
// a session and have a next filter, since next is used without a test. A positive result from
// parse is returned as it is, with no closing status call and no log entry.
extern "C" int32_t IbxFlt_ParseFileA(FLTTOOL* from, const char* path) {
  if (!from || !path || !from->session) return kFltBadParameter;
  FLTSESSION* fs = from->session;
  TOOLSESSION* s = fs->tool_session;
  // A status answer of 0 means cancel. The call comes before any session field changes, so this
  // return has nothing to restore.
  if (fs->status &&
      fs->status(fs->status_data, fs->file_count ? fs->base_percent : 0, 0, path, "") == 0)
    return kFltCancelled;
  // Parsing can nest, so the outer filter and its options are kept in locals and put back
  // afterwards. NotifyFrom relies on parsing naming the innermost active filter.
  FLTTOOL* previous = fs->parsing;
  FLTOPTREAD* previous_options = fs->from_options;
  fs->parsing = from;
  fs->from_options = from->options;
  ++fs->parse_depth;
  ClearFailure();
  LogId(s, fs, kMsgParseFile, InsertText(path));
  FLTTOOL* next = from->next;
  // The next filter receives the caller's path, not that of a transformed copy, and receives it
  // before any parsed content.
  next->write_code(next->context, TF_NFO_PATHNAME, from->name, reinterpret_cast<uintptr_t>(path));
  std::string source = path;
  bool delete_source = false;
  int32_t result = TransformStage(s, from->key, from->option_string, path, &source, nullptr,
                                  &delete_source);
  // With 0, source names the file to parse. A positive value falls back to the original path, and
  // a negative one skips parsing and goes on to the error log below.
  const bool transformed = result == 0;
  if (result > 0) {
    source = path;
    result = 0;
  }
  if (result == 0) {
    // Mode 0 filters take a path. Others take a stream that is owned here and destroyed once parse
    // returns, so a filter must not keep it.
    if (from->mode == 0) {
      result = from->parse(from->context, source.data(), next->write_code, next->context);
    } else {
      FileStream* stream = FileStream::OpenForReading(s, source.c_str());
      if (!stream) {
        result = kFltNotFound;
      } else {
        result = from->parse(from->context, stream, next->write_code, next->context);
        stream->Destroy();
      }
    }
  }
  // Only an intermediate file may be deleted, so the source must come from a successful stage and
  // differ from the caller's path. Option 1 deletes it regardless, option 2 only when the stage
  // asked for it. This also runs after a failed parse.
  if (transformed && !EqualNoCase(source, path) &&
      (s->delete_option == 1 || (s->delete_option == 2 && delete_source)))
    sys::DeleteFile(source);
  --fs->parse_depth;
  fs->parsing = previous;
  fs->from_options = previous ? previous_options : nullptr;
  // For the third of four files, base_percent is 50 and file_share 0.25, so the closing report is
  // 75; outside a list it is 100. Cancelling here still turns a finished parse into kFltCancelled.
  if (result == 0) {
    const int32_t overall =
        fs->file_count ? fs->base_percent + static_cast<int32_t>(100 * fs->file_share) : 100;
    if (fs->status && fs->status(fs->status_data, overall, 100, "", "") == 0)
      result = kFltCancelled;
  }
  if (result < 0 && !FailureLogged()) LogIdError(s, fs, kMsgCannotParse, InsertText(path), result);
  return result;
}

// Loads the filter without options for a single file and unloads it whether or not the parse
// succeeded.
extern "C" int32_t IbxFlt_ImportFileA(FLTSESSION* fs, const char* from_filter, const char* path) {
  FLTTOOL* from = nullptr;
  int32_t result = IbxFlt_LoadFromFilterA(fs, from_filter, nullptr, &from);
  if (result != 0) return result;
  result = IbxFlt_ParseFileA(from, path);
  IbxFlt_UnloadFromFilter(from);
  return result;
}

namespace {

// Null and empty options count as equal. Other strings are compared with case, unlike the filter
// names in the list loop.
bool SameOptions(const char* a, const char* b) {
  const bool empty_a = !a || !*a, empty_b = !b || !*b;
  if (empty_a || empty_b) return empty_a == empty_b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

// Parses the files in order and keeps a filter loaded across neighbours that share filter and
// options. The count is taken first because each file's share of the progress depends on it. An
// empty list gives 0.
extern "C" int32_t IbxFlt_ParseFileListA(FLTSESSION* fs, FLTFILELIST* list) {
  if (!fs || !list) return kFltBadParameter;
  TOOLSESSION* s = fs->tool_session;
  s->file_list_context = list->context;
  uint32_t count = 0;
  for (FLTFILENODE* n = list->first; n; n = n->next) ++count;
  fs->file_count = count;
  fs->file_share = count ? 1.0 / count : 0;
  int32_t result = 0;
  bool cancelled = false;
  FLTTOOL* from = nullptr;
  uint32_t k = 0;
  for (FLTFILENODE* n = list->first; n && !cancelled; n = n->next, ++k) {
    if (!from) {
      const int32_t loaded = IbxFlt_LoadFromFilterA(fs, n->filter, n->options, &from);
      if (loaded != 0) {
        // A filter that fails to load costs only this file. The loop still advances k, so later
        // files keep their place in the progress.
        result = loaded;
        from = nullptr;
        continue;
      }
    }
    fs->base_percent = static_cast<int32_t>(k * fs->file_share * 100);
    std::string path = n->file ? n->file : "";
    // Flag 1 marks a name relative to the list's folder. The two are joined as they stand, so the
    // folder must bring its own trailing separator.
    if ((n->flags & 1) && list->folder && *list->folder) path = list->folder + path;
    result = IbxFlt_ParseFileA(from, path.c_str());
    cancelled = result == kFltCancelled;
    const FLTFILENODE* following = n->next;
    // After any nonzero result the filter is unloaded, so the next file starts with a freshly
    // loaded one.
    const bool keep = result == 0 && !cancelled && following &&
                      EqualNoCase(following->filter ? following->filter : "", n->filter ? n->filter : "") &&
                      SameOptions(following->options, n->options);
    if (!keep) {
      IbxFlt_UnloadFromFilter(from);
      from = nullptr;
    }
  }
  if (from) IbxFlt_UnloadFromFilter(from);
  // A file count of 0 makes later single parses report progress from 0 to 100 again.
  fs->file_count = 0;
  fs->base_percent = 0;
  s->file_list_context = nullptr;
  // With several files, a failure of one is not returned; only a cancel is. A single file returns
  // its own result.
  if (count > 1 && !cancelled) return 0;
  return result;
}

namespace {

// Outside a parse, or when the active filter has no notify entry, the answer stays kTfNotHandled.
void NotifyFrom(FLTSESSION* fs, uint32_t code, const char* path, int32_t* answer) {
  int32_t a = kTfNotHandled;
  if (fs->parsing && fs->parsing->notify)
    a = fs->parsing->notify(fs->parsing->context, code, const_cast<char*>(path), 0);
  if (answer) *answer = a;
}

// Shared by the first open and by splits. The To filter must be set, as the callers check.
int32_t OpenOutput(FLTSESSION* fs, const char* path) {
  TOOLSESSION* s = fs->tool_session;
  FLTTOOL* to = fs->to_filter;
  // Keeps the name of the first output only; later splits build their names from it.
  if (!fs->first_output && !(fs->first_output = strdup(path))) return kFltNoMemory;
  std::string target = path;
  if (to->output_transforms > 0) {
    // With output Transforms the To filter writes to a sibling file, for example out/doc.TR0 for
    // out/doc.rtf, and closing the output transforms that file.
    target = ReplaceExtension(path, "TR0");
    std::free(fs->temp_output);
    fs->temp_output = strdup(target.c_str());
    if (!fs->temp_output) return kFltNoMemory;
    fs->temp_output_size = static_cast<uint32_t>(target.size() + 1);
  }
  int32_t result = 0;
  if (to->open) {
    if (to->mode == 0) {
      result = to->open(to->context, target.data());
    } else {
      FileStream* stream = FileStream::OpenForWriting(s, target.c_str());
      if (!stream) {
        result = kFltFileError;
      } else {
        // Stored so that IbxFlt_CloseOutputFile can destroy the stream after the filter's close
        // entry has run.
        to->output = stream;
        result = to->open(to->context, stream);
      }
    }
  }
  if (result == 0) {
    NotifyFrom(fs, kNotifyOutputOpened, path, nullptr);
    if (*path) LogId(s, fs, kMsgOpenFile, InsertText(path));
    return 0;
  }
  if (!FailureLogged()) LogIdError(s, fs, kMsgCannotOpen, InsertText(path), result);
  return result;
}

}  // namespace

extern "C" int32_t IbxFlt_OpenOutputFileA(FLTSESSION* fs, const char* path) {
  if (!fs || !path) return kFltBadParameter;
  ++fs->output_counter;
  ClearFailure();
  if (!fs->to_filter) return kFltNeedTo;
  return OpenOutput(fs, path);
}

// Passes a caller's stream to the To filter. A mode 0 filter with an open entry is refused because
// it expects a name. The stream is not stored in the session, so closing the output does not
// destroy it.
extern "C" int32_t IbxFlt_BeginOutputStream(FLTSESSION* fs, void* stream) {
  if (!fs) return kFltBadParameter;
  ++fs->output_counter;
  ClearFailure();
  FLTTOOL* to = fs->to_filter;
  if (!to) return kFltNeedTo;
  if (to->open) {
    if (to->mode == 0) return kFltGeneral;
    if (!stream) return kFltBadParameter;
    if (int32_t result = to->open(to->context, stream)) return result;
  }
  NotifyFrom(fs, kNotifyOutputOpened, nullptr, nullptr);
  return 0;
}

// Closes in a fixed order: the From filter is notified, the To filter closes, its stream is
// destroyed, and only then do output Transforms read the finished temporary file.
extern "C" int32_t IbxFlt_CloseOutputFile(FLTSESSION* fs) {
  if (!fs) return kFltBadParameter;
  TOOLSESSION* s = fs->tool_session;
  FLTTOOL* to = fs->to_filter;
  if (!to) return kFltNeedTo;
  int32_t from_answer = 0;
  NotifyFrom(fs, kNotifyOutputClosing, nullptr, &from_answer);
  // Only a negative answer counts as a failure, and it is reported last, after the output has been
  // closed.
  if (from_answer > 0) from_answer = 0;
  int32_t result = to->close ? to->close(to->context) : 0;
  if (to->mode == 1 && to->output) {
    static_cast<FileStream*>(to->output)->Destroy();
    to->output = nullptr;
  }
  const char* first = fs->first_output ? fs->first_output : "";
  if (result < 0) {
    if (!FailureLogged()) LogIdError(s, fs, kMsgCannotClose, InsertText(first), result);
    return result;
  }
  if (to->output_transforms > 0 && fs->temp_output) {
    std::string produced;
    bool ignored = false;
    int32_t t = TransformStage(s, to->key, to->option_string, fs->temp_output, &produced, first,
                               &ignored);
    // A positive value means no transformed output was produced, which is an error here, unlike on
    // the input side.
    if (t > 0) t = kFltGeneral;
    std::free(fs->temp_output);
    fs->temp_output = nullptr;
    if (t < 0) {
      if (!FailureLogged()) LogId(s, fs, kMsgTransformOutput, InsertText(first));
      return t;
    }
  }
  return from_answer < 0 ? from_answer : 0;
}

// Closes the current output and opens the next under a name built from the format. With the first
// output out/doc.rtf and a counter of 1, the default format gives out/doc2.rtf.
extern "C" int32_t IbxFlt_SplitOutputFileA(FLTSESSION* fs, const char* format, const char* extra) {
  if (!fs || !fs->first_output || fs->output_counter < 0) return kFltGeneral;
  if (int32_t result = IbxFlt_CloseOutputFile(fs)) return result;
  if (!format) {
    format = "%D%F%C.%X";
    extra = nullptr;
  }
  const std::string first = fs->first_output;
  const size_t slash = first.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "" : first.substr(0, slash + 1);
  const std::string file = first.substr(folder.size());
  const size_t dot = file.rfind('.');
  const std::string base = dot == std::string::npos ? file : file.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
  std::string name;
  for (size_t i = 0; format[i]; ++i) {
    // A lone percent sign at the end is copied literally, which also keeps the read of the next
    // character inside the string.
    if (format[i] != '%' || !format[i + 1]) {
      name += format[i];
      continue;
    }
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(format[++i])));
    switch (c) {
      // Uses the value that the counter takes after the increment below.
      case 'C': name += std::to_string(fs->output_counter + 1); break;
      case 'D': name += folder; break;
      case 'F': name += base; break;
      case 'E':
      case 'X': name += ext; break;
      case 'S': name += extra ? extra : ""; break;
      default: name += '%'; name += format[i]; break;
    }
  }
  ++fs->output_counter;
  ClearFailure();
  return OpenOutput(fs, name.c_str());
}

namespace {

struct StatusForward {
  TOOLSESSION* session;
  int32_t base;
  int32_t divisor;
};

// Maps a session's progress into the caller's range: overall 60 with divisor 2 and base 50 reports
// 80. A divisor of 0 counts as 1, and without a tool callback the answer 1 lets the work continue.
int32_t ForwardStatus(void* data, int32_t overall, int32_t file, const char* source,
                      const char* position) {
  auto* f = static_cast<StatusForward*>(data);
  if (!f->session->status) return 1;
  return f->session->status(f->session->status_data,
                            overall / (f->divisor ? f->divisor : 1) + f->base, file, source,
                            position);
}

// Runs a whole conversion in one session. Only the first output node is used. Once begun, the
// session is ended on both the success and the failure path.
int32_t Convert(TOOLSESSION* s, FLTFILELIST* input, FLTFILELIST* output, StatusForward* forward) {
  if (!s || !input || !output || !output->first) return kFltBadParameter;
  FLTFILENODE* target = output->first;
  FLTSESSION* fs = nullptr;
  int32_t result = IbxFlt_BeginConversionSessionA(s, target->filter, target->options, &fs);
  if (result != 0) return result;
  if (forward) IbxFlt_RegisterFltStatusCallBackA(fs, ForwardStatus, forward);
  std::string path = target->file ? target->file : "";
  if ((target->flags & 1) && output->folder && *output->folder) path = output->folder + path;
  result = IbxFlt_OpenOutputFileA(fs, path.c_str());
  if (result == 0) {
    const int32_t parsed = IbxFlt_ParseFileListA(fs, input);
    const int32_t closed = IbxFlt_CloseOutputFile(fs);
    // The output is closed even after a failed parse, and the parse error takes precedence over
    // the closing one.
    result = parsed != 0 ? parsed : closed;
  }
  IbxFlt_EndFilterSession(fs);
  return result;
}

}  // namespace

extern "C" int32_t IbxFlt_DoStepConvertA(TOOLSESSION* s, uint32_t, uint32_t, uint32_t,
                                         FLTFILELIST* input, FLTFILELIST* output) {
  return Convert(s, input, output, nullptr);
}

extern "C" int32_t IbxFlt_DoStepConvertWithStatusA(TOOLSESSION* s, uint32_t, uint32_t, uint32_t,
                                                   FLTFILELIST* input, FLTFILELIST* output,
                                                   int32_t base, int32_t divisor) {
  // A local is enough, because Convert ends the session holding this pointer before it returns.
  StatusForward forward{s, base, divisor};
  return Convert(s, input, output, &forward);
}
