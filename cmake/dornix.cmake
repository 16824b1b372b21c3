# Each source folder is one library made of every .cpp in it, so that adding a file needs no
# edit of a build file. Files for one system only carry its suffix: `_win` is built for
# Windows, `_posix`, `_linux` and `_logind` everywhere else.
function(dornix_platform_sources out)
  set(_keep)
  foreach(_src ${ARGN})
    get_filename_component(_stem ${_src} NAME_WE)
    if(WIN32)
      if(_stem MATCHES "_(posix|linux|logind)$")
        continue()
      endif()
    elseif(_stem MATCHES "_win$")
      continue()
    endif()
    list(APPEND _keep ${_src})
  endforeach()
  set(${out} ${_keep} PARENT_SCOPE)
endfunction()

# dornix_folder_library(NAME DIR... [EXTRA file.cpp...]): every .cpp of the folders, filtered
# by platform suffix, plus the extra (generated) files.
function(dornix_folder_library name)
  cmake_parse_arguments(_arg "" "" "EXTRA" ${ARGN})
  set(_srcs)
  foreach(_dir ${_arg_UNPARSED_ARGUMENTS})
    file(GLOB _found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/*.cpp)
    list(APPEND _srcs ${_found})
  endforeach()
  dornix_platform_sources(_srcs ${_srcs})
  list(APPEND _srcs ${_arg_EXTRA})
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
endfunction()

# dornix_link(NAME LIB... [PRIVATE LIB...]): what NAME's headers use, then what only its
# sources use.
function(dornix_link name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()
