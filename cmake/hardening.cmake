# QE_HARDEN: the hardening that Debian's dpkg-buildflags gives with
# hardening=+all: fortified C library calls, the stack protector for every
# function with a local array or address taken, position-independent
# executables (and a position-independent libqe, fit for any of them), and a
# relocation table made read-only before main runs. The package preset turns
# it on. _FORTIFY_SOURCE needs an optimised build; whatever value the compiler
# predefines gives way to 2.
option(QE_HARDEN "Build with the distribution's hardening flags" OFF)
if(QE_HARDEN)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
    add_link_options(-Wl,-z,relro,-z,now)
endif()
