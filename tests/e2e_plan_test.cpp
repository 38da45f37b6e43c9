// The plan of a run, one row for each situation OUT can be in: a new OUT is
// created, a regular file is replaced, a FIFO or a device is written as it
// stands, and OUT is written over where replacing it would change what the
// name is or who may use it, or cannot be done. Each row checks the run's
// status, the exact bytes OUT got, whether OUT is still the same file, that
// nothing is left beside it, and, where the run fails, that every file is as
// it was.
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "e2e_checks.h"
#include "fs_sysctl.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "shown.h"
#include "test_text.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using inset_test::CaseName;
using inset_test::FailedWith;
using inset_test::FsSysctl;
using inset_test::PrintTo;  // found with the rows of this file's table
using inset_test::ReadFile;
using inset_test::RunTool;
using inset_test::SameBytes;
using inset_test::Succeeded;
using inset_test::ToolOptions;
using inset_test::ToolResult;
using inset_test::WriteAll;

constexpr unsigned kHangLimit = 120;
constexpr unsigned kNobody = 65534;
constexpr uid_t kRoot = 0;
// Set for every run, so that a new file's mode is known whatever the
// caller's umask: 0640 for a create, which neither a new file's default
// (0644 under the usual 022) nor a hidden file's 0600 is.
constexpr mode_t kUmask = 027;
// The old OUT's mode where a row has no reason for another: what a new
// file would not get, so that a mode lost on the way shows.
constexpr mode_t kOldMode = 0604;
const std::string kOld = "old output\n";
const std::string kAdded = "added after\n";

struct Text {
  std::string input;
  std::string output;
};

// Every line end, an empty line, a last line without one and the 0x00 that
// ends the text: a run that got any rule wrong would show it in OUT.
Text Small() {
  return {"one\r\ntwo\rthree\n\nlast\0ignored"s, " one\r\n two\r\n three\r\n \r\n last\r\n"};
}

// Lines of 40 bytes, about `size` bytes of input in all.
Text Lines(std::size_t size) {
  Text text;
  const std::string line(39, 'x');
  while (text.input.size() < size) {
    text.input += line + "\n";
    text.output += " " + line + "\r\n";
  }
  return text;
}

// What the directory holds, one entry a name: a regular file's bytes too.
struct Entry {
  ino_t inode = 0;
  mode_t mode = 0;  // the type and the permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0;
  dev_t device = 0;  // what a device node stands for
  std::string bytes;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& entry, std::ostream* os) {
  *os << "{inode " << entry.inode << ", mode 0" << std::oct << entry.mode << std::dec << ", uid "
      << entry.uid << ", gid " << entry.gid << ", links " << entry.links << ", "
      << Shown(entry.bytes.substr(0, 80)) << "}";
}

using Snapshot = std::map<std::string, Entry>;

std::optional<Entry> EntryOf(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return std::nullopt;
  Entry entry{status.st_ino, status.st_mode, status.st_uid, status.st_gid,
              status.st_nlink, status.st_rdev, ""};
  // Only a regular file is read: a FIFO's open would wait for a writer.
  if (S_ISREG(status.st_mode)) entry.bytes = ReadFile(path).value_or("<unreadable>");
  return entry;
}

Snapshot SnapshotOf(const std::string& directory) {
  Snapshot snapshot;
  for (const auto& item : fs::directory_iterator(directory)) {
    const std::string name = item.path().filename().string();
    snapshot[name] = EntryOf(item.path().string()).value_or(Entry{});
  }
  return snapshot;
}

std::vector<std::string> NamesOf(const Snapshot& snapshot) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : snapshot) names.push_back(name);
  return names;
}

void MakeDir(const std::string& path, mode_t mode, uid_t uid = geteuid(),
             gid_t gid = getegid()) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
  // Set after the mkdir, which the umask cuts, and the chown, which takes
  // the set-ID bits off.
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

void PutFile(const std::string& path, const std::string& bytes, mode_t mode,
             uid_t uid = geteuid(), gid_t gid = getegid()) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // cppcheck-suppress resourceLeak ; a failed open leaves nothing to close
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  const bool written = WriteAll(fd, bytes);
  const bool owned = fchown(fd, uid, gid) == 0;
  const bool moded = fchmod(fd, mode) == 0;
  close(fd);
  ASSERT_TRUE(written && owned && moded) << path << ": " << std::strerror(errno);
}

