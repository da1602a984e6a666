// The TF code stream: the one protocol between the From, chain and To
// filters of the filter interface. A document travels as numbered TF codes,
// each one call of the receiver's write-code procedure with a pointer and a
// number argument. This header fixes the codes 1000 to 1152 with their names
// and flag words, the records some codes carry, and the receipt check that a
// receiver enforcing the code table runs before it handles a code.
//
// Code numbers, flag words and the record layouts are shared by every filter
// library: they cannot be changed without a compatibility break. Records that
// hold pointers keep their field order with pointer-sized fields; their size
// field is sizeof the struct here, and a receiver accepts a record at least as
// large as the fields it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelto::flt {

// ---- The write-code procedure ----

// receiver(context, code, pointer argument, number argument). The number is
// pointer-sized because some codes pass a record's address in it.
using FLTWRITECODE = int32_t (*)(void* context, uint32_t code, void* ptr, uintptr_t num);

// ---- Codes (stored numbers) ----

inline constexpr uint32_t kTfFirst = 1000;
inline constexpr uint32_t kTfLast = 1152;
inline constexpr uint32_t kTfCount = kTfLast - kTfFirst + 1;  // 153

inline constexpr uint32_t TF_CUSTOM_HEADING = 1001;
inline constexpr uint32_t TF_REMAP_RECORD_NEW = 1002;
inline constexpr uint32_t TF_INSERT_NEXT_AFTER = 1003;
inline constexpr uint32_t TF_RECORD_NEW = 1004;
inline constexpr uint32_t TF_REMOVE_RECORD = 1005;
inline constexpr uint32_t TF_RECORD_START_ID = 1006;
inline constexpr uint32_t TF_PARA_PROXIMITY = 1007;
inline constexpr uint32_t TF_END_PARA = 1008;
inline constexpr uint32_t TF_END_LINE = 1009;
inline constexpr uint32_t TF_NEW_LINE = 1010;
inline constexpr uint32_t TF_PAGE_BREAK = 1011;
inline constexpr uint32_t TF_TAB = 1012;
inline constexpr uint32_t TF_TABS = 1013;
inline constexpr uint32_t TF_HARD_SPACE = 1014;
inline constexpr uint32_t TF_JUMPDEST = 1015;
inline constexpr uint32_t TF_BOOKMARK = 1016;
inline constexpr uint32_t TF_ADD_LEVEL = 1017;
inline constexpr uint32_t TF_JUMP_LINK = 1018;
inline constexpr uint32_t TF_OBJECT_LINK = 1019;
inline constexpr uint32_t TF_POPUP_LINK = 1020;
inline constexpr uint32_t TF_START_LINK_TEXT = 1021;
inline constexpr uint32_t TF_NAMED_POPUP_LINK = 1022;
inline constexpr uint32_t TF_PROGRAM_LINK = 1023;
inline constexpr uint32_t TF_QUERY_LINK = 1024;
inline constexpr uint32_t TF_DATA_LINK = 1025;
inline constexpr uint32_t TF_SCRIPT_LINK = 1026;
inline constexpr uint32_t TF_ENDNOTE_LINK = 1027;
inline constexpr uint32_t TFX_CUSTOM_LINK = 1028;
inline constexpr uint32_t TFX_NFOLINK = 1029;
inline constexpr uint32_t TF_END_LINK = 1030;
inline constexpr uint32_t TF_DEFINE_NAMED_POPUP = 1031;
inline constexpr uint32_t TF_END_NAMED_POPUP = 1032;
inline constexpr uint32_t TF_NOTE = 1033;
inline constexpr uint32_t TF_END_NOTE = 1034;
inline constexpr uint32_t TF_COMMENT = 1035;
inline constexpr uint32_t TF_HEADER = 1036;
inline constexpr uint32_t TF_FOOTER = 1037;
inline constexpr uint32_t TF_END_HEADER = 1038;
inline constexpr uint32_t TF_END_FOOTER = 1039;
inline constexpr uint32_t TF_GENERATE = 1040;
inline constexpr uint32_t TF_ABSTRACT = 1041;
inline constexpr uint32_t TF_AUTHOR = 1042;
inline constexpr uint32_t TF_DEFAULT_QUERY = 1043;
inline constexpr uint32_t TF_REMARK = 1044;
inline constexpr uint32_t TF_SUBJECT = 1045;
inline constexpr uint32_t TF_END_RESOURCE = 1046;
inline constexpr uint32_t TF_TITLE = 1047;
inline constexpr uint32_t TF_TITLE_PAGE = 1048;
inline constexpr uint32_t TF_REV_DATE = 1049;
inline constexpr uint32_t TF_ENDALL_INFO_RES = 1050;
inline constexpr uint32_t TF_END_LIST = 1051;
inline constexpr uint32_t TF_DISABLE = 1052;
inline constexpr uint32_t TF_ENABLE = 1053;
inline constexpr uint32_t TF_LEVEL_STYLE = 1054;
inline constexpr uint32_t TF_STATUS_UPDATE = 1055;
inline constexpr uint32_t TF_TEXT = 1056;
inline constexpr uint32_t TF_INCLUDE_DEF = 1057;
inline constexpr uint32_t TF_INCLUDE_KFF = 1058;
inline constexpr uint32_t TF_INCLUDE_FILE = 1059;
inline constexpr uint32_t TF_NFO_PATHNAME = 1060;
inline constexpr uint32_t TF_PARA_ATTR_FLAGS = 1061;
inline constexpr uint32_t TF_CHAR_ATTR_FLAGS = 1062;
inline constexpr uint32_t TF_PARAFORMAT = 1063;
inline constexpr uint32_t TF_CHARFORMAT = 1064;
inline constexpr uint32_t TFX_EXTENSION = 1065;
inline constexpr uint32_t TFX_UNHANDLED_DATA = 1066;
inline constexpr uint32_t TF_BEGIN_TABLE = 1067;
inline constexpr uint32_t TF_END_TABLE = 1068;
inline constexpr uint32_t TF_BEGIN_ROW = 1069;
inline constexpr uint32_t TF_ROWBRK = 1070;
inline constexpr uint32_t TF_BEGIN_CELL = 1071;
inline constexpr uint32_t TF_CELLFORMAT = 1072;
inline constexpr uint32_t TF_COLBRK = 1073;
inline constexpr uint32_t TF_OK_KELTO_OBJECT = 1074;
inline constexpr uint32_t TF_OK_OLE_OBJECT = 1075;
inline constexpr uint32_t TF_OK_31_OBJECT = 1076;
inline constexpr uint32_t TF_OK_CLASS_OBJECT = 1077;
inline constexpr uint32_t TF_DEFINE_LEVEL_STYLE = 1078;
inline constexpr uint32_t TF_DEFINE_PARA_STYLE = 1079;
inline constexpr uint32_t TF_DEFINE_CHAR_STYLE = 1080;
inline constexpr uint32_t TF_DEFINE_LINK_STYLE = 1081;
inline constexpr uint32_t TF_DEFINE_FIELD = 1082;
inline constexpr uint32_t TF_DEFINE_PEN = 1083;
inline constexpr uint32_t TF_DEFINE_GROUP = 1084;
inline constexpr uint32_t TF_DEFINE_KELTO_OBJECT = 1085;
inline constexpr uint32_t TF_DEFINE_OLE_OBJECT = 1086;
inline constexpr uint32_t TF_DEFINE_31_OBJECT = 1087;
inline constexpr uint32_t TF_DEFINE_CLASS_OBJECT = 1088;
inline constexpr uint32_t TF_RENAME_LEVEL = 1089;
inline constexpr uint32_t TF_RENAME_PARA_STYLE = 1090;
inline constexpr uint32_t TF_RENAME_CHAR_STYLE = 1091;
inline constexpr uint32_t TF_RENAME_LINK_STYLE = 1092;
inline constexpr uint32_t TF_RENAME_FIELD = 1093;
inline constexpr uint32_t TF_RENAME_PEN = 1094;
inline constexpr uint32_t TF_RENAME_GROUP = 1095;
inline constexpr uint32_t TF_RENAME_KELTO_OBJECT = 1096;
inline constexpr uint32_t TF_RENAME_OLE_OBJECT = 1097;
inline constexpr uint32_t TF_RENAME_31_OBJECT = 1098;
inline constexpr uint32_t TF_RENAME_CLASS_OBJECT = 1099;
inline constexpr uint32_t TF_REMOVE_LEVEL = 1100;
inline constexpr uint32_t TF_REMOVE_PARA_STYLE = 1101;
inline constexpr uint32_t TF_REMOVE_CHAR_STYLE = 1102;
inline constexpr uint32_t TF_REMOVE_LINK_STYLE = 1103;
inline constexpr uint32_t TF_REMOVE_FIELD = 1104;
inline constexpr uint32_t TF_REMOVE_PEN = 1105;
inline constexpr uint32_t TF_REMOVE_GROUP = 1106;
inline constexpr uint32_t TF_REMOVE_KELTO_OBJECT = 1107;
inline constexpr uint32_t TF_REMOVE_OLE_OBJECT = 1108;
inline constexpr uint32_t TF_REMOVE_31_OBJECT = 1109;
inline constexpr uint32_t TF_REMOVE_CLASS_OBJECT = 1110;
inline constexpr uint32_t TF_APPLY_LEVEL = 1111;
inline constexpr uint32_t TF_PARA_STYLE = 1112;
inline constexpr uint32_t TF_CHAR_STYLE = 1113;
inline constexpr uint32_t TF_RESERVED3 = 1114;
inline constexpr uint32_t TF_FIELD = 1115;
inline constexpr uint32_t TF_PEN = 1116;
inline constexpr uint32_t TF_GROUP = 1117;
inline constexpr uint32_t TF_KELTO_OBJECT = 1118;
inline constexpr uint32_t TF_OLE_OBJECT = 1119;
inline constexpr uint32_t TF_31_OBJECT = 1120;
inline constexpr uint32_t TF_CLASS_OBJECT = 1121;
inline constexpr uint32_t TF_END_RESERVED0 = 1122;
inline constexpr uint32_t TF_END_RESERVED1 = 1123;
inline constexpr uint32_t TF_END_CHAR_STYLE = 1124;
inline constexpr uint32_t TF_END_FIELD = 1125;
inline constexpr uint32_t TF_END_PEN = 1126;
inline constexpr uint32_t TF_END_RESERVED5 = 1127;
inline constexpr uint32_t TF_END_RESERVED6 = 1128;
inline constexpr uint32_t TF_END_RESERVED7 = 1129;
inline constexpr uint32_t TF_END_RESERVED8 = 1130;
inline constexpr uint32_t TF_END_RESERVED9 = 1131;
inline constexpr uint32_t TF_RECONCILE_OPTION = 1132;
inline constexpr uint32_t TF_DEFAULT_PARTITION = 1133;
inline constexpr uint32_t TF_DEFINE_PROPERTY = 1134;
inline constexpr uint32_t TF_PROPERTY_HITLIST = 1135;
inline constexpr uint32_t TF_PROPERTY_RESERVED1 = 1136;
inline constexpr uint32_t TF_PROPERTY_RESERVED2 = 1137;
inline constexpr uint32_t TF_PROPERTY_RESERVED3 = 1138;
inline constexpr uint32_t TF_RESERVED_D1 = 1139;
inline constexpr uint32_t TF_RESERVED_D2 = 1140;
inline constexpr uint32_t TF_RESERVED_D3 = 1141;
inline constexpr uint32_t TF_RESERVED_D4 = 1142;
inline constexpr uint32_t TF_RESERVED_D5 = 1143;
inline constexpr uint32_t TF_COMMAND_LINK = 1144;
inline constexpr uint32_t TF_WWW_URL_LINK = 1145;
inline constexpr uint32_t TF_LINK_RESERVED = 1146;
inline constexpr uint32_t TF_PARTNER_DATA = 1149;
inline constexpr uint32_t TF_31_TITLE_PAGE = 1150;
inline constexpr uint32_t TF_WALLPAPER = 1151;
inline constexpr uint32_t TF_PARA_EXTRAINFO = 1152;

