# The embedded asset table: every file under boot/ compiled into the program, Brotli-compressed, behind a
# perfect-hash lookup. A small host program generates the table's source whenever a file under boot/ changes.
if(NOT KAVELO_GUI)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(KAVELO_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_executable(kavelo_assetgen ${CMAKE_CURRENT_SOURCE_DIR}/cmake/assetgen.cpp)
target_include_directories(kavelo_assetgen PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavelo_assetgen PRIVATE PkgConfig::KAVELO_BROTLI OpenSSL::Crypto)

file(GLOB_RECURSE KAVELO_BOOT_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/boot/*)
list(FILTER KAVELO_BOOT_FILES EXCLUDE REGEX "/boot/setup/(node_modules|src)/")
set(KAVELO_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/kavelo_assets.cpp)
add_custom_command(
  OUTPUT ${KAVELO_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND kavelo_assetgen ${CMAKE_CURRENT_SOURCE_DIR}/boot ${KAVELO_ASSETS_CPP}
  DEPENDS kavelo_assetgen ${KAVELO_BOOT_FILES}
  COMMENT "Embedding boot/ as the asset table"
  VERBATIM)

add_library(kavelo_assets STATIC ${KAVELO_ASSETS_CPP} ${CMAKE_CURRENT_SOURCE_DIR}/platform/webview/asset_table.cpp)
target_include_directories(kavelo_assets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavelo_assets PUBLIC PkgConfig::KAVELO_BROTLI)

# The default window icon, compiled in from the first icon file.
set(KAVELO_ICON_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/kavelo_icon.cpp)
add_custom_command(
  OUTPUT ${KAVELO_ICON_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png -DOUTPUT=${KAVELO_ICON_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_icon.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_icon.cmake
  VERBATIM)
target_sources(kavelo_assets PRIVATE ${KAVELO_ICON_CPP})
