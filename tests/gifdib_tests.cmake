# gifdib run as a subprocess; included from tests/CMakeLists.txt.
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(gifdib_test ${CMAKE_CURRENT_LIST_DIR}/gifdib_test.cpp)
target_link_libraries(gifdib_test PRIVATE
  qxgif_headers qxplatform_host GIF::GIF PNG::PNG GTest::gtest_main qxgif_warnings)
target_compile_definitions(gifdib_test PRIVATE
  GIFDIB_PATH="$<TARGET_FILE:gifdib>"
  GIFDIB_SAMPLE="${PROJECT_SOURCE_DIR}/samples/sample.gif"
  QXGIF_PLUGIN_PATH="$<TARGET_FILE:qxgif>"
  # Loads, but has none of the plug-in's exports.
  NOT_A_PLUGIN_PATH="$<TARGET_FILE:qxplatform>")
add_dependencies(gifdib_test gifdib qxgif)
gtest_discover_tests(gifdib_test TEST_PREFIX "gifdib." DISCOVERY_TIMEOUT 60)
