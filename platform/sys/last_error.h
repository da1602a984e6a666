// The last-error word: each thread holds the code of its last failed system
// call as a Windows error code, as the system's code reads it back after a
// failure (retries on 32 and 33, message suffixes with the code and its text).
// Failures of Linux calls are mapped from errno into this word, and each code
// that the system shows has a fixed English text, so that messages and tests
// do not depend on the C library's wording or the user's locale.
//
// The numeric codes are stored in messages and files and passed between
// deliverables: they cannot be changed without a compatibility break.
#pragma once

#include <cerrno>
#include <cstdint>

namespace kelto::sys {

// Windows error codes (stored values).
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorBadFormat = 11;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorOutOfMemory = 14;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorSeek = 25;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorReadFault = 30;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorHandleDiskFull = 39;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorCannotMake = 82;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorOpenFailed = 110;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorWaitNoChildren = 128;
inline constexpr uint32_t kErrorNegativeSeek = 131;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorNotLocked = 158;
inline constexpr uint32_t kErrorBadPathname = 161;
inline constexpr uint32_t kErrorLockFailed = 167;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorEnvVarNotFound = 203;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorFileTooLarge = 223;
inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorNoData = 232;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kWaitTimeout = 258;  // a wait that timed out
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorNotOwner = 288;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorNoAccess = 998;
inline constexpr uint32_t kErrorInvalidFlags = 1004;
inline constexpr uint32_t kErrorDllInitFailed = 1114;
inline constexpr uint32_t kErrorIoDevice = 1117;
inline constexpr uint32_t kErrorPossibleDeadlock = 1131;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorCancelled = 1223;
inline constexpr uint32_t kErrorNoSystemResources = 1450;
inline constexpr uint32_t kErrorTimeout = 1460;  // an operation's time-out expired
inline constexpr uint32_t kErrorCantResolveFilename = 1921;

// The calling thread's last-error word; 0 in a new thread.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// The Windows code for an errno value. EEXIST gives 80 (kErrorFileExists), as
// creating a file that exists does; where the system reports 183
// (kErrorAlreadyExists) instead -- creating a folder that exists, moving onto
// a name that exists, opening a named mutex or event that already exists --
// the caller sets 183 itself. EAGAIN and EDEADLK (a conflicting byte-range
// lock) give 33. An errno with no better match gives 31 (kErrorGenFailure).
uint32_t ErrorFromErrno(int err);
void SetLastErrorFromErrno(int err = errno);

// The fixed English system text of a code, without the line end that the
// system's message table adds ("The system cannot find the file specified."
// for 2). FindErrorText answers nullptr for a code with no text; ErrorText
// answers a generic text for it instead.
const char* FindErrorText(uint32_t code);
const char* ErrorText(uint32_t code);

}  // namespace kelto::sys
