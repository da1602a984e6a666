// Infobase locators as the manager reads them: "<server/part/part>path".
// A name without a server part names the local server ("<.//>"). An existing
// ".nfl" link file is replaced by the locator it holds: up to 4096 bytes are
// read, the marker "[UIL]" is found without regard to case and the next line
// that is not blank is the locator, which may itself name a link; at most
// four links are followed.
#pragma once

#include <string>
#include <string_view>

namespace kelto::mgr {

inline constexpr size_t kLinkFileBytes = 4096;
inline constexpr int kLinkDepth = 4;

// The locator of `name`, links followed. Raises class 5 (message 110) for a
// link file that cannot be read.
std::string Locator_Resolve(std::string_view name);

// The locator in the text of a link file; empty when it has none.
std::string Locator_FromLinkText(std::string_view text);

}  // namespace kelto::mgr
