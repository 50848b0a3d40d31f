# Our binaries are hardened as Debian hardens its packages: with the flags dpkg-buildflags gives
# for hardening=+all on this release (stack protector, fortify, -z relro -z now, PIE, and stack
# clash and control-flow protection where the release's compiler has them). Only the hardening
# ones are taken: those it adds to what it gives with hardening=-all, so its -g, -O2 and
# file-name mapping stay out and the build type keeps its own.

# Sets COMPILE and LINK to the hardening flags, or both empty when there are none to add.
function(tagreport_hardening_flags compile link)
  set(${compile} "" PARENT_SCOPE)
  set(${link} "" PARENT_SCOPE)
  # CMake takes CXXFLAGS and LDFLAGS from the environment into these two at the first configure
  # step: either one set means the user chose the flags, and we add none of ours.
  if(NOT "${CMAKE_CXX_FLAGS}" STREQUAL "" OR NOT "${CMAKE_EXE_LINKER_FLAGS}" STREQUAL "")
    message(STATUS "Hardening: none added, as compile or link flags are given "
                   "(CMAKE_CXX_FLAGS or CXXFLAGS, CMAKE_EXE_LINKER_FLAGS or LDFLAGS)")
    return()
  endif()
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    foreach(mode IN ITEMS +all -all)
      set(flags_${mode} "")
      foreach(variable IN ITEMS CPPFLAGS CXXFLAGS LDFLAGS)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${mode}
                                ${DPKG_BUILDFLAGS} --get ${variable}
                        OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        separate_arguments(got UNIX_COMMAND "${got}")
        list(TRANSFORM got PREPEND "${variable}|")
        list(APPEND flags_${mode} ${got})
      endforeach()
    endforeach()
    set(added ${flags_+all})
    if(flags_-all)
      list(REMOVE_ITEM added ${flags_-all})
    endif()
    set(from "dpkg-buildflags")
  else()
    # Without dpkg-dev (scripts/install-deps installs it): the same flags, each where the
    # compiler takes it.
    include(CheckCXXCompilerFlag)
    set(added "CPPFLAGS|-D_FORTIFY_SOURCE=2" "CXXFLAGS|-fstack-protector-strong"
              "LDFLAGS|-Wl,-z,relro" "LDFLAGS|-Wl,-z,now")
    foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
      string(MAKE_C_IDENTIFIER "tagreport_has${flag}" has)
      check_cxx_compiler_flag(${flag} ${has})
      if(${has})
        list(APPEND added "CXXFLAGS|${flag}")
      endif()
    endforeach()
    set(from "no dpkg-buildflags, so its usual flags")
  endif()
  set(compile_flags "")
  set(link_flags "")
  set(shown "")
  foreach(entry IN LISTS added)
    string(REGEX REPLACE "^([A-Z]+)\\|(.*)$" "\\1;\\2" entry "${entry}")
    list(GET entry 0 variable)
    list(GET entry 1 flag)
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      # The sanitizers check what fortify would, and its checked copies hide calls from them;
      # fortify needs the optimizer, which Debug leaves off.
      if(TAGREPORT_SANITIZE OR TAGREPORT_FUZZ)
        continue()
      endif()
      list(APPEND shown "${flag} (not in Debug)")
      set(flag "$<$<NOT:$<CONFIG:Debug>>:${flag}>")
    else()
      list(APPEND shown "${flag}")
    endif()
    if(variable STREQUAL "LDFLAGS")
      list(APPEND link_flags "${flag}")
    else()
      list(APPEND compile_flags "${flag}")
    endif()
  endforeach()
  string(REPLACE ";" " " shown "${shown}")
  message(STATUS "Hardening (${from}): ${shown}")
  set(${compile} "${compile_flags}" PARENT_SCOPE)
  set(${link} "${link_flags}" PARENT_SCOPE)
endfunction()
