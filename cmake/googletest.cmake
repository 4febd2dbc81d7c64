# GoogleTest as the target mirrovane_gtest: Debian's prebuilt library on Linux, built from
# Debian's sources (/usr/src/googletest) when cross-compiling, where the prebuilt one cannot link.
if(CMAKE_CROSSCOMPILING OR MIRROVANE_GTEST_FROM_SOURCE)
  set(gtest_source "/usr/src/googletest/googletest")
  add_library(mirrovane_gtest STATIC ${gtest_source}/src/gtest-all.cc ${gtest_source}/src/gtest_main.cc)
  target_include_directories(mirrovane_gtest SYSTEM PUBLIC ${gtest_source}/include PRIVATE ${gtest_source})
  target_link_libraries(mirrovane_gtest PUBLIC Threads::Threads)
else()
  find_package(GTest REQUIRED)
  add_library(mirrovane_gtest INTERFACE)
  target_link_libraries(mirrovane_gtest INTERFACE GTest::gtest GTest::gtest_main)
endif()
