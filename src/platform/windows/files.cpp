// Files by name and open files, but for the replacement (replace.cpp).
#include "platform/windows/win32.h"  // first: <winioctl.h> needs <windows.h>

#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/windows/files.h"
#include "platform/windows/parts.h"

namespace inset {
namespace {

// One ReadFile or WriteFile carries at most a DWORD's count; a round
// gigabyte keeps every request well inside it.
constexpr std::size_t kMaxRequest = std::size_t{1} << 30;

bool IsEndOfPipe(DWORD failure) {
  return failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED ||
         failure == ERROR_HANDLE_EOF;
}

FileState StateOfHandle(HANDLE handle) {
  FileState state;
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle, &information)) {
    return state;
  }
  state.known = true;
  state.on_disk = true;
  state.device = information.dwVolumeSerialNumber;
  state.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  state.size = static_cast<std::int64_t>((std::uint64_t{information.nFileSizeHigh} << 32) |
                                         information.nFileSizeLow);
  state.modified = static_cast<std::int64_t>(
      (std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
      information.ftLastWriteTime.dwLowDateTime);
  // The change time (attributes as well as bytes) where the system tells it.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    state.changed = basic.ChangeTime.QuadPart;
  }
  return state;
}

// Whether the named file is the one `before` tells of, changed since.
// A file that cannot be looked at is not known to be that file.
bool ChangedSince(const std::string& name, const FileState& before) {
  const HANDLE file = CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsFile(file)) return false;
  const FileState now = StateOfHandle(file);
  CloseHandle(file);
  return now.known && now.device == before.device && now.file == before.file &&
         (now.size != before.size || now.modified != before.modified ||
          now.changed != before.changed);
}

// Whether this user may still write `size` bytes in the directory.
bool FreeRoomFor(const std::wstring& directory, std::uint64_t size) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr)) return true;
  return size <= available.QuadPart;
}

Win32Files& Files() {
  static Win32Files files;
  return files;
}

}  // namespace

FileSystem& WindowsFileSystem() { return Files(); }

OpenFiles& WindowsOpenFiles() { return Files(); }

std::int64_t Win32Files::SizeOfNamed(const std::string& name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) return kSizeFailed;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kSizeUnknown;
  return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) |
                                   data.nFileSizeLow);
}

FileHandle Win32Files::OpenForReading(const std::string& name, OsError* error) {
  const HANDLE file =
      CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsFile(file)) {
    *error = GetLastError();
    return kNoFile;
  }
  return reinterpret_cast<FileHandle>(file);
}

FileHandle Win32Files::CreateForWriting(const std::string& name, const FileState& input,
                                        bool* created, OsError* error) {
  // The same file as the input, changed since it was read (an append
  // that waited for the input's share mode to go, say): the rewrite would
  // lose that change. Asked before the create, which empties the file;
  // refused as a file that someone holds is.
  if (input.known && input.on_disk && ChangedSince(name, input)) {
    *error = ERROR_SHARING_VIOLATION;
    return kNoFile;
  }
  const HANDLE file =
      CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsFile(file)) {
    *error = GetLastError();
    return kNoFile;
  }
  *created = GetLastError() != ERROR_ALREADY_EXISTS;
  return reinterpret_cast<FileHandle>(file);
}

FileHandle Win32Files::OpenToReplace(const std::string& name, const FileState& input,
                                     bool* created, OsError* error) {
  *error = 0;
  *created = false;
  if (input.known && input.on_disk && ChangedSince(name, input)) {
    *error = ERROR_SHARING_VIOLATION;
    return kNoFile;
  }
  // With the create's rights and sharing, so that its two refusals of an
  // existing file come first, with the OS's own reasons: a file held
  // elsewhere, and a read-only one. Every other failure is left to the
  // create, whose reason may differ from an open's (a hidden or system
  // file, which CREATE_ALWAYS with normal attributes refuses, opens).
  const DWORD attributes = GetFileAttributesA(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
    return kNoFile;
  }
  const HANDLE file = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsFile(file)) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_SHARING_VIOLATION || failure == ERROR_ACCESS_DENIED) {
      *error = failure;
    }
    return kNoFile;
  }
  return reinterpret_cast<FileHandle>(file);
}

