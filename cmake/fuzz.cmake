# Fuzz harnesses, built only on request and only with clang (libFuzzer):
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DMORVANE_FUZZ=ON -DMORVANE_TESTS=OFF
#   cmake --build build-fuzz --target fuzz_demo
#   build-fuzz/fuzz_demo -max_total_time=600 CORPUS_DIR [SEED_DIR]
# A harness compiles the reader it drives and the little under it (base, log, platform) with
# coverage and the sanitizers, so it needs nothing else of the program.
set(MORVANE_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
# clang 14 with libstdc++ 12 lacks std::source_location; the shim gives it (tests/fuzz).
set(MORVANE_FUZZ_SHIM -include ${CMAKE_SOURCE_DIR}/tests/fuzz/source_location_shim.h)

function(morvane_fuzz_target name)
  add_executable(${name} ${ARGN} ${S}/base/base.cpp ${S}/core/log.cpp ${S}/platform/platform_posix.cpp)
  target_include_directories(${name} PRIVATE ${S})
  target_compile_options(${name} PRIVATE ${MORVANE_FUZZ_FLAGS} ${MORVANE_FUZZ_SHIM})
  target_link_options(${name} PRIVATE ${MORVANE_FUZZ_FLAGS})
  target_link_libraries(${name} PRIVATE ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# The network record readers' harnesses drive the whole headless game (a tick after every
# record), so they link it; with MORVANE_FUZZ every object is built with coverage (options.cmake):
#   cmake --build build-fuzz --target morvane_fuzz_server_records morvane_fuzz_client_records
#   build-fuzz/morvane_fuzz_server_records -max_total_time=600 -max_len=4096
foreach(name server_records client_records)
  add_executable(morvane_fuzz_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_${name}.cpp)
  target_link_libraries(morvane_fuzz_${name} PRIVATE morvane_headless morvane_pack)
  target_link_options(morvane_fuzz_${name} PRIVATE -fsanitize=fuzzer)
endforeach()
