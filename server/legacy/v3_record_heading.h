// The heading of a 3.x record, read from its text as the contents and the
// parents of a record show it: the text of its marked region (after the
// first byte 0, up to the second), without the text of popups and links to
// popups (up to their closing byte 11), of destination and bookmark marks
// (the numbers their marks carry), and without the data of items; a code
// byte gives one space, an object too; at most 127 characters, trailing
// spaces removed. Damaged text ends the heading where it can no longer be
// read.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelto::legacy {

std::string V3Heading_Extract(std::span<const uint8_t> text, uint32_t destination_class, uint32_t bookmark_class);

}  // namespace kelto::legacy
