// The tool's error classes. Every failure is one of these, raised where it
// happens and caught only by the outermost handler, which prints the class
// name, where it was raised, and the message.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace inset {

class Exception {
 public:
  Exception(std::string message, const void* address)
      : message_(std::move(message)), address_(address) {}
  virtual ~Exception() = default;

  // The name of the object's own class, never that of an ancestor.
  virtual const char* ClassName() const noexcept { return "Exception"; }
  virtual std::string_view Message() const noexcept { return message_; }
  // The code location just after the call that raised it.
  const void* Address() const noexcept { return address_; }

 private:
  std::string message_;
  const void* address_;
};

// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are class names,
// and a class name in parentheses is no longer one.
#define INSET_ERROR_CLASS(Name, Parent)                              \
  class Name : public Parent {                                       \
   public:                                                           \
    using Parent::Parent;                                            \
    const char* ClassName() const noexcept override { return #Name; } \
  }
// NOLINTEND(bugprone-macro-parentheses)

INSET_ERROR_CLASS(EStreamError, Exception);
INSET_ERROR_CLASS(EFileStreamError, EStreamError);
INSET_ERROR_CLASS(EFOpenError, EFileStreamError);
INSET_ERROR_CLASS(EFCreateError, EFileStreamError);
INSET_ERROR_CLASS(EFilerError, EStreamError);
INSET_ERROR_CLASS(EReadError, EFilerError);
INSET_ERROR_CLASS(EWriteError, EFilerError);
INSET_ERROR_CLASS(EHeapException, Exception);
INSET_ERROR_CLASS(EStringListError, Exception);
INSET_ERROR_CLASS(EExternal, Exception);
INSET_ERROR_CLASS(EAccessViolation, EExternal);
INSET_ERROR_CLASS(EExternalException, EExternal);

#undef INSET_ERROR_CLASS

// Exhausted memory. Its message is a constant and it holds no string of its
// own, so raising it obtains no memory beyond the C++ runtime's emergency
// exception pool. It is also a std::bad_alloc, which lets the new-handler
// raise it from inside operator new.
class EOutOfMemory : public EHeapException, public std::bad_alloc {
 public:
  explicit EOutOfMemory(const void* address) : EHeapException({}, address) {}
  const char* ClassName() const noexcept override { return "EOutOfMemory"; }
  std::string_view Message() const noexcept override { return "Out of memory"; }
};

// Raises E, recording as its address the location just after this call in
// the caller. Kept out of line so that there is a call to return to.
template <class E, class... Args>
[[noreturn]] [[gnu::noinline]] void Raise(Args&&... args) {
  throw E(std::forward<Args>(args)..., __builtin_return_address(0));
}

}  // namespace inset
