// The query program's work: an infobase opened through the manager (the
// Nfo_ interface only, with whatever plug the registry names, the local
// front by default), and each query answered with its count, its first hits
// (heading, the field values that locate them, and an excerpt with the hits
// marked, as the hit page's records carry them) and the time it took.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "manager/ibxmgr.h"

namespace kelto::tools {

// The hit page the answers read: the hit records with their heading paths,
// excerpts and full text with the hits marked.
inline constexpr char kIbqHitPage[] =
    "[include:[hitrecords][fullheading][kwic,12][fulltext][highlight]]";

// Marks around a hit in the texts of an answer.
inline constexpr char kIbqHitOpen[] = "[";
inline constexpr char kIbqHitClose[] = "]";

struct IbqHit {
  std::string heading;  // the record's heading path (UTF-8), levels joined by " > "
  std::string fields;   // the values of its fields, in order, joined by ":"
  std::string excerpt;  // the excerpt the server made, else the text around the first hit
};

struct IbqAnswer {
  std::string query;
  int32_t result = 0;        // 0, or the manager's code
  std::string error;         // the manager's text when result is not 0
  uint32_t hit_records = 0;  // records with hits
  std::vector<IbqHit> hits;  // the first ones, in document order
  double milliseconds = 0;   // binder, count and the records read
};

// The infobase's first record set: the number of its records (its whole
// document page), or the manager's code in `result`.
uint32_t Ibq_RecordCount(mgr::NfoInfobase infobase, int32_t* result);

// Answers one query with at most `shown` hits.
IbqAnswer Ibq_Answer(mgr::NfoInfobase infobase, const std::string& query, int32_t shown);

// The readable form of an answer, as the program prints it.
std::string Ibq_Format(const IbqAnswer& answer);

// One record's elements (from Nfo_ReadPageRecordsA) turned into a hit.
struct IbqRecordReader {
  IbqHit hit;
  std::string text;     // the full text, hits marked
  std::string excerpt;  // the server's excerpt, hits marked
  bool in_hit = false, in_excerpt = false, in_heading = false;
  int field_depth = 0;
  std::string field;          // the value of the field being read
  std::string leading_field;  // the values of the fields before any body text
  bool body_seen = false;     // body text (not blank) has come
  // The element callback (FIFPROC); `data` is the reader.
  static int Element(void* data, int32_t code, intptr_t ptr, intptr_t len);
  // Finishes the hit: the server's excerpt (without a leading field value
  // that its text carries, with "..." where it cuts the record's text), or
  // else a window of the text round its first hit.
  IbqHit Finish();
};

}  // namespace kelto::tools
