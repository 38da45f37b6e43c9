// A POSIX ACL in the form the kernel keeps it in the extended attributes
// system.posix_acl_access and system.posix_acl_default, for a test to set
// and compare without the acl library.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace inset_test {

// The owner, the user nobody (65534), the group, the mask and others, each
// with its permission bits (4 read, 2 write, 1 execute).
inline std::string PosixAcl(std::uint16_t owner, std::uint16_t nobody, std::uint16_t group,
                            std::uint16_t mask, std::uint16_t others) {
  const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &tag, 2);
    std::memcpy(bytes.data() + 2, &perm, 2);
    std::memcpy(bytes.data() + 4, &id, 4);
    return bytes;
  };
  constexpr std::uint32_t kUndefined = 0xffffffff;
  const std::uint32_t version = 2;
  std::string acl(reinterpret_cast<const char*>(&version), 4);
  acl += entry(0x01, owner, kUndefined);
  acl += entry(0x02, nobody, 65534);
  acl += entry(0x04, group, kUndefined);
  acl += entry(0x10, mask, kUndefined);
  acl += entry(0x20, others, kUndefined);
  return acl;
}

}  // namespace inset_test
