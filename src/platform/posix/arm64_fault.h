// Whether a bad memory access on 64-bit ARM Linux was a read or a write.
// The kernel tells it in the signal frame: among the records it chains in
// the frame's reserved area is the fault's syndrome (ESR_EL1), whose WnR
// bit marks a write. Pure functions of the bytes they are given, so that
// any build can test them; each is safe to call from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace inset::arm64 {

enum class Access { kRead, kWrite };

// The magic of the syndrome's record (struct esr_context in the kernel's
// asm/sigcontext.h).
inline constexpr std::uint32_t kEsrMagic = 0x45535201;

// Finds the syndrome in the chain of records of a signal frame's reserved
// area (`size` bytes from `records`, 16-byte aligned): each record starts
// with a 32-bit magic and its 32-bit size, and one of magic 0 ends the
// chain. Never reads outside the area, nor follows a record whose size is
// too small to step over or runs past the area's end. Returns false when
// there is no syndrome (an emulator such as qemu-user 7.2 writes none).
bool FindSyndrome(const unsigned char* records, std::size_t size, std::uint64_t* syndrome);

// What the syndrome says: a write for a data abort whose WnR bit is set
// (a cache maintenance instruction sets it for any access, and counts as a
// read, as the kernel counts it); a read for every other data abort and for
// an instruction fetch.
Access AccessOfSyndrome(std::uint64_t syndrome);

}  // namespace inset::arm64
