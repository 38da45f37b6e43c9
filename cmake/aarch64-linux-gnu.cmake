# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
# What the build or the tests start runs under qemu-user (Debian's
# qemu-user), which loads a dynamically linked program's C library from the
# cross compiler's own tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(INSET_CROSS_PREFIX aarch64-linux-gnu)
find_program(CMAKE_CXX_COMPILER NAMES ${INSET_CROSS_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${INSET_CROSS_PREFIX}-gcc)

set(CMAKE_FIND_ROOT_PATH /usr/${INSET_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# dpkg's name for the architecture: the Debian package's
# (cmake/packaging.cmake), and the one whose build flags dpkg-buildflags
# gives (cmake/build_flags.cmake).
set(INSET_DEB_HOST_ARCH arm64)

find_program(INSET_QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(INSET_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${INSET_QEMU} -L /usr/${INSET_CROSS_PREFIX})
endif()
