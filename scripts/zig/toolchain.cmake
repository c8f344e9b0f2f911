# Compiles with zig for glibc 2.17 (manylinux2014): zig brings that glibc's symbol lists
# and its own libc++, linked statically, so the module needs no C++ runtime of the target machine.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/ranlib CACHE FILEPATH "")
# CMake's compiler checks compile without linking: zig would build a libc++ for each new set of
# flags they link with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Stripped (zig's libc++ carries its debug information), and exporting only the PyInit functions:
# the static C++ runtime's symbols, operator new among them, stay inside the module.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-s -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/module.map")