// ---- Flag words ----

inline constexpr uint32_t kTfNeedsRecord = 0x8;         // refused without an open record
inline constexpr uint32_t kTfHeaderOnly = 0x20;         // only inside a header or footer
inline constexpr uint32_t kTfNotInHeader = 0x40;        // not inside a header, footer or resource
inline constexpr uint32_t kTfStyleName = 0x100;         // the pointer names a style
inline constexpr uint32_t kTfPtrRequired = 0x200;       // null pointer: message 257, answer 104
inline constexpr uint32_t kTfNumRequired = 0x400;       // zero number: message 258, answer 105
inline constexpr uint32_t kTfEndCode = 0x800;           // an end code
inline constexpr uint32_t kTfFormatting = 0x1000;       // formatting and applications
inline constexpr uint32_t kTfStyleDefinition = 0x2000;  // a style definition
inline constexpr uint32_t kTfOpensSection = 0x8000;     // opens a header, footer or resource
inline constexpr uint32_t kTfTableStructure = 0x10000;  // table structure

// Forbidden bits of the innermost open context.
inline constexpr uint32_t kTfMaskRecord = 0x20;
inline constexpr uint32_t kTfMaskHeader = 0x40;
inline constexpr uint32_t kTfMaskPopup = 0x4020;      // popup, note, named popup, sub-document
inline constexpr uint32_t kTfMaskResource = 0x19060;  // abstract, author, query, remark, subject

