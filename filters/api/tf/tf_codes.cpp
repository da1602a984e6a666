// The TF code table and the receipt check.
#include "filters/api/tf_codes.h"

#include <cstring>

namespace kelto::flt {

namespace {

// The names are string literals, hence NUL-terminated, which lets the gate pass name.data() to the
// logger as a C string.
struct CodeEntry {
  const char* name;  // "" for 1000
  uint32_t flags;    // stored flag word
};

// Indexed by code minus 1000 (stored values).
constexpr CodeEntry kCodes[kTfCount] = {
    {"", 0x0},  // 1000
    {"TF_CUSTOM_HEADING", 0x0},  // 1001
    {"TF_REMAP_RECORD_NEW", 0x0},  // 1002
    {"TF_INSERT_NEXT_AFTER", 0x0},  // 1003
    {"TF_RECORD_NEW", 0x0},  // 1004
    {"TF_REMOVE_RECORD", 0x200},  // 1005
    {"TF_RECORD_START_ID", 0x200},  // 1006
    {"TF_PARA_PROXIMITY", 0x8},  // 1007
    {"TF_END_PARA", 0xa},  // 1008
    {"TF_END_LINE", 0xa},  // 1009
    {"TF_NEW_LINE", 0x0},  // 1010
    {"TF_PAGE_BREAK", 0xa},  // 1011
    {"TF_TAB", 0xa},  // 1012
    {"TF_TABS", 0xa},  // 1013
    {"TF_HARD_SPACE", 0xa},  // 1014
    {"TF_JUMPDEST", 0x24a},  // 1015
    {"TF_BOOKMARK", 0x24a},  // 1016
    {"TF_ADD_LEVEL", 0x251},  // 1017
    {"TF_JUMP_LINK", 0x2c8},  // 1018
    {"TF_OBJECT_LINK", 0x2c8},  // 1019
    {"TF_POPUP_LINK", 0x48},  // 1020
    {"TF_START_LINK_TEXT", 0x8c8},  // 1021
    {"TF_NAMED_POPUP_LINK", 0x2c8},  // 1022
    {"TF_PROGRAM_LINK", 0x2c8},  // 1023
    {"TF_QUERY_LINK", 0x2c8},  // 1024
    {"TF_DATA_LINK", 0x2c8},  // 1025
    {"TF_SCRIPT_LINK", 0x2c8},  // 1026
    {"TF_ENDNOTE_LINK", 0x2c8},  // 1027
    {"TFX_CUSTOM_LINK", 0x6c8},  // 1028
    {"TFX_NFOLINK", 0x6c8},  // 1029
    {"TF_END_LINK", 0x800},  // 1030
    {"TF_DEFINE_NAMED_POPUP", 0x240},  // 1031
    {"TF_END_NAMED_POPUP", 0x800},  // 1032
    {"TF_NOTE", 0x4a},  // 1033
    {"TF_END_NOTE", 0x840},  // 1034
    {"TF_COMMENT", 0x218},  // 1035
    {"TF_HEADER", 0x8050},  // 1036
    {"TF_FOOTER", 0x8050},  // 1037
    {"TF_END_HEADER", 0x830},  // 1038
    {"TF_END_FOOTER", 0x830},  // 1039
    {"TF_GENERATE", 0x430},  // 1040
    {"TF_ABSTRACT", 0x8010},  // 1041
    {"TF_AUTHOR", 0x8010},  // 1042
    {"TF_DEFAULT_QUERY", 0x8010},  // 1043
    {"TF_REMARK", 0x8010},  // 1044
    {"TF_SUBJECT", 0x8010},  // 1045
    {"TF_END_RESOURCE", 0x810},  // 1046
    {"TF_TITLE", 0x210},  // 1047
    {"TF_TITLE_PAGE", 0x210},  // 1048
    {"TF_REV_DATE", 0x210},  // 1049
    {"TF_ENDALL_INFO_RES", 0x0},  // 1050
    {"TF_END_LIST", 0x0},  // 1051
    {"TF_DISABLE", 0x0},  // 1052
    {"TF_ENABLE", 0x0},  // 1053
    {"TF_LEVEL_STYLE", 0x1251},  // 1054
    {"TF_STATUS_UPDATE", 0x0},  // 1055
    {"TF_TEXT", 0x208},  // 1056
    {"TF_INCLUDE_DEF", 0x200},  // 1057
    {"TF_INCLUDE_KFF", 0x200},  // 1058
    {"TF_INCLUDE_FILE", 0x600},  // 1059
    {"TF_NFO_PATHNAME", 0x200},  // 1060
    {"TF_PARA_ATTR_FLAGS", 0x1218},  // 1061
    {"TF_CHAR_ATTR_FLAGS", 0x1218},  // 1062
    {"TF_PARAFORMAT", 0x1218},  // 1063
    {"TF_CHARFORMAT", 0x1218},  // 1064
    {"TFX_EXTENSION", 0x200},  // 1065
    {"TFX_UNHANDLED_DATA", 0x200},  // 1066
    {"TF_BEGIN_TABLE", 0x8},  // 1067
    {"TF_END_TABLE", 0x10008},  // 1068
    {"TF_BEGIN_ROW", 0x10008},  // 1069
    {"TF_ROWBRK", 0x10008},  // 1070
    {"TF_BEGIN_CELL", 0x10008},  // 1071
    {"TF_CELLFORMAT", 0x10208},  // 1072
    {"TF_COLBRK", 0x10008},  // 1073
    {"TF_OK_KELTO_OBJECT", 0x0},  // 1074
    {"TF_OK_OLE_OBJECT", 0x0},  // 1075
    {"TF_OK_31_OBJECT", 0x0},  // 1076
    {"TF_OK_CLASS_OBJECT", 0x0},  // 1077
    {"TF_DEFINE_LEVEL_STYLE", 0x451},  // 1078
    {"TF_DEFINE_PARA_STYLE", 0x2751},  // 1079
    {"TF_DEFINE_CHAR_STYLE", 0x2751},  // 1080
    {"TF_DEFINE_LINK_STYLE", 0x651},  // 1081
    {"TF_DEFINE_FIELD", 0x651},  // 1082
    {"TF_DEFINE_PEN", 0x651},  // 1083
    {"TF_DEFINE_GROUP", 0x251},  // 1084
    {"TF_DEFINE_KELTO_OBJECT", 0x600},  // 1085
    {"TF_DEFINE_OLE_OBJECT", 0x600},  // 1086
    {"TF_DEFINE_31_OBJECT", 0x600},  // 1087
    {"TF_DEFINE_CLASS_OBJECT", 0x600},  // 1088
    {"TF_RENAME_LEVEL", 0x600},  // 1089
    {"TF_RENAME_PARA_STYLE", 0x600},  // 1090
    {"TF_RENAME_CHAR_STYLE", 0x600},  // 1091
    {"TF_RENAME_LINK_STYLE", 0x600},  // 1092
    {"TF_RENAME_FIELD", 0x600},  // 1093
    {"TF_RENAME_PEN", 0x600},  // 1094
    {"TF_RENAME_GROUP", 0x600},  // 1095
    {"TF_RENAME_KELTO_OBJECT", 0x600},  // 1096
    {"TF_RENAME_OLE_OBJECT", 0x600},  // 1097
    {"TF_RENAME_31_OBJECT", 0x600},  // 1098
    {"TF_RENAME_CLASS_OBJECT", 0x600},  // 1099
    {"TF_REMOVE_LEVEL", 0x200},  // 1100
    {"TF_REMOVE_PARA_STYLE", 0x200},  // 1101
    {"TF_REMOVE_CHAR_STYLE", 0x200},  // 1102
    {"TF_REMOVE_LINK_STYLE", 0x200},  // 1103
    {"TF_REMOVE_FIELD", 0x200},  // 1104
    {"TF_REMOVE_PEN", 0x200},  // 1105
    {"TF_REMOVE_GROUP", 0x200},  // 1106
    {"TF_REMOVE_KELTO_OBJECT", 0x200},  // 1107
    {"TF_REMOVE_OLE_OBJECT", 0x200},  // 1108
    {"TF_REMOVE_31_OBJECT", 0x200},  // 1109
    {"TF_REMOVE_CLASS_OBJECT", 0x200},  // 1110
    {"TF_APPLY_LEVEL", 0x1248},  // 1111
    {"TF_PARA_STYLE", 0x1318},  // 1112
    {"TF_CHAR_STYLE", 0x1318},  // 1113
    {"TF_RESERVED3", 0x0},  // 1114
    {"TF_FIELD", 0x1208},  // 1115
    {"TF_PEN", 0x1208},  // 1116
    {"TF_GROUP", 0x248},  // 1117
    {"TF_KELTO_OBJECT", 0x210},  // 1118
    {"TF_OLE_OBJECT", 0x210},  // 1119
    {"TF_31_OBJECT", 0x210},  // 1120
    {"TF_CLASS_OBJECT", 0x210},  // 1121
    {"TF_END_RESERVED0", 0x0},  // 1122
    {"TF_END_RESERVED1", 0x0},  // 1123
    {"TF_END_CHAR_STYLE", 0x1b10},  // 1124
    {"TF_END_FIELD", 0x1a00},  // 1125
    {"TF_END_PEN", 0x1a00},  // 1126
    {"TF_END_RESERVED5", 0x0},  // 1127
    {"TF_END_RESERVED6", 0x0},  // 1128
    {"TF_END_RESERVED7", 0x0},  // 1129
    {"TF_END_RESERVED8", 0x0},  // 1130
    {"TF_END_RESERVED9", 0x0},  // 1131
    {"TF_RECONCILE_OPTION", 0x200},  // 1132
    {"TF_DEFAULT_PARTITION", 0x200},  // 1133
    {"TF_DEFINE_PROPERTY", 0x600},  // 1134
    {"TF_PROPERTY_HITLIST", 0x200},  // 1135
    {"TF_PROPERTY_RESERVED1", 0x0},  // 1136
    {"TF_PROPERTY_RESERVED2", 0x0},  // 1137
    {"TF_PROPERTY_RESERVED3", 0x0},  // 1138
    {"TF_RESERVED_D1", 0x200},  // 1139
    {"TF_RESERVED_D2", 0x0},  // 1140
    {"TF_RESERVED_D3", 0x400},  // 1141
    {"TF_RESERVED_D4", 0x400},  // 1142
    {"TF_RESERVED_D5", 0x0},  // 1143
    {"TF_COMMAND_LINK", 0x200},  // 1144
    {"TF_WWW_URL_LINK", 0x200},  // 1145
    {"TF_LINK_RESERVED", 0x200},  // 1146
    {"TF_LINK_RESERVED", 0x200},  // 1147
    {"TF_LINK_RESERVED", 0x200},  // 1148
    {"TF_PARTNER_DATA", 0x0},  // 1149
    {"TF_31_TITLE_PAGE", 0x210},  // 1150
    {"TF_WALLPAPER", 0x210},  // 1151
    {"TF_PARA_EXTRAINFO", 0x0},  // 1152
};

// Must hold before a code is used as an index, since the table is read at code minus 1000: 1000 is
// entry 0 and 1152 is entry 152.
bool InTable(uint32_t code) { return code >= kTfFirst && code <= kTfLast; }

}  // namespace

// The answer 0 does not tell an unknown code from one whose flag word is 0, such as TF_RECORD_NEW.
// Admit therefore tests InTable first.
uint32_t TfCodeFlags(uint32_t code) { return InTable(code) ? kCodes[code - kTfFirst].flags : 0; }

std::string_view TfCodeName(uint32_t code) {
  return InTable(code) ? kCodes[code - kTfFirst].name : std::string_view();
}

uint32_t TfCodeFromName(std::string_view name) {
  // Code 1000 has the empty name, so without this line an empty name would be answered with 1000.
  if (name.empty()) return 0;
  // The first exact match wins: "TF_LINK_RESERVED" stands at 1146, 1147 and 1148 and gives 1146.
  for (uint32_t i = 0; i < kTfCount; ++i)
    if (name == kCodes[i].name) return kTfFirst + i;
  return 0;
}

// Admit tests this mask against a code's flag word, and a common bit means the code is refused.
// The innermost open context alone decides; the record's mask counts only while no header, popup,
// note or resource is open.
uint32_t TfCodeGate::context_mask() const {
  if (!open_.empty()) return open_.back().mask;
  return record_open_ ? kTfMaskRecord : 0;
}

// Searches the whole stack, not just its top, so a popup still counts beneath a context opened
// inside it. Notes, named popups and TF_RESERVED_D1 are pushed with the same mask and are found as
// well.
bool TfCodeGate::in_popup_or_note() const {
  for (const Context& c : open_)
    if (c.mask == kTfMaskPopup) return true;
  return false;
}

// Decides whether a code may go to the receiver. On -1 the caller lets the receiver handle it and
// then reports the outcome to Finish, which is where contexts open and close; Admit itself changes
// just the disable count and the stored result. The order of the checks fixes which answer a code
// with several faults gets.
int32_t TfCodeGate::Admit(uint32_t code, const void* ptr, uintptr_t num) {
  if (code == 0) return kTfAccepted;
  // Disable and enable come before the test of the count; behind it, a disabled stream would
  // swallow the very code that turns it on again.
  if (code == TF_DISABLE) {
    ++disabled_;
    return kTfAccepted;
  }
  if (code == TF_ENABLE) {
    // Disables nest, so two of them need two enables. An enable too many leaves the count at 0,
    // and the next disable still takes effect.
    if (disabled_ > 0) --disabled_;
    // A stored failure goes away with the last level. After a failure of -903 on top of one
    // disable the count is 2, and the first enable leaves the stream answering -903.
    if (disabled_ == 0) current_result_ = 0;
    return kTfAccepted;
  }
  // Answers 0 after a plain disable and the stored negative result after a failure. Codes are not
  // examined here, so even one outside the table gets this answer.
  if (disabled_ > 0) return current_result_;
  if (!InTable(code)) return kTfNotHandled;
  const uint32_t flags = TfCodeFlags(code);
  const std::string_view name = TfCodeName(code);
  // The number comes before the pointer: TF_DEFINE_PARA_STYLE sent with neither answers 105 and
  // logs one message, 258.
  if ((flags & kTfNumRequired) && num == 0) {
    if (logger_) logger_(data_, kMsgNumRequired, name.data(), code);
    return kTfNumMissing;
  }
  if ((flags & kTfPtrRequired) && ptr == nullptr) {
    if (logger_) logger_(data_, kMsgPtrRequired, name.data(), code);
    return kTfPtrMissing;
  }
  // This refusal is silent, for instance a jump link inside a header.
  if (flags & context_mask()) return kTfNotAllowed;
  // An open header, note or resource is a place for text as a record is.
  if ((flags & kTfNeedsRecord) && !record_open_ && open_.empty()) {
    // These three codes are refused like the others, but without a message.
    if (code != TF_CHAR_ATTR_FLAGS && code != TF_PARAFORMAT && code != TF_CHARFORMAT && logger_)
      logger_(data_, kMsgRecordNotOpen, nullptr, code);
    return kTfNotAllowed;
  }
  // A note in a popup or another note has an answer of its own, 103. After TF_START_LINK_TEXT has
  // closed the popup, the same note is admitted.
  if (code == TF_NOTE && in_popup_or_note()) return kTfNoteInNote;
  return -1;
}

// Called with the receiver's result for a code that Admit answered with -1. The context changes
// here and not in Admit, so a code the receiver refuses neither opens nor closes anything.
void TfCodeGate::Finish(uint32_t code, int32_t result) {
  if (result < 0) {
    // A failure counts as one more disable level, so a later TF_ENABLE can lift it; until then
    // Admit answers with this result.
    ++disabled_;
    current_result_ = result;
    return;
  }
  // A receiver that does not handle a code still moves the state on. Its header is opened all the
  // same, and the matching end code finds something to close.
  if (result != kTfAccepted && result != kTfKept && result != kTfNotHandled &&
      result != kTfNoDefinition)
    return;  // refused: the stream's state stays
  // Pops the innermost context if its opener lies in the given range. A stray or wrongly nested
  // end code changes nothing: TF_END_NOTE with a header on top leaves the header open.
  auto close = [&](uint32_t first, uint32_t last) {
    if (!open_.empty() && open_.back().opener >= first && open_.back().opener <= last)
      open_.pop_back();
  };
  switch (code) {
    case TF_RECORD_NEW:
      record_open_ = true;
      break;
    case TF_HEADER:
    case TF_FOOTER:
      // The opener is stored beside the mask because several openers share one mask, and close has
      // to tell them apart.
      open_.push_back({code, kTfMaskHeader});
      break;
    case TF_END_HEADER:
    case TF_END_FOOTER:
      // The range covers both openers, so either end code closes a header or a footer.
      close(TF_HEADER, TF_FOOTER);
      break;
    case TF_POPUP_LINK:
    case TF_NOTE:
    case TF_DEFINE_NAMED_POPUP:
    case TF_RESERVED_D1:
      // All four push the popup mask, yet each has its own closing code below; the stored opener
      // keeps TF_END_NOTE from closing a named popup.
      open_.push_back({code, kTfMaskPopup});
      break;
    case TF_START_LINK_TEXT:  // the popup's text ends where its link text begins
      close(TF_POPUP_LINK, TF_POPUP_LINK);
      break;
    case TF_END_NOTE:
      close(TF_NOTE, TF_NOTE);
      break;
    case TF_END_NAMED_POPUP:
      close(TF_DEFINE_NAMED_POPUP, TF_DEFINE_NAMED_POPUP);
      break;
    case TF_RESERVED_D2:
      close(TF_RESERVED_D1, TF_RESERVED_D1);
      break;
    case TF_ABSTRACT:
    case TF_AUTHOR:
    case TF_DEFAULT_QUERY:
    case TF_REMARK:
    case TF_SUBJECT:
      open_.push_back({code, kTfMaskResource});
      break;
    case TF_END_RESOURCE:
      // One end code serves all five resources. The range works because their codes run without a
      // gap from 1041 to 1045; renumbering them would break it.
      close(TF_ABSTRACT, TF_SUBJECT);
      break;
    default:
      break;
  }
}

}  // namespace kelto::flt
