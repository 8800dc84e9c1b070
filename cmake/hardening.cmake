# Compiler and linker hardening for every program of the build. Any page can send the
# helper requests and the game's replies are parsed in it, so an overflow that slips past
# the bounds should end the process rather than hand over its control flow.
#
# Linux: the set Debian builds its packages with (dpkg-buildflags with hardening=+all,
# and -fcf-protection as Debian's later releases add it): the stack protector on
# functions with arrays or taken addresses, checked copies where the size is known,
# format strings that cannot be data, CET branch markers, read-only relocations bound
# at start, and a position-independent executable.
#
# Windows (MinGW-w64): the stack protector and checked copies; GCC links libssp for
# both. The PE flags (ASLR with 64-bit addresses, no code in data pages) are ld's
# defaults for this target. Control Flow Guard and the CET shadow-stack mark are out of
# reach of Debian 12's MinGW toolchain.
#
# Sanitizer builds leave out the checked copies: ASan and TSan intercept the same calls,
# and glibc's checked variants would hide accesses from them.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(-fstack-protector-strong)
if(NOT VELMORRA_SANITIZE)
  # Only where the code is optimised: glibc's checks need the sizes the optimiser finds.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
if(NOT MINGW)
  # No switch for position-independent executables: Debian's GCC makes them by default,
  # and CMake's own switch would compile the static core library with -fPIC instead, which
  # calls every function of its own through the PLT (+1.2% instructions per poll).
  add_compile_options(-fcf-protection)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
