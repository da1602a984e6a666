// The format cascade: the resolved format of every run, paragraph and table
// cell, computed from the layers an infobase defines (the record's level,
// paragraph and character styles, link styles, highlighters, fields) under
// the overrides the record text stores; and the apply operations that
// change an override so that it stays minimal (a value the layers already
// give is not stored).
//
// The rule of every layer: a field is taken from the first layer whose mask
// sets it; a field that no layer sets keeps the base's value.
#pragma once

#include <cstdint>

#include "controls/document/record_model.h"

namespace kelto::ctl {

// ---- Reading definitions ----

// How the cascade reads the definitions of an infobase; each answers 0 on
// success. A read that fails (or is not given) skips its layer.
struct DocDefinitionCalls {
  int32_t (*read_level)(void* infobase, const tagNFOID* id, LevelFormatRecord* level, ParaFormatRecord* para,
                        CharStyleRecord* chars);
  int32_t (*read_para_style)(void* infobase, const tagNFOID* id, LevelFormatRecord* level,
                             ParaFormatRecord* para, CharStyleRecord* chars);
  int32_t (*read_char_style)(void* infobase, const tagNFOID* id, CharStyleRecord* chars);
  int32_t (*read_link_style)(void* infobase, const tagNFOID* id, CharStyleRecord* chars);
  int32_t (*read_highlighter)(void* infobase, const tagNFOID* id, CharStyleRecord* chars);
  int32_t (*read_field)(void* infobase, const tagNFOID* id, CharStyleRecord* chars);
};
// Null puts back the defaults, which read nothing (the infobase manager
// does not serve definitions yet): only the overrides and the library's
// defaults apply.
void Doc_SetDefinitionCalls(const DocDefinitionCalls* calls);

// ---- Merging ----

// Copies the fields set in `source` and not in `taken` into `resolved`;
// answers taken | source's mask. The resolved record's mask is left alone.
uint32_t Doc_MergeCharFormat(CharStyleRecord& resolved, uint32_t taken, const CharStyleRecord& source);
uint32_t Doc_MergeParaFormat(ParaFormatRecord& resolved, uint32_t taken, const ParaFormatRecord& source);

// ---- Resolving ----

void Doc_ResolveCharFormat(const DocumentInstance& doc, CharRun& run, const CharStyleRecord& base);
void Doc_ResolveParaFormat(const DocumentInstance& doc, ParaNode& para, const ParaFormatRecord& level_para,
                           const CharStyleRecord& level_char);
void Doc_ResolveRecordFormats(const DocumentInstance& doc, DocRecord& record);
void Doc_ResolveCellFormat(DocCell& cell, const DocTable& table, uint32_t column, uint32_t row);
void Doc_ResolveTableCells(DocTable& table);

// ---- Applying a request (its mask names the fields to set) ----

void Doc_ApplyCharFormat(const DocumentInstance& doc, CharRun& run, const CharStyleRecord& base,
                         const CharStyleRecord& request);
void Doc_ApplyParaFormat(const DocumentInstance& doc, ParaNode& para, const ParaFormatRecord& level_para,
                         const CharStyleRecord& level_char, const ParaFormatRecord& request);
void Doc_ApplyCellFormat(DocCell& cell, const DocTable& table, uint32_t column, uint32_t row,
                         const CellFormatRecord& request);
void Doc_ApplyTableFormat(DocTable& table, const TableFormatRecord& request);

bool Border_SameAs(const text::TextBorder& a, const text::TextBorder& b, bool ignore_spacing);
bool Shading_SameAs(const text::TextShading& a, const text::TextShading& b);

}  // namespace kelto::ctl
