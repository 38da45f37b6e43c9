// The replacement: a new file beside OUT that takes OUT's place in one
// rename, carrying over who OUT is (owner, group, access rules, attributes).
#include "platform/windows/win32.h"  // first: <aclapi.h> needs <windows.h>

#include <aclapi.h>
#include <ntsecapi.h>
#include <winternl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/windows/files.h"

namespace inset {
namespace {

// Wine tells itself apart by this export of its ntdll.dll, which Windows
// lacks.
bool UnderWine() {
  static const bool wine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Whether a replacement can take the file's place and keep all it is: a
// file on disk with one name, compressed or encrypted by nothing a new
// file cannot be given by its handle, and no stream but its bytes.
bool Replaceable(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file, &information) || information.nNumberOfLinks != 1 ||
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE |
        FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  // The file's streams, the unnamed one "::$DATA" first. A file system
  // without streams refuses the question, and a list too long for the
  // area has named ones.
  alignas(FILE_STREAM_INFO) char area[4096];
  if (!GetFileInformationByHandleEx(file, FileStreamInfo, area, sizeof area)) {
    return GetLastError() != ERROR_MORE_DATA;
  }
  for (std::size_t at = 0;;) {
    const auto& stream = *reinterpret_cast<const FILE_STREAM_INFO*>(area + at);
    const std::wstring_view stream_name(stream.StreamName,
                                        stream.StreamNameLength / sizeof(wchar_t));
    if (stream_name != L"::$DATA") return false;
    if (stream.NextEntryOffset == 0) return true;
    at += stream.NextEntryOffset;
    if (at >= sizeof area) return false;
  }
}

bool Protected(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return GetSecurityDescriptorControl(descriptor, &control, &revision) &&
         (control & SE_DACL_PROTECTED) != 0;
}

// Neither, or both and equal.
bool SameSid(PSID one, PSID other) {
  if (one == nullptr || other == nullptr) return one == other;
  return EqualSid(one, other) != FALSE;
}

// The same rules in the same order; none (a null DACL, which lets
// everyone in) only as none.
bool SameRules(PACL one, PACL other) {
  if (one == nullptr || other == nullptr) return one == other;
  if (one->AceCount != other->AceCount) return false;
  for (DWORD at = 0; at < one->AceCount; ++at) {
    void* mine = nullptr;
    void* theirs = nullptr;
    if (!GetAce(one, at, &mine) || !GetAce(other, at, &theirs)) return false;
    const WORD size = static_cast<const ACE_HEADER*>(mine)->AceSize;
    if (size != static_cast<const ACE_HEADER*>(theirs)->AceSize ||
        std::memcmp(mine, theirs, size) != 0) {
      return false;
    }
  }
  return true;
}

// The file's owner, group and access rules, its attributes and its
// creation time, given to `to`, a new file beside it. False where any
// cannot be given.
bool TakeIdentity(HANDLE from, HANDLE to) {
  constexpr SECURITY_INFORMATION kWho =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL rules = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(from, SE_FILE_OBJECT, kWho, &owner, &group, &rules, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  PSID own_owner = nullptr;
  PSID own_group = nullptr;
  PACL own_rules = nullptr;
  PSECURITY_DESCRIPTOR own = nullptr;
  if (GetSecurityInfo(to, SE_FILE_OBJECT, kWho, &own_owner, &own_group, &own_rules,
                      nullptr, &own) != ERROR_SUCCESS) {
    LocalFree(descriptor);
    return false;
  }
  // Only the parts the new file lacks are given: a part given is formed
  // again (rules, from the directory), and under Wine changes the mode.
  const bool protect = Protected(descriptor);
  SECURITY_INFORMATION differs = 0;
  if (!SameSid(owner, own_owner)) differs |= OWNER_SECURITY_INFORMATION;
  if (!SameSid(group, own_group)) differs |= GROUP_SECURITY_INFORMATION;
  // Rules the file inherits from its directory are formed again for the
  // new file from the same directory; rules kept from inheriting stay so.
  if (protect != Protected(own) || !SameRules(rules, own_rules)) {
    differs |= DACL_SECURITY_INFORMATION | (protect ? PROTECTED_DACL_SECURITY_INFORMATION
                                                    : UNPROTECTED_DACL_SECURITY_INFORMATION);
  }
  LocalFree(own);
  // Wine keeps no owner, group or rules of a file's own: it shows the
  // Unix owner and mode as a descriptor, ignores an owner or group given,
  // and turns rules given back into a mode, the owner's rights given to
  // the group too and read bringing execute (its SetSecurityInfo adds the
  // directory's inheritable rules on top). No rules give a file 0600,
  // 0640 or 0644 there: OUT's own made 0600 and 0640 into 0770, 0644 into
  // 0775. So there a replacement takes OUT's place only where it is all
  // OUT is already, and OUT is written over otherwise. The rules show no
  // group or execute bits, so a file that differs from a new one only
  // there (0755 against 0644) is still replaced, with a new file's mode.
  // This can go when Wine keeps a descriptor it is given.
  const bool given =
      differs == 0 ||
      (!UnderWine() &&
       SetSecurityInfo(to, SE_FILE_OBJECT, differs, owner, group, rules, nullptr) ==
           ERROR_SUCCESS);
  LocalFree(descriptor);
  if (!given) return false;
  // The times of the last write, access and change are the new file's
  // own (0 leaves them).
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(from, FileBasicInfo, &basic, sizeof basic)) return false;
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic) != 0;
}

// `name` in the directory `directory` holds, for the native calls, which
// take a name relative to a directory's handle.
struct NameIn {
  NameIn(HANDLE directory, const std::wstring& name) {
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, directory, nullptr);
  }
  UNICODE_STRING text{};
  OBJECT_ATTRIBUTES attributes{};
};

