// The message ids of the 3.x engine that the catalogue does not name yet
// (language/enu/catalogue.rc holds their texts); the ids the catalogue names
// (kMsgCorrupt, kMsgNotInfobase, ...) are used under those names.
#pragma once

#include <cstdint>

#include "lib/srvutil/messages.h"

namespace kelto::legacy {

inline constexpr uint32_t kV3MsgCannotCreate = 4126;    // '%1' could not be created.
inline constexpr uint32_t kV3MsgCannotOpen = 4127;      // '%1' could not be opened.
inline constexpr uint32_t kV3MsgReadFailed = 4128;      // Unable to read from file ...
inline constexpr uint32_t kV3MsgReadPastEnd = 4129;     // Unable to read past end of file ...
inline constexpr uint32_t kV3MsgWriteFailed = 4130;     // Unable to write to file ...
inline constexpr uint32_t kV3MsgSharingLock = 4131;     // file sharing error attempting to lock
inline constexpr uint32_t kV3MsgSharingUnlock = 4132;   // ... to unlock
inline constexpr uint32_t kV3MsgRecordTooLarge = 4160;  // The record is too large.
inline constexpr uint32_t kV3MsgNotProper = 4148;       // not an infobase or incorrectly created
inline constexpr uint32_t kV3MsgSaveTooLong = 4149;     // another user is saving, unusually long
inline constexpr uint32_t kV3MsgLockFileForeign = 4166;  // the correct lock file ... could not be found
inline constexpr uint32_t kV3MsgBackoutForeign = 4167;  // the correct transaction backout file ...
inline constexpr uint32_t kV3MsgWrongClient = 4171;     // cannot be opened by the client you are using
inline constexpr uint32_t kV3MsgCrashedSavers = 4174;   // users crashed while saving
inline constexpr uint32_t kV3MsgIdsExhausted = 4175;    // ran out of space for unique object identifiers
inline constexpr uint32_t kV3MsgSaveQueueTimeout = 4177;  // a user is taking unusually long to save
inline constexpr uint32_t kV3MsgBadArguments = 4182;    // the client application has a bug ... invalid data
inline constexpr uint32_t kV3MsgPathMissing = 4184;     // the path '%1' does not exist
inline constexpr uint32_t kV3MsgInterfaceMismatch = 4183;  // a client/server interface mismatch
inline constexpr uint32_t kV3MsgDeleteFailed = 109;     // '%1' could not be deleted.
inline constexpr uint32_t kV3MsgBadResourceSize = 1001;  // Invalid resource size.  ... corrupted.
inline constexpr uint32_t kV3MsgBadLevelDepth = 1003;  // Level depth %1 is invalid.
inline constexpr uint32_t kV3MsgNoResourceType = 1019;  // Unable to find resource type in class table.
inline constexpr uint32_t kV3MsgDestroyOpen = 1021;     // '%1' cannot be destroyed because it is open.
inline constexpr uint32_t kV3MsgNoCreate = 1024;        // Creating version 3.x infobases is not supported.
inline constexpr uint32_t kV3MsgReadOnly = 1028;        // Modifying 3.x infobases is not supported.
inline constexpr uint32_t kV3MsgDestination = 3010, kV3MsgBookmark = 3011;  // "Destination", "Bookmark"
inline constexpr uint32_t kV3MsgNullResource = 4118;    // Internal NULL Resource Error.
inline constexpr uint32_t kV3MsgLanguageInfo = 4134;    // Unable to load language information from '%1.'
inline constexpr uint32_t kV3MsgItemMissing = 4144;     // A %1 needed for this operation could not be found.
inline constexpr uint32_t kV3MsgBadPassword = 4145;     // The specified user name/password is incorrect.
inline constexpr uint32_t kV3MsgShadowsDisabled = 4147;  // Shadow files have been disabled by the master ...
inline constexpr uint32_t kV3MsgMasterMissing = 4180;   // The master infobase for this shadow ... not found
inline constexpr uint32_t kV3MsgGuestMissing = 4216;    // Unable to open infobase. User 'Guest' must be defined.

}  // namespace kelto::legacy
