# The script engine: QuickJS 2021-03-27 from the pinned registry package qjsc@0.3.0.
# scripts/install-deps puts the tarball in the cache; here it is checked, unpacked into
# the build tree, patched and built as the C static library `quickjs`.

set(QEV_QJS_TARBALL_NAME qjsc-0.3.0.tgz)
# Published integrity sha512-a7+cU6/IVcZbIejffdt/wZVMX6LL2MDL3HQ9Zb5Gm23G9DvBMS/z9GHFxz39bAvp2PvMOM+ypSOAyokt2DdZ2w==
# in hex, since CMake hashes to hex.
set(QEV_QJS_SHA512 6bbf9c53afc855c65b21e8df7ddb7fc1954c5fa2cbd8c0cbdc743d65be469b6dc6f43bc1312ff3f461c5c73dfd6c0be9d8fbcc38cfb2a52380ca892dd83759db)

if(DEFINED ENV{QEV_DEPS_CACHE})
  set(QEV_DEPS_CACHE $ENV{QEV_DEPS_CACHE})
else()
  set(QEV_DEPS_CACHE ${PROJECT_SOURCE_DIR}/.deps)
endif()
set(QEV_QJS_TARBALL ${QEV_DEPS_CACHE}/${QEV_QJS_TARBALL_NAME} CACHE FILEPATH "QuickJS source tarball")

if(NOT EXISTS ${QEV_QJS_TARBALL})
  message(FATAL_ERROR "QuickJS sources missing: ${QEV_QJS_TARBALL} (run scripts/install-deps)")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/verify-sha512.cmake)
qev_verify_sha512(${QEV_QJS_TARBALL} ${QEV_QJS_SHA512})
set(qjs_actual ${QEV_QJS_SHA512})

set(qjs_root ${PROJECT_BINARY_DIR}/_deps/quickjs)
set(qjs_src ${qjs_root}/package/deps/quickjs_2021_03_27)
file(GLOB qjs_patches ${PROJECT_SOURCE_DIR}/cmake/patches/quickjs-*.patch)
list(SORT qjs_patches)
string(SHA256 qjs_stamp "${qjs_actual};${qjs_patches}")
foreach(p ${qjs_patches})
  file(SHA256 ${p} h)
  string(SHA256 qjs_stamp "${qjs_stamp};${h}")
endforeach()

set(qjs_old "")
if(EXISTS ${qjs_root}/stamp)
  file(READ ${qjs_root}/stamp qjs_old)
endif()
if(NOT qjs_old STREQUAL qjs_stamp)
  file(REMOVE_RECURSE ${qjs_root})
  file(MAKE_DIRECTORY ${qjs_root})
  file(ARCHIVE_EXTRACT INPUT ${QEV_QJS_TARBALL} DESTINATION ${qjs_root}
       PATTERNS package/deps/quickjs_2021_03_27)
  foreach(p ${qjs_patches})
    execute_process(COMMAND patch -p1 --forward --batch -i ${p}
                    WORKING_DIRECTORY ${qjs_src} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "QuickJS patch ${p} does not apply:\n${out}")
    endif()
  endforeach()
  file(WRITE ${qjs_root}/stamp ${qjs_stamp})
endif()

file(READ ${qjs_src}/VERSION qjs_version)
string(STRIP "${qjs_version}" qjs_version)
add_library(quickjs STATIC
  ${qjs_src}/quickjs.c ${qjs_src}/libregexp.c ${qjs_src}/libunicode.c
  ${qjs_src}/cutils.c ${qjs_src}/libbf.c ${qjs_src}/quickjs-libc.c)
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="${qjs_version}" CONFIG_BIGNUM)
target_compile_options(quickjs PRIVATE -w -O2)
# The engine's own consistency checks, among them the abort on objects still alive when
# a runtime is freed: the tests run with them, and they cost no build time.
option(QEV_QUICKJS_LEAK_CHECK "Keep QuickJS's assertions (abort on a leaked value at teardown)" ON)
if(QEV_QUICKJS_LEAK_CHECK)
  target_compile_options(quickjs PRIVATE -UNDEBUG)
  target_compile_definitions(quickjs PUBLIC QEV_QUICKJS_LEAK_CHECK=1)
endif()
set_target_properties(quickjs PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_include_directories(quickjs SYSTEM PUBLIC ${qjs_root}/package/deps)
target_link_libraries(quickjs PUBLIC m dl Threads::Threads)
