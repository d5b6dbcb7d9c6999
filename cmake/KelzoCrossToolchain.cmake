# A CMake toolchain file for building the agent for a Linux device from another machine:
#
#   cmake -S . -B build-armhf --toolchain cmake/KelzoCrossToolchain.cmake \
#       -DKELZO_TARGET_TRIPLE=arm-linux-gnueabihf -DKELZO_SYSROOT=/path/to/sysroot
#
# KELZO_TARGET_TRIPLE names the compiler (<triple>-gcc, <triple>-g++ on the PATH, or under
# KELZO_TOOLCHAIN_PREFIX/bin) and the sysroot's multiarch folder when it has one; KELZO_SYSROOT is the
# device's root file system as the libraries and headers see it. Both a Debian sysroot
# (scripts/make-sysroot.sh: libraries under usr/lib/<triple>) and a vendor SDK's sysroot (Yocto,
# Buildroot: libraries under usr/lib) work. Qt's build tools (moc, rcc) come from this machine's Qt
# of the same version: QT_HOST_PATH for Qt 6 (default /usr), and for Qt 5 the tools found by
# cmake/KelzoCrossQt5Tools.cmake.
set(CMAKE_SYSTEM_NAME Linux)

if(NOT KELZO_TARGET_TRIPLE)
    set(KELZO_TARGET_TRIPLE "$ENV{KELZO_TARGET_TRIPLE}")
endif()
if(NOT KELZO_SYSROOT)
    set(KELZO_SYSROOT "$ENV{KELZO_SYSROOT}")
endif()
if(NOT KELZO_TARGET_TRIPLE OR NOT KELZO_SYSROOT)
    message(FATAL_ERROR "KelzoCrossToolchain: set KELZO_TARGET_TRIPLE (e.g. aarch64-linux-gnu) and KELZO_SYSROOT")
endif()
# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELZO_TARGET_TRIPLE KELZO_SYSROOT KELZO_TOOLCHAIN_PREFIX)

if(KELZO_TARGET_TRIPLE MATCHES "^aarch64")
    set(CMAKE_SYSTEM_PROCESSOR aarch64)
elseif(KELZO_TARGET_TRIPLE MATCHES "^arm")
    set(CMAKE_SYSTEM_PROCESSOR arm)
else()
    string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${KELZO_TARGET_TRIPLE}")
endif()

if(KELZO_TOOLCHAIN_PREFIX)
    set(_kelzo_tool_dir "${KELZO_TOOLCHAIN_PREFIX}/bin/")
else()
    set(_kelzo_tool_dir "")
endif()
set(CMAKE_C_COMPILER "${_kelzo_tool_dir}${KELZO_TARGET_TRIPLE}-gcc")
set(CMAKE_CXX_COMPILER "${_kelzo_tool_dir}${KELZO_TARGET_TRIPLE}-g++")

set(CMAKE_SYSROOT "${KELZO_SYSROOT}")
# A Debian sysroot keeps its libraries in a multiarch folder named after the triple.
if(IS_DIRECTORY "${KELZO_SYSROOT}/usr/lib/${KELZO_TARGET_TRIPLE}")
    set(CMAKE_LIBRARY_ARCHITECTURE "${KELZO_TARGET_TRIPLE}")
endif()
set(CMAKE_FIND_ROOT_PATH "${KELZO_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the device, not for this machine.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KELZO_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${KELZO_SYSROOT}/usr/lib/${KELZO_TARGET_TRIPLE}/pkgconfig:${KELZO_SYSROOT}/usr/lib/pkgconfig:${KELZO_SYSROOT}/usr/share/pkgconfig")

if(NOT QT_HOST_PATH)
    set(QT_HOST_PATH "/usr" CACHE PATH "This machine's Qt 6 prefix, whose moc and rcc the build runs")
endif()
# Where this machine's Qt 6 keeps its CMake packages (Debian: a multiarch folder of its own).
if(NOT QT_HOST_PATH_CMAKE_DIR)
    execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE _kelzo_host_multiarch
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_kelzo_host_multiarch AND IS_DIRECTORY "${QT_HOST_PATH}/lib/${_kelzo_host_multiarch}/cmake/Qt6CoreTools")
        set(QT_HOST_PATH_CMAKE_DIR "${QT_HOST_PATH}/lib/${_kelzo_host_multiarch}/cmake" CACHE PATH
            "This machine's Qt 6 CMake packages")
    else()
        set(QT_HOST_PATH_CMAKE_DIR "${QT_HOST_PATH}/lib/cmake" CACHE PATH "This machine's Qt 6 CMake packages")
    endif()
endif()

# Test programs run under qemu-user with the sysroot as the loader's prefix, where one is found.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        find_program(_kelzo_qemu NAMES qemu-aarch64-static qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
    elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
        find_program(_kelzo_qemu NAMES qemu-arm-static qemu-arm NO_CMAKE_FIND_ROOT_PATH)
    endif()
    if(_kelzo_qemu)
        set(CMAKE_CROSSCOMPILING_EMULATOR "${_kelzo_qemu};-L;${KELZO_SYSROOT}")
    endif()
endif()
