#include "platform/arm64_fault.h"

#include <cstring>

namespace inset::arm64 {
namespace {

// Bits high..low of an instruction or a syndrome.
constexpr std::uint32_t Bits(std::uint64_t word, int high, int low) {
  return static_cast<std::uint32_t>((word >> low) & ((std::uint64_t{1} << (high - low + 1)) - 1));
}

constexpr Access LoadIf(bool load) { return load ? Access::kRead : Access::kWrite; }

// The single registers, general (V 0) or vector (V 1): opc 00 is a store
// of either kind; a vector register's opc<0> is the load bit (opc<1>
// selects 128 bits), and every other opc of a general register is a load
// (the sign-extending loads, and the prefetch, which never faults).
constexpr Access SingleRegister(std::uint32_t instruction) {
  const std::uint32_t opc = Bits(instruction, 23, 22);
  if (Bits(instruction, 26, 26) != 0) return LoadIf((opc & 1) != 0);
  return LoadIf(opc != 0);
}

// The "loads and stores" group of the A64 encodings (bit 27 set, bit 25
// clear), by the classes of the Arm Architecture Reference Manual.
Access LoadStore(std::uint32_t instruction) {
  const bool load_bit = Bits(instruction, 22, 22) != 0;
  const bool vector = Bits(instruction, 26, 26) != 0;
  const bool bit24 = Bits(instruction, 24, 24) != 0;
  const bool bit21 = Bits(instruction, 21, 21) != 0;
  const std::uint32_t op4 = Bits(instruction, 11, 10);
  switch (Bits(instruction, 29, 28)) {
    case 0b00:
      // Vector structures (LD1..LD4, ST1..ST4): the load bit.
      if (vector) return LoadIf(load_bit);
      if (bit24) return Access::kUnknown;
      // Exclusive and ordered accesses: the load bit; compare and swap
      // (o2 and o1 set, or o1 alone in a pair of 32- or 64-bit registers)
      // both reads and writes.
      if (bit21 && (Bits(instruction, 23, 23) != 0 || Bits(instruction, 31, 31) == 0)) {
        return Access::kUnknown;
      }
      return LoadIf(load_bit);
    case 0b01:
      // Load register (literal).
      if (!bit24) return Access::kRead;
      if (bit21) {
        // Memory tags: LDG and LDGM read; the tag stores write.
        if (Bits(instruction, 31, 28) == 0b1101 && !vector) {
          return LoadIf(op4 == 0b00 && load_bit);
        }
        return Access::kUnknown;
      }
      // Load-acquire and store-release with an unscaled offset.
      if (op4 == 0b00) return SingleRegister(instruction);
      // Memory set (SETP, SETGP ...) writes; memory copy reads and writes.
      if (op4 == 0b01 && !vector && Bits(instruction, 23, 22) == 0b11) {
        return Access::kWrite;
      }
      return Access::kUnknown;
    case 0b10:
      // Pairs of registers (LDP, STP, LDNP, STNP, LDPSW, STGP).
      return LoadIf(load_bit);
    default:
      // Single registers: unsigned offset, unscaled, post- and pre-indexed,
      // unprivileged, register offset.
      if (bit24 || !bit21 || op4 == 0b10) return SingleRegister(instruction);
      // Pointer-authenticated loads (LDRAA, LDRAB).
      if ((op4 & 1) != 0) return Access::kRead;
      if (vector) return Access::kUnknown;
      // Atomic memory operations: o3 with opc 100 is LDAPR, 101 LD64B; 001
      // to 011 are the 64-byte stores; the rest read and write.
      if (Bits(instruction, 15, 15) != 0) {
        const std::uint32_t opc = Bits(instruction, 14, 12);
        if (opc == 0b100 || opc == 0b101) return Access::kRead;
        if (opc >= 0b001 && opc <= 0b011) return Access::kWrite;
      }
      return Access::kUnknown;
  }
}

}  // namespace

bool FindSyndrome(const unsigned char* records, std::size_t size, std::uint64_t* syndrome) {
  constexpr std::size_t kHead = 8;
  std::size_t at = 0;
  while (size - at >= kHead) {
    std::uint32_t magic;
    std::uint32_t length;
    std::memcpy(&magic, records + at, sizeof magic);
    std::memcpy(&length, records + at + sizeof magic, sizeof length);
    if (magic == 0 || length < kHead || length > size - at) return false;
    if (magic == kEsrMagic) {
      if (length < kHead + sizeof *syndrome) return false;
      std::memcpy(syndrome, records + at + kHead, sizeof *syndrome);
      return true;
    }
    at += length;
  }
  return false;
}

Access AccessOfSyndrome(std::uint64_t syndrome) {
  // Exception classes 0x24 and 0x25: a data abort from user code, or from
  // the kernel at work on the program's behalf.
  const std::uint32_t exception_class = Bits(syndrome, 31, 26);
  if (exception_class != 0x24 && exception_class != 0x25) return Access::kRead;
  const bool write_not_read = Bits(syndrome, 6, 6) != 0;
  const bool cache_maintenance = Bits(syndrome, 8, 8) != 0;
  return write_not_read && !cache_maintenance ? Access::kWrite : Access::kRead;
}

Access AccessOfInstruction(std::uint32_t instruction) {
  // DC ZVA, DC GVA and DC GZVA (SYS #3, C7, C4, #1, #3 or #4) write zeros
  // or tags over a whole block.
  switch (instruction & ~std::uint32_t{0x1f}) {
    case 0xd50b7420:
    case 0xd50b7460:
    case 0xd50b7480:
      return Access::kWrite;
    default:
      break;
  }
  // SVE: bits 31..29 of 100, 101 and 110 are the loads (and prefetches),
  // 111 the stores.
  if (Bits(instruction, 28, 25) == 0b0010 && Bits(instruction, 31, 31) != 0) {
    return LoadIf(Bits(instruction, 31, 29) != 0b111);
  }
  if (Bits(instruction, 27, 27) == 0 || Bits(instruction, 25, 25) != 0) return Access::kUnknown;
  return LoadStore(instruction);
}

}  // namespace inset::arm64
