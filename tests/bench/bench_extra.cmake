# bench_unpack compares the unpacker with liblzma's own raw decoder.
if(TARGET bench_unpack)
  target_link_libraries(bench_unpack PRIVATE PkgConfig::KV_LZMA)
endif()

# bench_engine compares the engine against liblzma's own decoder and, when it is installed,
# against libdivsufsort (Debian libdivsufsort-dev; only ever used here).
if(TARGET bench_engine)
  target_link_libraries(bench_engine PRIVATE PkgConfig::KV_LZMA)
  pkg_check_modules(KV_DIVSUFSORT IMPORTED_TARGET libdivsufsort)
  if(KV_DIVSUFSORT_FOUND)
    target_link_libraries(bench_engine PRIVATE PkgConfig::KV_DIVSUFSORT)
    target_compile_definitions(bench_engine PRIVATE KV_HAVE_DIVSUFSORT=1)
  else()
    message(STATUS "libdivsufsort not found: bench_engine runs without the suffix-sort comparison")
  endif()
endif()

# bench_patch applies our patches through the engine's tool, as a process of its own.
if(TARGET bench_patch)
  target_compile_definitions(bench_patch PRIVATE KV_TOOL_PATH="$<TARGET_FILE:kvpatch_tool>")
  add_dependencies(bench_patch kvpatch_tool)
endif()

# bench_plan runs the updater's plan compiler, bench_downloads its download and gzip tasks
# against the download test server: both need the updater's library.
foreach(name bench_plan bench_downloads)
  if(TARGET ${name})
    if(TARGET updater_core)
      target_link_libraries(${name} PRIVATE updater_core)
    else()
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
endforeach()

# bench_parse measures the heap an input takes with the tests' counting allocator.
if(TARGET bench_parse)
  target_sources(bench_parse PRIVATE ${KV_TEST_DATA_DIR}/common/allocation_counter.cpp)
  target_include_directories(bench_parse PRIVATE ${KV_TEST_DATA_DIR}/common)
endif()
