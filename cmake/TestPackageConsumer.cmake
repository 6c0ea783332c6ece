# Builds the outside project examples/package-consumer as a consumer would,
# then runs what it built and what it was given. With MODE install, a
# finished build is installed into a fresh prefix and the consumer finds the
# package there; with MODE subproject, the consumer takes the source tree in
# with add_subdirectory and builds the image from there too.
#
#   cmake -DMODE=install|subproject -DBUILD_DIR=<build> -DSOURCE_DIR=<tree> -DWORK_DIR=<dir>
#         -DGENERATOR=<generator> -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -DVERSION=<x.y.z>
#         [-DCONFIG=<config>] -P TestPackageConsumer.cmake
foreach(var MODE BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR C_COMPILER CXX_COMPILER VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect_line text line)
  string(FIND "${text}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected the line \"${line}\" in:\n${text}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(consumer ${WORK_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})
set(consumer_args -S ${SOURCE_DIR}/examples/package-consumer -B ${consumer} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})

if(MODE STREQUAL "install")
  set(config_args)
  if(CONFIG)
    set(config_args --config ${CONFIG})
  endif()
  run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})
  foreach(file include/EngineInterfacePei/EngineMessagePpi.h include/EngineInterfacePei/PeiBase.h
               share/doc/EngineInterfacePei/LICENSE)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "${file} is not installed")
    endif()
  endforeach()
  # Only the package's own prefix is searched, so nothing of the build tree
  # (or of another installation) can stand in for it.
  run("configure of the consumer" ${CMAKE_COMMAND} ${consumer_args} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
      -DENGINE_EXPECTED_VERSION=${VERSION})
elseif(MODE STREQUAL "subproject")
  run("configure of the consumer" ${CMAKE_COMMAND} ${consumer_args} -DENGINE_SOURCE_DIR=${SOURCE_DIR})
else()
  message(FATAL_ERROR "MODE is install or subproject, not ${MODE}")
endif()
run("build of the consumer" ${CMAKE_COMMAND} --build ${consumer})

run("the consumer" ${consumer}/package-consumer)
expect_line("${output}" "service {C46A5134-A64E-4FCF-B574-047ED55333FF}")
expect_line("${output}" "status {2160C9E0-9708-48E7-BC69-0A970CA80ECC}")
expect_line("${output}" "hob {5B29C66F-CE8A-4B2B-B8FB-C69F60605D0E}")
expect_line("${output}" "request 0x80052107")
expect_line("${output}" "hob bytes 26")

file(READ ${consumer}/package-facts.txt facts)
if(MODE STREQUAL "install")
  expect_line("${facts}" "version=${VERSION}")
endif()

# What the package says it holds is there and works from the prefix.
if(facts MATCHES "image=([^\n]+)")
  set(image ${CMAKE_MATCH_1})
  file(READ ${image} signature LIMIT 2 HEX)
  if(NOT signature STREQUAL "4d5a")
    message(FATAL_ERROR "${image} is not a PE32 image")
  endif()
  string(FIND "${image}" "${prefix}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "the image ${image} is not the installed one")
  endif()
  message(STATUS "image: ${image}")
endif()
if(facts MATCHES "engine-boot=([^\n]+)")
  set(engine_boot ${CMAKE_MATCH_1})
  string(FIND "${engine_boot}" "${prefix}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "engine-boot ${engine_boot} is not the installed one")
  endif()
  run("the installed engine-boot" ${engine_boot})
  expect_line("${output}" "Verdict: the boot ended as expected")
  message(STATUS "engine-boot: ${engine_boot}")
endif()
# The image builds from within the consumer's tree as well.
if(facts MATCHES "image-target=([^\n]+)")
  run("build of the image in the consumer" ${CMAKE_COMMAND} --build ${consumer} --target ${CMAKE_MATCH_1})
  file(GLOB_RECURSE images ${consumer}/*.efi)
  if(NOT images)
    message(FATAL_ERROR "no image was built in the consumer's tree")
  endif()
  message(STATUS "image: ${images}")
endif()
message(STATUS "the consumer builds against the ${MODE} of ${VERSION}")