// A new file in the directory `directory` holds, read and written by this
// process only, under a name insXXXXXXXXXXXXXXXX.tmp (16 hex digits) that
// no file has; *name is set to that name. The digits come from the
// system's random source, so that no file planted beforehand can stand in
// the way: a name made from the process and a count could be planted for
// every process, and OUT would then always be written over. FILE_CREATE
// never opens a file that is there; a clash draws again. The file is made
// by the handle, not by a path: a directory moved meanwhile takes it along.
HANDLE CreateBeside(HANDLE directory, std::wstring* name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The system's random source as advapi32 gives it, which the run
    // loads already: BCryptGenRandom is the same source, but its library
    // costs every run its load (8 ms of a 4 KiB run's 92 under Wine).
    std::uint64_t draw = 0;
    if (!RtlGenRandom(&draw, sizeof draw)) return INVALID_HANDLE_VALUE;
    wchar_t digits[24];
    swprintf(digits, sizeof digits / sizeof *digits, L"ins%016llX.tmp",
             static_cast<unsigned long long>(draw));
    *name = digits;
    NameIn in(directory, *name);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtCreateFile(&file, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER |
                                SYNCHRONIZE,
                     &in.attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE,
                     FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (NT_SUCCESS(status)) return file;
    SetLastError(RtlNtStatusToDosError(status));
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

// Whether `name` in the directory `directory` holds is the file `file`.
bool InDirectory(HANDLE directory, const std::wstring& name, HANDLE file) {
  NameIn in(directory, name);
  HANDLE there = nullptr;
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(NtCreateFile(&there, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &in.attributes, &io,
                               nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0))) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION one{};
  BY_HANDLE_FILE_INFORMATION other{};
  const bool same = GetFileInformationByHandle(there, &one) &&
                    GetFileInformationByHandle(file, &other) &&
                    one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
                    one.nFileIndexHigh == other.nFileIndexHigh &&
                    one.nFileIndexLow == other.nFileIndexLow;
  CloseHandle(there);
  return same;
}

// The full path of an open file, by the names it has (those a link leads
// to); empty where the OS cannot tell it.
std::wstring FinalPath(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(file, path.data(),
                                                   static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.assign(length, L'\0');
  }
}

}  // namespace