// OUT is opened to write from the start: the share mode keeps every other
// writer out.
FileHandle Win32Files::OpenToWrite(FileHandle held, OsError*) { return held; }

bool Win32Files::RoomBeforeCreate(const std::string& name, std::uint64_t size) {
  // CREATE_ALWAYS empties the file as it opens it, so the room is asked
  // for first: what this user may still use on the file's disk (quotas
  // included), and what the file gives back. A check, not a reservation:
  // another program may take the room before the write.
  if (size == 0) return true;
  const std::string path = FullPathOf(name);
  const std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return true;
  const std::string directory = path.substr(0, slash + 1);
  ULARGE_INTEGER available{};
  // A pipe, a device or a disk that tells nothing: the write will say.
  if (!GetDiskFreeSpaceExA(directory.c_str(), &available, nullptr, nullptr)) return true;
  std::uint64_t given_back = 0;
  WIN32_FILE_ATTRIBUTE_DATA existing{};
  if (GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &existing) &&
      (existing.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    given_back = (std::uint64_t{existing.nFileSizeHigh} << 32) | existing.nFileSizeLow;
  }
  return size <= available.QuadPart + given_back;
}

void Win32Files::RemoveCreated(FileHandle, const std::string&) {
  // Never needed here: the room is asked for before the create, and
  // nothing else can fail between the create and the first write.
}

// A text laid out on disk is copied into its replacement: a file that
// goes with its last handle (FILE_FLAG_DELETE_ON_CLOSE) keeps that mark
// for good, so the store's own file could never become OUT.
FileHandle Win32Files::OpenTemporaryBeside(const std::string&) { return kNoFile; }

FileHandle Win32Files::OpenTemporary() {
  char directory[MAX_PATH + 1];
  char name[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof directory, directory);
  if (length == 0 || length > MAX_PATH || GetTempFileNameA(directory, "ins", 0, name) == 0) {
    return kNoFile;
  }
  // Nobody else may open it, and it goes with its last handle, however
  // the process ends.
  HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DeleteFileA(name);
    return kNoFile;
  }
  // A mapping makes the file as long as the view; sparse, the part not
  // yet filled takes no room on the disk.
  DWORD returned = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  temporary_directory_ = Widened(directory);
  return reinterpret_cast<FileHandle>(file);
}

FileState Win32Files::StateOf(FileHandle file) { return StateOfHandle(AsHandle(file)); }

std::int64_t Win32Files::Size(FileHandle file, OsError* error) {
  const HANDLE handle = AsHandle(file);
  // A pipe or a device has no end to move to: it is read to its end.
  if (GetFileType(handle) != FILE_TYPE_DISK) return kSizeUnknown;
  LARGE_INTEGER zero{};
  LARGE_INTEGER here{};
  LARGE_INTEGER end{};
  // A failure at any step fails the whole: after the move to the end, a
  // failed move back would leave the file to be read from its end.
  if (!SetFilePointerEx(handle, zero, &here, FILE_CURRENT) ||
      !SetFilePointerEx(handle, zero, &end, FILE_END) ||
      !SetFilePointerEx(handle, here, nullptr, FILE_BEGIN)) {
    *error = GetLastError();
    return kSizeFailed;
  }
  return end.QuadPart;
}

