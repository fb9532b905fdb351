# How Kiv's own targets are built.  Everything here reaches Kiv's targets
# only, through two internal INTERFACE targets they link PRIVATE, so a
# project that adds Kiv as a subdirectory keeps its own flags.
#
#   kiv_build_options   language level, warnings, frame pointers, hidden
#                       visibility, position-independent code, sanitizer
#   kiv_switch_options  what code built around the raw slave switch needs:
#                       the slave stack size, the sanitizers' fiber hooks,
#                       no red zone

# KIV_SANITIZE: empty, "address" (ASan + UBSan) or "thread".
set(KIV_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")

add_library(kiv_build_options INTERFACE)
target_compile_features(kiv_build_options INTERFACE cxx_std_20)
target_compile_options(kiv_build_options INTERFACE -Wall -Wextra -fno-omit-frame-pointer
  $<$<COMPILE_LANGUAGE:C,CXX>:-fvisibility=hidden> $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
set_target_properties(kiv_build_options PROPERTIES INTERFACE_POSITION_INDEPENDENT_CODE ON)

add_library(kiv_switch_options INTERFACE)
set(kiv_stack_bytes 32768)
if(KIV_SANITIZE STREQUAL "address")
  target_compile_options(kiv_build_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_link_options(kiv_build_options INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(kiv_switch_options INTERFACE KIV_ASAN_FIBERS=1)
  # Instrumented frames are several times larger than optimised ones.
  set(kiv_stack_bytes 262144)
elseif(KIV_SANITIZE STREQUAL "thread")
  target_compile_options(kiv_build_options INTERFACE -fsanitize=thread)
  target_link_options(kiv_build_options INTERFACE -fsanitize=thread)
  target_compile_definitions(kiv_switch_options INTERFACE KIV_TSAN_FIBERS=1)
  set(kiv_stack_bytes 262144)
elseif(NOT KIV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIV_SANITIZE must be empty, address or thread")
endif()
target_compile_definitions(kiv_switch_options INTERFACE KIV_SLAVE_STACK_BYTES=${kiv_stack_bytes})
# The slave-side switch calls out of inline assembly; no code may keep data
# below the stack pointer across it.
target_compile_options(kiv_switch_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-mno-red-zone>)

# Libraries and programs find their neighbours relative to themselves, never
# relative to the working directory, in the build tree as once installed.
function(kiv_use_build_options target)
  target_link_libraries(${target} PRIVATE kiv_build_options)
  set_target_properties(${target} PROPERTIES BUILD_RPATH_USE_ORIGIN ON)
endfunction()

# kiv_add_library(name SHARED|STATIC sources...): a library of Kiv's.  A
# shared one carries the project's version, its major number as the ABI
# version, and the name Kiv::name that the installed package gives it too.
function(kiv_add_library name kind)
  add_library(${name} ${kind} ${ARGN})
  kiv_use_build_options(${name})
  if(kind STREQUAL "SHARED")
    set_target_properties(${name} PROPERTIES VERSION ${Kiv_VERSION} SOVERSION ${Kiv_VERSION_MAJOR}
      INSTALL_RPATH "$ORIGIN")
    add_library(Kiv::${name} ALIAS ${name})
  endif()
endfunction()

# kiv_add_executable(name sources...): a test, benchmark or example program.
function(kiv_add_executable name)
  add_executable(${name} ${ARGN})
  kiv_use_build_options(${name})
endfunction()