// The flag word of a code; 0 outside 1000 to 1152.
uint32_t TfCodeFlags(uint32_t code);
// The name of a code ("TF_TEXT"); empty for 1000 and outside the table.
std::string_view TfCodeName(uint32_t code);
// The code of a name, compared exactly; 0 when no code has it.
uint32_t TfCodeFromName(std::string_view name);

// ---- Answers of a write-code procedure ----

inline constexpr int32_t kTfAccepted = 0;
inline constexpr int32_t kTfKept = 4;            // the target keeps its own item
inline constexpr int32_t kTfNotAllowed = 101;    // context, no record, order
inline constexpr int32_t kTfNoteInNote = 103;    // a note inside a popup or note
inline constexpr int32_t kTfPtrMissing = 104;
inline constexpr int32_t kTfNumMissing = 105;
inline constexpr int32_t kTfNotHandled = 107;    // the sender may fall back
inline constexpr int32_t kTfNothingToDo = 108;   // Transform stage: no Transforms
inline constexpr int32_t kTfNoSuchDefinition = 112;
inline constexpr int32_t kTfRedefinition = 113;
inline constexpr int32_t kTfNoDefinition = 116;  // accepted; do not send the definition

// TF_BEGIN_TABLE's number: the low byte is the table's column count itself
// (not the count less one), the one reading for every sender and writer; bit
// 0x2000 says rows and cells come only as begin codes, so TF_ROWBRK and
// TF_COLBRK are answered 107.
inline constexpr uintptr_t kTfTableColumnCount = 0xFF;
inline constexpr uintptr_t kTfTableBeginCodesOnly = 0x2000;

