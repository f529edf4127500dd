# bench_unpack compares the unpacker with liblzma's own raw decoder.
if(TARGET bench_unpack)
  target_link_libraries(bench_unpack PRIVATE PkgConfig::KV_LZMA)
endif()
