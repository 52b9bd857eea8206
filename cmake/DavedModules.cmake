# A subsystem is one static library built from several module folders. Each
# module folder holds include/ (its public interface) and src/ (everything
# else). daved_module() adds a module's sources to its subsystem's library and
# publishes its include/ folder to the libraries and programs above it.
#
#   daved_module(<library> <module folder relative to this list file>)
function(daved_module lib dir)
  get_filename_component(abs "${dir}" ABSOLUTE)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${abs}/src/*.cpp" "${abs}/src/*.c")
  if(srcs)
    target_sources(${lib} PRIVATE ${srcs})
  endif()
  target_include_directories(${lib} PUBLIC "${abs}/include")
  # A module's own src/ may hold private headers shared by its sources.
  target_include_directories(${lib} PRIVATE "${abs}/src")
endfunction()

# daved_library(<library> [DEPS <lower libraries and packages>...])
function(daved_library lib)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_library(${lib} STATIC)
  target_link_libraries(${lib} PUBLIC ${A_DEPS} PRIVATE daved_warnings)
endfunction()

# A subsystem library whose modules have no sources yet still has to be a
# valid target for the libraries above it.
function(daved_library_finish lib)
  get_target_property(srcs ${lib} SOURCES)
  if(NOT srcs)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${lib}_no_sources.cpp")
    file(WRITE "${stub}" "// ${lib} has no sources of its own yet.\n")
    target_sources(${lib} PRIVATE "${stub}")
  endif()
endfunction()