// ---- Records passed with codes ----

struct TfStyleDefinition {  // 1054, 1078, 1079, 1112
  uint32_t size;              // sizeof
  uint32_t replace;           // 1 = overwrite an existing definition of the name
  uintptr_t add_value;        // passed unchanged to the manager's add call
  void* char_format;          // 68-byte character format, or null
  void* para_format;          // 448-byte paragraph format, or null
  uint32_t based_on_kind;     // 0 none, 1 level, 2 paragraph style
  const char* based_on;       // based-on name, or null
};

struct TfShortDefinition {  // 1080, 1081, 1083, 1113, 1115, 1116
  uint32_t size;
  uint32_t replace;
  uintptr_t add_value;
  void* char_format;          // 68-byte character format
};

struct TfFieldDefinition {  // 1082
  uint32_t size;
  uint32_t replace;
  uintptr_t add_value;
  void* char_format;
  uint32_t field_type;        // 1 when the record is too short to hold it
  uint32_t index_options;     // 5 when the record is too short to hold it
  const char* picture;        // display format, or null
};

struct TfJumpLink {  // 1018
  uint32_t size;
  const char* link_style;     // or null
  const char* destination;
  const void* infobase_id;    // 16-byte identifier of another infobase, or null
  const char* infobase_name;  // or null
};

struct TfObjectLink {  // 1019
  uint32_t size;
  const char* link_style;
  const char* object;
  const char* object_class;   // null or empty = "Kelto Objects"
  uint8_t display;            // display byte, stored unchanged
  const void* infobase_id;
  const char* infobase_name;
};

struct TfQueryLink {  // 1024
  uint32_t size;
  const char* link_style;
  const char* query;
  uint8_t option;
  const void* infobase_id;
  const char* infobase_name;
};

struct TfProgramLink {  // 1023
  uint32_t size;
  const char* link_style;
  const char* command;        // "%@ " in front marks a web link
};

struct TfEndnoteLink {  // 1027
  uint32_t size;
  const char* title;          // null = "End Note"
  uint32_t width;             // twips; 0 = 2880
  uint32_t height;
  const char* query;
};

struct TfPopup {  // 1020
  uint32_t size;
  const char* link_style;
  const char* title;          // null = "Popup"
  uint32_t width;
  uint32_t height;
  const char* field;          // null or empty = "Popup"
};

