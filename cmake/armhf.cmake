# Cross build for 32-bit ARM (hard float), with Debian's cross compiler and armhf libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-linux-gnueabihf /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# 64-bit file offsets, inode numbers and directory cookies, as the device's
# own C library has in its stat and dirent records. Without them glibc's
# 32-bit readdir and stat fail with EOVERFLOW on a 64-bit host's file
# systems (ext4 hands qemu-user 64-bit directory cookies), so directory
# listings would come out empty under emulation.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# Used by CTest only when the kernel cannot run ARM programs by itself
# (binfmt_misc). The programs use the system's armhf libraries (libc6:armhf,
# libstdc++6:armhf, libtalloc2:armhf), so the emulator gets no -L: with the
# cross tool chain's directory as prefix it would pair that directory's
# loader with the system's libc, which crashes as soon as a test forks.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND DEFINED ENV{BRISEL_ARM_EMULATOR})
  set(CMAKE_CROSSCOMPILING_EMULATOR $ENV{BRISEL_ARM_EMULATOR})
endif()
