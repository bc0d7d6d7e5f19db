# kx_quiet_gcc12_restrict(TARGET)
# g++ 12 at -O3 (Release) reports -Wrestrict inside libstdc++'s own
# std::string insert/replace when a literal is added to a temporary string
# ("k" + std::to_string(i)), a false positive fixed in GCC 13. Tests and
# benchmarks use that idiom throughout; the libraries keep the warning.
function(kx_quiet_gcc12_restrict target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# kx_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...])
# One GoogleTest executable registered with CTest, with the test helpers of
# core/client/testing on its include path. Tests are labelled "unit"
# unless told otherwise: "integration" for tests that talk to servers or
# other processes (kxcloud, nginx, openssl s_server), and "concurrent" added
# to those of threaded modules, which ./kx test-tsan runs under
# ThreadSanitizer (for example LABELS unit concurrent).
function(kx_add_test name)
  if(KX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(TARGET kx_testing)
    target_link_libraries(${name} PRIVATE kx_testing)
  endif()
  kx_quiet_gcc12_restrict(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600)
endfunction()

# kx_test_uses_kxcloud(NAME)
# The test starts the reference service (testing/kx_cloud.h): it is built
# first and its path reaches the test as KXCLOUD_BIN.
function(kx_test_uses_kxcloud name)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE KXCLOUD_BIN="$<TARGET_FILE:kxcloud>")
    add_dependencies(${name} kxcloud)
  endif()
endfunction()

# kx_add_fuzz(NAME SOURCE [RUNS n] [LIBS lib...])
# A libFuzzer target plus a CTest entry that runs it over its seed corpus
# (fuzz/corpus/NAME) and then for a fixed number of generated inputs.
function(kx_add_fuzz name source)
  cmake_parse_arguments(F "" "RUNS" "LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${name} ${source})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/work/${name})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
           COMMAND ${name} -runs=${F_RUNS} -max_len=65536 -timeout=20 ${work} ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# kx_layer(NAME [TARGET lib] [DEPS layer...] SOURCES src... [PRIVATE_HEADERS h...] [LIBS lib...])
# One layer of libhbnode: the static library hb_NAME. Its public headers are
# reached as "NAME/header.h" through an include tree of links in the build
# folder that holds this layer's public headers only; a layer sees the trees
# of the layers it links (DEPS) and nothing above them, so an upward include
# fails to compile. Private headers stay in the source folder, where only the
# layer's own files (and its tests, through hb_NAME_internal) reach them.
# The client's libraries above the framework (hbmeta, hbdisc) are built the
# same way under their own TARGET name; their DEPS name targets, not layers.
function(kx_layer name)
  cmake_parse_arguments(L "" "TARGET" "DEPS;SOURCES;PRIVATE_HEADERS;LIBS" ${ARGN})
  if(L_TARGET)
    set(lib ${L_TARGET})
  else()
    set(lib hb_${name})
  endif()
  set(tree ${CMAKE_BINARY_DIR}/kx_include/${name})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree}/${name})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header ${headers})
    get_filename_component(base ${header} NAME)
    if(NOT base IN_LIST L_PRIVATE_HEADERS)
      file(CREATE_LINK ${header} ${tree}/${name}/${base} SYMBOLIC)
    endif()
  endforeach()
  add_library(${lib} STATIC ${L_SOURCES})
  target_include_directories(${lib} PUBLIC $<BUILD_INTERFACE:${tree}>)
  set(deps)
  foreach(dep ${L_DEPS})
    if(L_TARGET)
      list(APPEND deps ${dep})
    else()
      list(APPEND deps hb_${dep})
    endif()
  endforeach()
  target_link_libraries(${lib} PUBLIC ${deps} ${L_LIBS})
  add_library(${lib}_internal INTERFACE)
  target_include_directories(${lib}_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${lib}_internal INTERFACE ${lib})
endfunction()
