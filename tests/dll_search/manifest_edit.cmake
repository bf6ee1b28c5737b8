# An edit of the programs' application manifest reaches them on an incremental build: a tiny
# program that embeds its copy of src/bin/app.manifest through cmake/app_manifest.cmake, with
# the same toolchain and generator, is built, its manifest edited and the program built again;
# it must then carry the edited text and no longer the old one. (Without the manifest among the
# resource object's dependencies the second build finds nothing to do.)
#
#   cmake -DSOURCE_DIR=<source tree> -DWORK=<folder of its own in the build tree>
#         -DTOOLCHAIN=<toolchain file> -DGENERATOR=<generator> -DMAKE_PROGRAM=<build tool>
#         -P manifest_edit.cmake
cmake_minimum_required(VERSION 3.25)

foreach(v SOURCE_DIR WORK TOOLCHAIN GENERATOR MAKE_PROGRAM)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "manifest_edit.cmake needs -D${v}=...")
  endif()
endforeach()

set(src ${WORK}/src)
set(bin ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${src}/src/bin)

# The programs' manifest with a mark of this run's edit in a comment before its end.
file(READ ${SOURCE_DIR}/src/bin/app.manifest manifest)
if(NOT manifest MATCHES "</assembly>")
  message(FATAL_ERROR "${SOURCE_DIR}/src/bin/app.manifest has no </assembly>")
endif()
function(write_manifest mark)
  string(REPLACE "</assembly>" "<!-- ${mark} -->\n</assembly>" text "${manifest}")
  file(WRITE ${src}/src/bin/app.manifest "${text}")
endfunction()
write_manifest(zorl-manifest-edit-first)

file(WRITE ${src}/main.c "int main(void) { return 0; }\n")
file(WRITE ${src}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(manifest_edit LANGUAGES C RC)
include(\"${SOURCE_DIR}/cmake/app_manifest.cmake\")
add_executable(probe main.c)
zorl_embed_manifest(probe)
")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${what} failed (${code}):\n${out}")
  endif()
endfunction()

# Which marks the program carries.
function(marks_in out)
  file(STRINGS ${bin}/probe.exe found REGEX "zorl-manifest-edit-[a-z]+")
  string(REGEX MATCHALL "zorl-manifest-edit-[a-z]+" found "${found}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

run("configure" ${CMAKE_COMMAND} -S ${src} -B ${bin} -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_BUILD_TYPE=Debug)
run("first build" ${CMAKE_COMMAND} --build ${bin})
marks_in(first)
if(NOT first STREQUAL "zorl-manifest-edit-first")
  message(FATAL_ERROR "the first build's program carries [${first}], not its manifest's mark")
endif()

write_manifest(zorl-manifest-edit-second)
run("build after the edit" ${CMAKE_COMMAND} --build ${bin})
marks_in(second)
if(NOT second STREQUAL "zorl-manifest-edit-second")
  message(FATAL_ERROR "after an edit of the manifest the incremental build's program carries "
          "[${second}], not the edited manifest's mark: the manifest is not a dependency of "
          "the resource that embeds it")
endif()
message(STATUS "the edited manifest reached the program")
file(REMOVE_RECURSE ${WORK})