// ---------------------------------------------------------------------------
// What a row sets up and takes down again.

// A tmpfs of a given size, mounted on an empty directory and taken off
// again; one still busy is taken out of the tree at once.
class Tmpfs {
 public:
  Tmpfs(const std::string& point, std::size_t size) : point_(point) {
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (mount("tmpfs", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (!error_.empty()) return;
    if (umount2(point_.c_str(), 0) != 0) umount2(point_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string point_;
  std::string error_;
};

// A directory of the row's own under `parent`, removed with all it holds.
class OwnDir {
 public:
  explicit OwnDir(const std::string& parent) {
    std::string pattern = parent + "/inset_plan.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    std::error_code error;
    path_ = fs::canonical(pattern, error).string();
    if (error) path_ = pattern;
  }
  ~OwnDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  OwnDir(const OwnDir&) = delete;
  OwnDir& operator=(const OwnDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A terminal in raw mode, its bytes passed as they are: a character device
// that tells what was written to it.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    // Held open by the test, so that the tool's close is no hang-up.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave_ < 0 || tcgetattr(slave_, &raw) != 0) return;
    cfmakeraw(&raw);
    if (tcsetattr(slave_, TCSANOW, &raw) == 0) name_ = name;
  }
  ~Terminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& name() const { return name_; }

  // Everything written to the terminal so far. The kernel passes it on to
  // the other end on its own time: a mark written after it arrives after
  // it, and is waited for.
  std::optional<std::string> Received() const {
    const std::string mark = "\x01mark\x02";
    if (!WriteAll(slave_, mark)) return std::nullopt;
    std::string got;
    while (got.size() < mark.size() ||
           got.compare(got.size() - mark.size(), mark.size(), mark) != 0) {
      char part[256];
      const ssize_t size = read(master_, part, sizeof part);
      if (size < 0 && errno == EINTR) continue;
      if (size <= 0) return std::nullopt;
      got.append(part, static_cast<std::size_t>(size));
    }
    return got.substr(0, got.size() - mark.size());
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

// Another process that holds OUT as a program would. Forked, it runs `body`
// with its end of a socket pair to the test, on which it says 'r' once it
// holds OUT, waits for the test's word to go on, and then tells what it
// has to; `body` makes system calls only, and its result is the process's
// exit status. A socket, not a pipe: the test's word to a companion that
// has ended is refused, where a pipe's would end the test by SIGPIPE. It
// is ended and reaped on every way out of the test.
class Companion {
 public:
  explicit Companion(const std::function<int(int channel)>& body) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[0]);
      _exit(body(ends[1]));
    }
    close(ends[1]);
    if (pid_ < 0) {
      close(ends[0]);
      return;
    }
    channel_ = ends[0];
  }
  ~Companion() {
    if (channel_ >= 0) close(channel_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits for its word that it holds OUT: false where it ended first.
  bool Ready() const {
    char word = 0;
    ssize_t got;
    do {
      got = read(channel_, &word, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 && word == 'r';
  }

  // Tells it to go on, and waits for it to end: what it told after its
  // word, or nothing where it failed.
  std::optional<std::string> Finish() {
    if (pid_ <= 0) return std::nullopt;
    const bool told_to_go = send(channel_, "g", 1, MSG_NOSIGNAL) == 1;
    std::string told;
    char part[256];
    for (;;) {
      const ssize_t got = read(channel_, part, sizeof part);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      told.append(part, static_cast<std::size_t>(got));
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    pid_ = -1;
    if (!told_to_go || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return told;
  }

 private:
  pid_t pid_ = -1;
  int channel_ = -1;
};

// In the companion: waits for the test's word, false where the test let go
// without one.
bool AwaitGo(int channel) {
  char word = 0;
  ssize_t got;
  do {
    got = read(channel, &word, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

// ---------------------------------------------------------------------------
// The table.

enum class Way {
  kCreated,      // a new file at OUT's name
  kReplaced,     // a new file in OUT's place, OUT's mode and owner kept
  kWrittenOver,  // the same file, its new bytes written from its start
  kStreamed,     // the FIFO or device as it stands, written to
  kRefused,      // EFCreateError "Permission denied", every file as it was
  kNoRoom,       // EWriteError, every file as it was
};

// What a row has made, for the run and the checks.
struct Situation {
  std::string out;        // OUT, as the tool is given it
  std::string directory;  // OUT's own, whose names the run must leave as they are
  std::optional<unsigned> user;  // the run's, where not the test's
  Text text = Small();
  // What OUT got, where its name would not tell it (a FIFO, a terminal);
  // unset: OUT's bytes.
  std::function<std::optional<std::string>()> received;
  // A sink, such as the null device: what it got cannot be read back.
  bool sink = false;
  // The row's own checks, after the common ones.
  std::function<void()> after;
  // Why the row cannot be made here.
  std::string skip;
  // What the row set up (a mount, a sysctl, a process), taken down last
  // first once it is checked.
  std::vector<std::shared_ptr<void>> held;

  Situation() = default;
  Situation(const Situation&) = delete;
  Situation& operator=(const Situation&) = delete;
  ~Situation() {
    while (!held.empty()) held.pop_back();
  }
};

struct Row {
  const char* name;
  Way way;
  const char* root_for;  // why the row needs root, or nullptr
  // Makes OUT's situation in the scratch directory `scratch`.
  void (*make)(const std::string& scratch, Situation& s);
};

// OUT in a folder of its own, with the old text.
void OldOutIn(const std::string& scratch, Situation& s) {
  s.directory = scratch + "/d";
  s.out = s.directory + "/out.txt";
  MakeDir(s.directory, 0755);
  PutFile(s.out, kOld, kOldMode);
}

// A companion that opens OUT with `flags`, says so, and on the test's word
// does `then` with the descriptor, telling the test on `report`.
std::shared_ptr<Companion> HoldOut(Situation& s, int flags,
                                   const std::function<int(int fd, int report)>& then) {
  const std::string out = s.out;
  auto holder = std::make_shared<Companion>([out, flags, then](int channel) {
    const int fd = open(out.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || write(channel, "r", 1) != 1 || !AwaitGo(channel)) return 1;
    return then(fd, channel);
  });
  EXPECT_TRUE(holder->started()) << "no companion process: " << std::strerror(errno);
  EXPECT_TRUE(holder->started() && holder->Ready()) << "the companion could not open OUT";
  return holder;
}

const Row kRows[] = {
    {"MissingOutIsCreated", Way::kCreated, nullptr,
     [](const std::string& scratch, Situation& s) {
       s.directory = scratch + "/d";
       s.out = s.directory + "/out.txt";
       MakeDir(s.directory, 0755);
     }},

    {"RegularFileIsReplaced", Way::kReplaced, nullptr,
     [](const std::string& scratch, Situation& s) { OldOutIn(scratch, s); }},

    {"FifoWithAReaderIsStreamedInto", Way::kStreamed, nullptr,
     [](const std::string& scratch, Situation& s) {
       s.directory = scratch + "/d";
       s.out = s.directory + "/fifo";
       MakeDir(s.directory, 0755);
       ASSERT_EQ(mkfifo(s.out.c_str(), 0600), 0) << std::strerror(errno);
       ASSERT_EQ(chmod(s.out.c_str(), kOldMode), 0);
       // The reader is there before the run, so the tool's open never waits;
       // the text, far less than a pipe holds, waits in the FIFO for it.
       const int reader = open(s.out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       ASSERT_GE(reader, 0) << std::strerror(errno);
       const auto closed = std::shared_ptr<void>(nullptr, [reader](void*) { close(reader); });
       s.held.push_back(closed);
       s.received = [reader]() -> std::optional<std::string> {
         // Once the tool's end is closed, the FIFO gives what it holds and
         // then its end.
         std::string got;
         char part[256];
         for (;;) {
           const ssize_t size = read(reader, part, sizeof part);
           if (size < 0 && errno == EINTR) continue;
           if (size < 0) return std::nullopt;
           if (size == 0) return got;
           got.append(part, static_cast<std::size_t>(size));
         }
       };
     }},

    {"TerminalIsWrittenAsItStands", Way::kStreamed, nullptr,
     [](const std::string&, Situation& s) {
       auto terminal = std::make_shared<Terminal>();
       if (terminal->name().empty()) {
         s.skip = "no pseudo-terminal can be had here";
         return;
       }
       s.out = terminal->name();
       // The directory is the kernel's /dev/pts, where no file can be made:
       // not ours to look at.
       s.received = [terminal] { return terminal->Received(); };
       s.held.push_back(terminal);
     }},

    {"DeviceNodeIsWrittenAsItStands", Way::kStreamed, "to make a device node",
     [](const std::string& scratch, Situation& s) {
       s.directory = scratch + "/d";
       s.out = s.directory + "/null";
       MakeDir(s.directory, 0755);
       // The null device, under a name in a directory of the test's own,
       // where a new file could be made beside it.
       ASSERT_EQ(mknod(s.out.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
       ASSERT_EQ(chmod(s.out.c_str(), 0666), 0);
       const int fd = open(s.out.c_str(), O_WRONLY | O_CLOEXEC);
       if (fd < 0) {
         s.skip = "a device node made here cannot be opened (a file system mounted nodev?): "s +
                  std::strerror(errno);
         return;
       }
       close(fd);
       s.sink = true;
     }},

    {"FileOnTmpfsIsReplaced", Way::kReplaced, nullptr,
     [](const std::string&, Situation& s) {
       struct statfs kind {};
       if (statfs("/dev/shm", &kind) != 0 || kind.f_type != TMPFS_MAGIC ||
           access("/dev/shm", W_OK) != 0) {
         s.skip = "no tmpfs at /dev/shm that this user may write";
         return;
       }
       auto own = std::make_shared<OwnDir>("/dev/shm");
       ASSERT_FALSE(own->path().empty()) << std::strerror(errno);
       s.held.push_back(own);
       s.directory = own->path();
       s.out = s.directory + "/out.txt";
       PutFile(s.out, kOld, kOldMode);
     }},

    {"SecondNameHasOutWrittenOver", Way::kWrittenOver, nullptr,
     [](const std::string& scratch, Situation& s) {
       OldOutIn(scratch, s);
       const std::string other = s.directory + "/other.txt";
       ASSERT_EQ(link(s.out.c_str(), other.c_str()), 0) << std::strerror(errno);
       const std::string out = s.out;
       s.after = [out, other] {
         const std::optional<Entry> second = EntryOf(other);
         ASSERT_TRUE(second.has_value());
         EXPECT_EQ(second->inode, EntryOf(out).value_or(Entry{}).inode)
             << "the names were parted";
         EXPECT_EQ(second->links, 2U);
         EXPECT_EQ(second->bytes, Small().output) << "the other name kept the old text";
       };
     }},

    {"AnotherUsersFileInAStickyDirectoryIsReplacedUnprotected", Way::kReplaced,
     "to own files as another user",
     [](const std::string& scratch, Situation& s) {
       auto sysctl = std::make_shared<FsSysctl>("protected_regular", "0");
       if (!sysctl->set()) {
         s.skip = "fs.protected_regular cannot be set here";
         return;
       }
       s.held.push_back(sysctl);
       // As /tmp: anyone may make a file, only its owner remove it.
       s.directory = scratch + "/shared";
       s.out = s.directory + "/out.txt";
       MakeDir(s.directory, 01777);
       PutFile(s.out, kOld, 0644, kNobody, kNobody);
     }},

    {"AnotherUsersFileInAStickyDirectoryIsRefusedProtected", Way::kRefused,
     "to own files as another user",
     [](const std::string& scratch, Situation& s) {
       auto sysctl = std::make_shared<FsSysctl>("protected_regular", "1");
       if (!sysctl->set()) {
         s.skip = "fs.protected_regular cannot be set here";
         return;
       }
       s.held.push_back(sysctl);
       s.directory = scratch + "/shared";
       s.out = s.directory + "/out.txt";
       MakeDir(s.directory, 01777);
       PutFile(s.out, kOld, 0644, kNobody, kNobody);
     }},

    {"WriterHoldingOutHasItWrittenOver", Way::kWrittenOver, nullptr,
     [](const std::string& scratch, Situation& s) {
       OldOutIn(scratch, s);
       // A daemon's log: what it appends after the run follows the new text.
       const auto writer = HoldOut(s, O_WRONLY | O_APPEND, [](int fd, int) {
         return WriteAll(fd, kAdded) ? 0 : 1;
       });
       s.held.push_back(writer);
       const std::string out = s.out;
       s.after = [writer, out] {
         ASSERT_TRUE(writer->Finish().has_value()) << "the writer failed";
         EXPECT_TRUE(SameBytes(ReadFile(out).value_or("<missing>"), Small().output + kAdded))
             << "the writer's later write is not after the new text";
       };
     }},

    {"SharedWritableMappingHasOutWrittenOver", Way::kWrittenOver, nullptr,
     [](const std::string& scratch, Situation& s) {
       OldOutIn(scratch, s);
       const std::size_t size = Small().output.size();
       // A mapping whose descriptor is closed: /proc shows no writer, the
       // kernel still knows of one.
       const auto mapper = HoldOut(s, O_RDWR, [size](int fd, int report) {
         void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         close(fd);
         if (at == MAP_FAILED) return 1;
         return write(report, at, size) == static_cast<ssize_t>(size) ? 0 : 1;
       });
       s.held.push_back(mapper);
       s.after = [mapper] {
         EXPECT_EQ(mapper->Finish(), Small().output) << "the mapping shows another file";
       };
     }},

    {"ReaderHoldingOutCostsNothing", Way::kReplaced, nullptr,
     [](const std::string& scratch, Situation& s) {
       OldOutIn(scratch, s);
       const auto reader = HoldOut(s, O_RDONLY, [](int fd, int report) {
         char part[256];
         for (;;) {
           const ssize_t got = read(fd, part, sizeof part);
           if (got < 0 && errno == EINTR) continue;
           if (got < 0) return 1;
           if (got == 0) return 0;
           if (write(report, part, static_cast<std::size_t>(got)) != got) return 1;
         }
       });
       s.held.push_back(reader);
       s.after = [reader] { EXPECT_EQ(reader->Finish(), kOld) << "the reader lost the old text"; };
     }},

    {"AnotherUsersFileNotAsRootIsWrittenOver", Way::kWrittenOver, "to run as another user",
     [](const std::string& scratch, Situation& s) {
       // Root's file, which anyone may write, in nobody's own directory:
       // only its owner keeps it from being replaced. nobody cannot give a
       // new file to root, nor learn of OUT's writers (the kernel gives no
       // lease on another user's file).
       s.directory = scratch + "/d";
       s.out = s.directory + "/out.txt";
       MakeDir(s.directory, 0755, kNobody, kNobody);
       PutFile(s.out, kOld, 0666, kRoot, kRoot);
       s.user = kNobody;
     }},

    {"DirectoryTheRunnerMayNotWriteHasOutWrittenOver", Way::kWrittenOver,
     "to run as another user",
     [](const std::string& scratch, Situation& s) {
       // nobody's own file, in root's directory.
       s.directory = scratch + "/d";
       s.out = s.directory + "/out.txt";
       MakeDir(s.directory, 0755, kRoot, kRoot);
       PutFile(s.out, kOld, kOldMode, kNobody, kNobody);
       s.user = kNobody;
     }},

    {"GroupTheRunnerCannotGiveHasOutWrittenOver", Way::kWrittenOver, "to run as another user",
     [](const std::string& scratch, Situation& s) {
       // nobody's own file and directory, the file in root's group, which
       // nobody is not in and so may not give a new file.
       s.directory = scratch + "/d";
       s.out = s.directory + "/out.txt";
       MakeDir(s.directory, 0755, kNobody, kNobody);
       PutFile(s.out, kOld, kOldMode, kNobody, kRoot);
       s.user = kNobody;
     }},

    {"TooLittleRoomFailsWithOutAsItWas", Way::kNoRoom, "to mount a tmpfs",
     [](const std::string& scratch, Situation& s) {
       s.directory = scratch + "/d";
       s.out = s.directory + "/out.txt";
       MakeDir(s.directory, 0755);
       // Room for a quarter of the new text, OUT's own blocks counted.
       auto mounted = std::make_shared<Tmpfs>(s.directory, 256 * 1024);
       if (!mounted->error().empty()) {
         s.skip = "no tmpfs can be mounted here: " + mounted->error();
         return;
       }
       s.held.push_back(mounted);
       PutFile(s.out, kOld, kOldMode);
       s.text = Lines(1 << 20);
     }},
};

class PlanTest : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "no scratch directory"; }
  void TearDown() override { umask(old_umask_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  const inset_test::ScratchDir scratch_{"inset_plan"};
  const std::string dir_ = scratch_.path();
  const mode_t old_umask_ = umask(kUmask);
};

TEST_P(PlanTest, OutIsWrittenTheWayItsSituationAsks) {
  const Row& row = GetParam();
  if (row.root_for != nullptr && geteuid() != 0) GTEST_SKIP() << "needs root, " << row.root_for;
  // The folders on the way, the input and the tool are another user's too.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  Situation s;
  row.make(dir_, s);
  if (HasFailure()) return;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  PutFile(Path("in.txt"), s.text.input, 0644);
  std::string program = INSET_EXE;
  if (s.user) {
    // The build's own may lie in a folder of root's (under /root).
    program = Path("inset");
    fs::copy_file(INSET_EXE, program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  }
  const uid_t runner_uid = s.user ? *s.user : geteuid();
  const gid_t runner_gid = s.user ? *s.user : getegid();
  const std::string out_name = fs::path(s.out).filename().string();

  const Snapshot before = s.directory.empty() ? Snapshot{} : SnapshotOf(s.directory);
  const std::optional<Entry> out_before = EntryOf(s.out);
  ToolOptions options;
  options.working_directory = dir_;
  options.hang_limit_seconds = kHangLimit;
  options.user = s.user;
  const ToolResult result = RunTool(program, {"inset", "in.txt", s.out}, options);
  const std::optional<Entry> out_after = EntryOf(s.out);
  const std::optional<std::string> received =
      s.sink ? std::nullopt : s.received ? s.received() : ReadFile(s.out);
  const Snapshot after = s.directory.empty() ? Snapshot{} : SnapshotOf(s.directory);

  EXPECT_TRUE(SameBytes(ReadFile(Path("in.txt")).value_or("<missing>"), s.text.input))
      << "IN changed";
  if (row.way == Way::kRefused || row.way == Way::kNoRoom) {
    if (row.way == Way::kRefused) {
      EXPECT_TRUE(FailedWith(result, "EFCreateError",
                             "Cannot create file \"" + s.out + "\". Permission denied"));
    } else {
      EXPECT_TRUE(FailedWith(result, "EWriteError", "Stream write error"));
    }
    // Every file as it was, OUT's bytes, inode, mode and owner among them,
    // and nothing left beside it.
    EXPECT_EQ(after, before);
    EXPECT_EQ(out_after, out_before);
    EXPECT_EQ(received, kOld);
    return;
  }

  EXPECT_TRUE(Succeeded(result));
  if (!s.sink) {
    EXPECT_TRUE(SameBytes(received.value_or("<nothing>"), s.text.output));
  }
  ASSERT_TRUE(out_after.has_value()) << "OUT is gone";
  if (row.way == Way::kCreated) {
    ASSERT_FALSE(out_before.has_value()) << "OUT was there before the run";
    EXPECT_TRUE(S_ISREG(out_after->mode));
    EXPECT_EQ(out_after->mode & 07777, 0666 & ~kUmask) << "not the mode a create gives";
    EXPECT_EQ(out_after->uid, runner_uid);
    EXPECT_EQ(out_after->gid, runner_gid);
    EXPECT_EQ(out_after->links, 1U);
    std::vector<std::string> names = NamesOf(before);
    names.push_back(out_name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(NamesOf(after), names) << "something left beside OUT";
    return;
  }
  ASSERT_TRUE(out_before.has_value());
  if (row.way == Way::kReplaced) {
    EXPECT_NE(out_after->inode, out_before->inode) << "written over, not replaced";
  } else {
    EXPECT_EQ(out_after->inode, out_before->inode) << "replaced, not written over";
  }
  // What OUT is, and who may use it, are as they were.
  EXPECT_EQ(out_after->mode, out_before->mode);
  EXPECT_EQ(out_after->uid, out_before->uid);
  EXPECT_EQ(out_after->gid, out_before->gid);
  EXPECT_EQ(out_after->links, out_before->links);
  EXPECT_EQ(out_after->device, out_before->device);
  if (!s.directory.empty()) {
    EXPECT_EQ(NamesOf(after), NamesOf(before)) << "something left beside OUT";
  }
  if (s.after) s.after();
}

INSTANTIATE_TEST_SUITE_P(Plan, PlanTest, testing::ValuesIn(kRows), CaseName());

}  // namespace