struct TfNote {  // 1033
  uint32_t size;
  const char* title;          // null = "Note"
  uint32_t width;
  uint32_t height;
  const char* field;          // null or empty = "Note"
};

struct TfNamedPopup {  // 1031
  uint32_t size;
  const char* name;
  uint32_t width;
  uint32_t height;
  uint32_t reserved;
};

// Flag bits of TfObjectDefinition.
inline constexpr uint8_t kTfObjectLinked = 0x01;      // kind flags: linked (OLE)
inline constexpr uint8_t kTfObjectIcon = 0x04;        // kind flags: shown as an icon
inline constexpr uint8_t kTfObjectTempFile = 0x02;    // file flags: delete the file after use
inline constexpr uint8_t kTfObjectLinksOnly = 0x20;   // file flags: update links only
inline constexpr uint8_t kTfObjectNeedsHandler = 0x01;  // receiver flags

struct TfObjectDefinition {  // 1074 to 1077, 1085 to 1088
  uint32_t size;
  uint32_t replace;
  const void* object_id;      // 16-byte identifier, or null
  uint8_t kind_flags;         // kTfObjectLinked, kTfObjectIcon
  uint8_t file_flags;         // kTfObjectTempFile, kTfObjectLinksOnly
  uint8_t receiver_flags;     // set by the receiver of 1074 to 1077
  uint8_t reserved;
  const char* file;           // file of the object's data
  const char* source;         // file the object was made from, or null
  const char* format;         // format word of the data ("OLE", "WMF")
  const char* handler;        // object handler name
  uint32_t format_value;      // passed to the handler's store and load calls
  int32_t width;              // twips
  int32_t height;
  uint32_t ole_version;       // low 16 bits
  void* properties;           // class objects: the property list
};

struct TfClassObjectName {  // 1088, 1099, 1110, 1120, 1121, 1150
  uint32_t size;
  const char* class_name;
  const char* object;
};

struct TfProperty {  // 1134
  uint32_t size;
  uint32_t replace;
  const void* owner_id;       // object identifier, or null for the infobase
  uint32_t owner_kind;        // 0 infobase, 1 object
  const void* value;
  uintptr_t length;
};

struct TfHitListColumn {  // 1135, an array
  uint32_t size;
  uint32_t value;
  uint32_t kind;
  const char* field;          // kind 3 only
};

// ---- The receipt check ----

// Message numbers of the check (strings of the interface's resource module).
inline constexpr uint32_t kMsgRecordNotOpen = 256;  // "Record not Open, code %lu"
inline constexpr uint32_t kMsgPtrRequired = 257;    // "Ptr required in TF code %s"
inline constexpr uint32_t kMsgNumRequired = 258;    // "ulNum required in TF code %s"

// What a receiver that enforces the code table keeps of the stream: the
// disable count, whether a record is open and the contexts open inside it.
// A receiver calls Admit before it handles a code and Finish after.
class TfCodeGate {
 public:
  // Called for each refusal that carries a message: the message number and
  // its insert (the code's name for 257 and 258, its number for 256).
  using Logger = void (*)(void* data, uint32_t message, const char* name, uint32_t code);

  explicit TfCodeGate(Logger logger = nullptr, void* data = nullptr)
      : logger_(logger), data_(data) {}

  // The answer to give without handling the code, or -1 when the receiver
  // handles it. TF_DISABLE and TF_ENABLE are handled here (answered 0).
  int32_t Admit(uint32_t code, const void* ptr, uintptr_t num);
  // Records what the handled code did to the stream's state: a negative
  // result disables the rest of the stream until TF_ENABLE.
  void Finish(uint32_t code, int32_t result);

  bool disabled() const { return disabled_ > 0; }
  bool record_open() const { return record_open_; }
  // Forbidden bits of the innermost open context (0 before any record).
  uint32_t context_mask() const;
  bool in_popup_or_note() const;

 private:
  struct Context {
    uint32_t opener;  // the code that opened it
    uint32_t mask;    // its forbidden bits
  };

  Logger logger_;               // refusal messages, or null
  void* data_;                  // the logger's data
  uint32_t disabled_ = 0;       // TF_DISABLE count (and failures)
  int32_t current_result_ = 0;  // answer while disabled: the last failure, else 0
  bool record_open_ = false;    // a TF_RECORD_NEW came
  std::vector<Context> open_;   // contexts opened in the record, innermost last
};

}  // namespace kelto::flt
