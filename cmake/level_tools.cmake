# tools/make_testing_level.cpp builds the "testing" arena in code and writes it with the program's
# own entity writer. Not part of the build: run it by hand after changing it, and commit
# root/resource/levels/testing/ (the next build packs it).
add_executable(morvane_make_testing_level ${CMAKE_SOURCE_DIR}/tools/make_testing_level.cpp)
target_link_libraries(morvane_make_testing_level PRIVATE morvane_headless morvane_pack)
