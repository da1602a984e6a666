// The last-error word, the errno mapping and the system texts.
#include "platform/sys/last_error.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace kelto::sys {

namespace {

// Keeps one Windows-style error code per thread, translates POSIX errno values into such codes,
// and turns codes into English sentences. An errno value goes through ErrorFromErrno into the
// calling thread's word, where GetLastError on that same thread reads it back. The texts are a
// separate path: ErrorText asks FindErrorText, which searches a constant table whose order is
// checked at compile time. The word is thread_local, so threads neither see nor overwrite each
// other's codes and no lock is needed; it starts at 0 in a new thread.
thread_local uint32_t t_last_error = 0;

struct ErrorTextEntry {
  uint32_t code;     // Windows error code
  const char* text;  // the system's English text, without a line end
};

// Sorted by code for binary search.
constexpr ErrorTextEntry kErrorTexts[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorTooManyOpenFiles, "The system cannot open the file."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kErrorBadFormat, "An attempt was made to load a program with an incorrect format."},
    {kErrorInvalidData, "The data is invalid."},
    {kErrorOutOfMemory, "Not enough memory resources are available to complete this operation."},
    {kErrorNotSameDevice, "The system cannot move the file to a different disk drive."},
    {kErrorNoMoreFiles, "There are no more files."},
    {kErrorWriteProtect, "The media is write protected."},
    {kErrorNotReady, "The device is not ready."},
    {kErrorSeek, "The drive cannot locate a specific area or track on the disk."},
    {kErrorWriteFault, "The system cannot write to the specified device."},
    {kErrorReadFault, "The system cannot read from the specified device."},
    {kErrorGenFailure, "A device attached to the system is not functioning."},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {kErrorLockViolation,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {kErrorHandleEof, "Reached the end of the file."},
    {kErrorHandleDiskFull, "The disk is full."},
    {kErrorNotSupported, "The request is not supported."},
    {kErrorFileExists, "The file exists."},
    {kErrorCannotMake, "The directory or file cannot be created."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorBrokenPipe, "The pipe has been ended."},
    {kErrorOpenFailed, "The system cannot open the device or file specified."},
    {kErrorDiskFull, "There is not enough space on the disk."},
    {kErrorCallNotImplemented, "This function is not supported on this system."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {kErrorModNotFound, "The specified module could not be found."},
    {kErrorProcNotFound, "The specified procedure could not be found."},
    {kErrorWaitNoChildren, "There are no child processes to wait for."},
    {kErrorNegativeSeek,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {kErrorDirNotEmpty, "The directory is not empty."},
    {kErrorNotLocked, "The segment is already unlocked."},
    {kErrorBadPathname, "The specified path is invalid."},
    {kErrorLockFailed, "Unable to lock a region of a file."},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kErrorEnvVarNotFound, "The system could not find the environment option that was entered."},
    {kErrorFilenameExcedRange, "The filename or extension is too long."},
    {kErrorFileTooLarge, "The file size exceeds the limit allowed and cannot be saved."},
    {kErrorPipeBusy, "All pipe instances are busy."},
    {kErrorNoData, "The pipe is being closed."},
    {kErrorMoreData, "More data is available."},
    {kWaitTimeout, "The wait operation timed out."},
    {kErrorNoMoreItems, "No more data is available."},
    {kErrorDirectory, "The directory name is invalid."},
    {kErrorNotOwner, "Attempt to release mutex not owned by caller."},
    {kErrorOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {kErrorNoAccess, "Invalid access to memory location."},
    {kErrorInvalidFlags, "Invalid flags."},
    {kErrorDllInitFailed, "A dynamic link library (DLL) initialization routine failed."},
    {kErrorIoDevice, "The request could not be performed because of an I/O device error."},
    {kErrorPossibleDeadlock, "A potential deadlock condition has been detected."},
    {kErrorNotFound, "Element not found."},
    {kErrorCancelled, "The operation was canceled by the user."},
    {kErrorNoSystemResources,
     "Insufficient system resources exist to complete the requested service."},
    {kErrorTimeout, "This operation returned because the timeout period expired."},
    {kErrorCantResolveFilename, "The name of the file cannot be resolved by the system."},
};

// Comparing with >= rejects equal neighbours as well as falling ones, so a code can have only one
// text. Starting at 1 gives each compared entry a predecessor.
constexpr bool SortedByCode() {
  for (size_t i = 1; i < std::size(kErrorTexts); ++i)
    if (kErrorTexts[i - 1].code >= kErrorTexts[i].code) return false;
  return true;
}
// A row inserted out of order stops the build here; without this check the binary search could
// miss codes that are in the table, with no sign of it at run time.
static_assert(SortedByCode(), "error texts must be sorted by code");

}  // namespace

// Reading does not clear the word: a code stays until the same thread stores another one.
uint32_t GetLastError() { return t_last_error; }

void SetLastError(uint32_t code) { t_last_error = code; }

// Several errno values share one code, so the mapping cannot be undone: after EROFS only
// kErrorAccessDenied is left. A caller that must tell such cases apart has to look at the errno
// value before translating it.
uint32_t ErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:  // opening or deleting a folder as a file
      return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    // fcntl can report EAGAIN when another process holds a conflicting lock, which fits the lock
    // code. A nonblocking call that would have to wait can give the same value and so ends up with
    // the same code.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two constants differ, because a switch with two equal case labels
    // does not compile. On Linux they are equal.
    case EWOULDBLOCK:
#endif
    case EDEADLK:
      return kErrorLockViolation;
    case EEXIST: return kErrorFileExists;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EINVAL:
    case EOVERFLOW:
      return kErrorInvalidParameter;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ETIMEDOUT: return kErrorTimeout;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EXDEV: return kErrorNotSameDevice;
    case EPIPE: return kErrorBrokenPipe;
    case EIO: return kErrorIoDevice;
    case ENOSYS: return kErrorCallNotImplemented;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    // Guarded for the same reason as EWOULDBLOCK: on Linux both names have one value.
    case EOPNOTSUPP:
#endif
      return kErrorNotSupported;
    case EFBIG: return kErrorFileTooLarge;
    case ESPIPE: return kErrorSeek;
    case ERANGE: return kErrorInsufficientBuffer;  // a result buffer too small
    case EFAULT: return kErrorNoAccess;
    case ENOEXEC: return kErrorBadFormat;
    case ECHILD: return kErrorWaitNoChildren;
    case ENOLCK: return kErrorLockFailed;
    case ELOOP: return kErrorCantResolveFilename;
    case ENXIO:
    case ENODEV:
      return kErrorNotReady;
    case ECANCELED:
    // An interrupted call looks like a cancelled one from here on, so a retry on EINTR has to be
    // decided before the translation.
    case EINTR:
      return kErrorOperationAborted;
    case ENOBUFS: return kErrorNoSystemResources;
    // Takes any value without a case, negative ones included, so an unrecognised failure still
    // yields an error and not kErrorSuccess.
    default: return kErrorGenFailure;
  }
}

// The value is passed in and errno is not read here, so callers should fetch it right after the
// failing call, before another library call changes it. Passing 0 stores kErrorSuccess and so
// replaces an earlier code.
void SetLastErrorFromErrno(int err) { t_last_error = ErrorFromErrno(err); }

const char* FindErrorText(uint32_t code) {
  // Finds the first entry whose code is not below the wanted one, which relies on the table's
  // ascending order.
  auto it = std::lower_bound(std::begin(kErrorTexts), std::end(kErrorTexts), code,
                             [](const ErrorTextEntry& e, uint32_t c) { return e.code < c; });
  // A missing code lands on the next larger entry, or on the end when it is above them all, so
  // both tests are needed. The end test must come first, since the end iterator may not be
  // dereferenced.
  if (it == std::end(kErrorTexts) || it->code != code) return nullptr;
  return it->text;
}

// Never returns null, unlike FindErrorText, so the result can be printed directly. Both return
// string literals, which live as long as the program and must not be freed.
const char* ErrorText(uint32_t code) {
  const char* text = FindErrorText(code);
  return text ? text : "Unknown error.";
}

}  // namespace kelto::sys
