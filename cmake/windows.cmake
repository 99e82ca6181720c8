# The Windows build (preset "windows"): mingw-w64 here, the Win32 API only.
# It builds every part of the program that needs neither libcurl, OpenSSL
# nor a web view: the hand-off path, the base library with its Windows
# platform layer (settings, local files, the token store over DPAPI, the
# Explorer menu) and the executable; and their tests, run under Wine.
# The window (WebView2 SDK) and the network modules are not built here.

find_package(Threads REQUIRED)

# Header-only libraries from Debian's packages, reached through a folder of
# their own so that no Linux header is on the include path.
set(NORV_WIN_INCLUDE ${CMAKE_BINARY_DIR}/third_party_include)
file(MAKE_DIRECTORY ${NORV_WIN_INCLUDE})
foreach(lib nlohmann spdlog fmt)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/install-deps")
  endif()
  if(NOT EXISTS ${NORV_WIN_INCLUDE}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${NORV_WIN_INCLUDE}/${lib} SYMBOLIC)
  endif()
endforeach()
add_library(norv_win_headers INTERFACE)
target_include_directories(norv_win_headers SYSTEM INTERFACE ${NORV_WIN_INCLUDE})
# spdlog and fmt header-only: nothing of theirs is linked.
target_compile_definitions(norv_win_headers INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)

add_compile_definitions(NORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" NORV_BUILD_DIR="${CMAKE_BINARY_DIR}"
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

add_library(norv_light STATIC ${NORV_LIGHT_SOURCES})
target_include_directories(norv_light PUBLIC ${CMAKE_SOURCE_DIR}/desktop)
target_link_libraries(norv_light PUBLIC norv_win_headers Threads::Threads ws2_32 shell32)

add_library(norv_base STATIC ${NORV_BASE_SOURCES})
target_include_directories(norv_base PUBLIC ${CMAKE_SOURCE_DIR}/desktop)
target_link_libraries(norv_base PUBLIC norv_light norv_win_headers Threads::Threads
  advapi32 bcrypt crypt32 iphlpapi shell32 ole32 ws2_32)

add_executable(norvane ${CMAKE_SOURCE_DIR}/desktop/main.cpp)
target_link_libraries(norvane PRIVATE norv_light norv_base)

option(NORV_BUILD_TESTS "Build the tests" ON)
if(NORV_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's sources (package googletest), built with this
  # compiler, without the warnings that are errors for our own code.
  set(NORV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(norv_own_flags "${CMAKE_CXX_FLAGS}")
  string(REPLACE "-Werror" "" CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS}")
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${NORV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(CMAKE_CXX_FLAGS "${norv_own_flags}")
  add_subdirectory(tests/windows)
endif()
