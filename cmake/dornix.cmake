# Each source folder is one library made of every .cpp in it, so that adding a file
# needs no edit of a build file.
function(dornix_folder_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs} ${ARGN})
  else()
    add_library(${name} INTERFACE)
  endif()
endfunction()

function(dornix_link name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()
