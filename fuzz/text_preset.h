// The preset that the text-stream harness and its seeds share: go words laid
// the way an infobase without a stored preset lays them.
#pragma once

#include <string_view>

#include "server/store/text_stream.h"

namespace kelto::testing {

inline const store::PresetBytes& FuzzPreset() {
  static const store::PresetBytes preset = [] {
    static constexpr char kTable[] =
        "the\0of\0and\0to\0a\0in\0for\0is\0with\0on\0by\0that\0are\0at\0from\0as\0be\0an\0it\0was\0"
        "has\0which\0said\0or\0its\0not\0but\0about\0than\0up\0record\0infobase\0text\0query\0"
        "stored\0level\0field\0heading\0shadow\0index\0server\0compressed\0words\0";
    return store::Preset_FromGoWords(std::string_view(kTable, sizeof kTable));
  }();
  return preset;
}

}  // namespace kelto::testing