FileHandle Win32Files::CreateReplacement(const std::string& name, FileHandle current,
                                         FileHandle, bool* adopted, OsError* error) {
  *adopted = false;
  *error = 0;
  replacement_ = {};
  const HANDLE now = AsHandle(current);
  std::wstring target;
  if (current != kNoFile) {
    if (!Replaceable(now)) return kNoFile;
    // By the name the file has, that a link leads to: the rename gives
    // the file the name it is handed, so "F.TXT" for f.txt would rename
    // it, and a link would be replaced by a file.
    target = FinalPath(now);
  } else {
    // Made meanwhile, or there but left to the create: written over.
    if (GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES) return kNoFile;
    target = Widened(FullPathOf(name));
  }
  const std::size_t slash = target.find_last_of(L"\\/");
  if (target.empty() || slash == std::wstring::npos) return kNoFile;
  const std::wstring directory = target.substr(0, slash + 1);
  const std::wstring base = target.substr(slash + 1);
  // OUT's directory, held until the replacement is in place or dropped,
  // shared without FILE_SHARE_DELETE so that it cannot be moved or removed
  // meanwhile; the new file is made and renamed relative to it, so that a
  // directory moved anyway (by a program that does not ask, as a Unix one
  // under Wine) takes both along, and another directory put at its path
  // gets nothing. Where it cannot be had, OUT is written over.
  const HANDLE held = CreateFileW(directory.c_str(),
                                  FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (!IsFile(held)) return kNoFile;
  // The directory opened by its path is the one that holds OUT: it was not
  // moved between OUT's open and its own.
  if (current != kNoFile && !InDirectory(held, base, now)) {
    CloseHandle(held);
    return kNoFile;
  }
  std::wstring made;
  const HANDLE file = CreateBeside(held, &made);
  if (!IsFile(file)) {
    CloseHandle(held);
    return kNoFile;
  }
  // Marked for deletion at once, so that it goes with the process however
  // it ends, until PutInPlace takes the mark off.
  FILE_DISPOSITION_INFO remove{TRUE};
  if (!SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove)) {
    CloseHandle(file);
    DeleteFileW((directory + made).c_str());
    CloseHandle(held);
    return kNoFile;
  }
  // What cannot be carried over (an owner this user may not give, say):
  // OUT is written over instead, and keeps all it is.
  if (current != kNoFile && !TakeIdentity(now, file)) {
    CloseHandle(file);
    CloseHandle(held);
    return kNoFile;
  }
  replacement_.target = base;
  replacement_.directory = directory;
  replacement_.held = held;
  replacement_.over = current != kNoFile;
  replacement_.file = file;
  return reinterpret_cast<FileHandle>(file);
}

// Nobody else can hold open, or wait for, a file that is shared with
// nobody.
bool Win32Files::OthersMayWrite(FileHandle) { return false; }

OsError Win32Files::PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) {
  *write_failed = false;
  *kept = false;
  const HANDLE file = AsHandle(replacement);
  const Replacement made = replacement_;
  replacement_ = {};
  // One rename, by the file's own handle, over OUT or into a name still
  // free. ReplaceFileA would carry more over by itself (streams,
  // compression), but in several steps, and a kill between them (seen
  // under Wine) leaves no OUT at all; what it would carry is taken over
  // by CreateReplacement, or OUT is written over.
  // The mark for deletion comes off first: a kill between the two calls
  // leaves the whole new text beside OUT, under the name ins*.tmp.
  FILE_DISPOSITION_INFO keep{FALSE};
  if (!SetFileInformationByHandle(file, FileDispositionInfo, &keep, sizeof keep)) {
    const DWORD failure = GetLastError();
    CloseHandle(file);
    CloseHandle(made.held);
    return failure;
  }
  // Relative to the directory held, by the native call: the documented
  // FileRenameInfo first makes its name a full path from the current
  // directory (so Wine's does), to which a root directory cannot then be
  // joined, and a full path is looked up again, in whatever directory is
  // at it now.
  const std::size_t bytes = made.target.size() * sizeof(wchar_t);
  std::string area(sizeof(FILE_RENAME_INFORMATION) + bytes, '\0');
  auto* const rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(area.data());
  rename->ReplaceIfExists = made.over ? TRUE : FALSE;
  rename->RootDirectory = made.held;
  rename->FileNameLength = static_cast<ULONG>(bytes);
  std::memcpy(rename->FileName, made.target.data(), bytes);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtSetInformationFile(file, &io, rename, static_cast<ULONG>(area.size()),
                                               FileRenameInformation);
  if (!NT_SUCCESS(status)) {
    const DWORD failure = RtlNtStatusToDosError(status);
    FILE_DISPOSITION_INFO remove{TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    // Windows renames over no file that a handle holds open, one to its
    // attributes only included (an indexer's, a virus scanner's), and
    // the name may have been taken meanwhile: the name is written over
    // instead, as the create would have done.
    if (failure == ERROR_ACCESS_DENIED || failure == ERROR_SHARING_VIOLATION ||
        failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS) {
      replacement_ = made;
      *kept = true;
      return 0;
    }
    CloseHandle(file);
    CloseHandle(made.held);
    return failure;
  }
  // A close tells of no failed write on Windows (only a flush would, and
  // the tool forces nothing to the disk); the file is in place already.
  CloseHandle(file);
  CloseHandle(made.held);
  return 0;
}

void Win32Files::DropReplacement(FileHandle replacement) {
  // Still marked for deletion, unless PutInPlace failed after taking the
  // mark off: it goes as it is closed.
  FILE_DISPOSITION_INFO remove{TRUE};
  SetFileInformationByHandle(AsHandle(replacement), FileDispositionInfo, &remove,
                             sizeof remove);
  if (replacement_.held != nullptr) CloseHandle(replacement_.held);
  replacement_ = {};
}

bool Win32Files::PutInPlaceNeedsItClosed() { return true; }

}  // namespace inset