std::int64_t Win32Files::Read(FileHandle file, char* buffer, std::size_t count,
                              OsError* error) {
  const HANDLE handle = AsHandle(file);
  DWORD got = 0;
  if (!ReadFile(handle, buffer, static_cast<DWORD>(std::min(count, kMaxRequest)), &got,
                nullptr)) {
    const DWORD failure = GetLastError();
    // A pipe whose writer has closed it, or whose server has ended the
    // connection (after waiting for the last byte to be read, as servers
    // do), has come to its end. From a file on disk the same codes tell
    // of a failure, and taken for the end they would cut the text short.
    if (IsEndOfPipe(failure) && GetFileType(handle) == FILE_TYPE_PIPE) return 0;
    *error = failure;
    return -1;
  }
  return got;
}

std::int64_t Win32Files::ReadAt(FileHandle file, char* buffer, std::size_t count,
                                std::uint64_t offset, OsError* error) {
  // On a handle opened for synchronous reads, the offset in an OVERLAPPED
  // makes the read start there; the call still waits for it, and moves
  // the file's position.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(AsHandle(file), buffer, static_cast<DWORD>(std::min(count, kMaxRequest)), &got,
                &at)) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_HANDLE_EOF) return 0;
    *error = failure;
    return -1;
  }
  return got;
}

std::int64_t Win32Files::Write(FileHandle file, const char* buffer, std::size_t count,
                               OsError* error) {
  DWORD put = 0;
  if (!WriteFile(AsHandle(file), buffer,
                 static_cast<DWORD>(std::min(count, kMaxRequest)), &put, nullptr)) {
    *error = GetLastError();
    return -1;
  }
  return put;
}

std::int64_t Win32Files::WriteAt(FileHandle file, const char* buffer, std::size_t count,
                                 std::uint64_t offset, OsError* error) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  if (!WriteFile(AsHandle(file), buffer, static_cast<DWORD>(std::min(count, kMaxRequest)),
                 &put, &at)) {
    *error = GetLastError();
    return -1;
  }
  return put;
}

std::size_t Win32Files::MaxRequest() { return kMaxRequest; }

OsError Win32Files::Close(FileHandle file) {
  if (file == kNoFile) return 0;
  return CloseHandle(AsHandle(file)) ? 0 : GetLastError();
}

OsError Win32Files::Truncate(FileHandle file, std::uint64_t size) {
  const HANDLE handle = AsHandle(file);
  // A pipe or a device has no length to cut.
  if (GetFileType(handle) != FILE_TYPE_DISK) return 0;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
    return GetLastError();
  }
  return 0;
}

Room Win32Files::Reserve(FileHandle file, std::uint64_t size) {
  // A check, not a reservation: Windows reserves no room ahead of a
  // write without also writing it. For OUT it was asked before the
  // create (RoomBeforeCreate), counting what OUT gives back; a
  // replacement needs the whole text beside OUT.
  if (replacement_.file != AsHandle(file)) return Room::kEnough;
  return FreeRoomFor(replacement_.directory, size) ? Room::kEnough : Room::kNone;
}

Room Win32Files::Allocate(FileHandle, std::uint64_t offset, std::uint64_t size) {
  // A check, not a reservation, as for OUT: Windows reserves no room
  // ahead of a write without also writing it.
  return FreeRoomFor(temporary_directory_, offset + size) ? Room::kEnough : Room::kNone;
}

std::uint64_t Win32Files::MemoryToWrite(FileHandle, std::uint64_t) {
  // Committing memory charges it against what the system can back, so a
  // file in memory would fail its own writes, not end the process.
  return 0;
}

bool Win32Files::RewriteNeedsNewBlocks(FileHandle) {
  // The create has emptied the file already.
  return false;
}

void Win32Files::StartWriteBack(FileHandle, std::uint64_t, std::uint64_t) {
  // No call writes part of a file back without waiting for it.
}

void Win32Files::DropCached(FileHandle, std::uint64_t, std::uint64_t) {
  // The cache manager drops a file's pages as it sees fit.
}

void Win32Files::PunchHole(FileHandle, std::uint64_t, std::uint64_t) {
  // A view's blocks stay with the file until it goes.
}

}  // namespace inset
