# The embedded asset table: every file of the staged pages folder (boot/ with the fonts and the built
# Installer) compiled into the program, Brotli-compressed, behind a perfect-hash lookup. A small host program
# generates the table's source whenever a staged file changes.
if(NOT KAVELO_GUI)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(KAVELO_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_executable(kavelo_assetgen ${CMAKE_CURRENT_SOURCE_DIR}/cmake/assetgen.cpp)
target_include_directories(kavelo_assetgen PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kavelo_assetgen PRIVATE PkgConfig::KAVELO_BROTLI OpenSSL::Crypto)

# The Installer (boot/setup/) is a Vite + React app: its npm packages are installed from the lock file when
# missing or stale, and it is built again only when one of its inputs changes.
set(KAVELO_SETUP_DIR ${CMAKE_CURRENT_SOURCE_DIR}/boot/setup)
set(KAVELO_PAGES_DIR ${CMAKE_CURRENT_BINARY_DIR}/pages)
set(KAVELO_PAGES_STAGE ${KAVELO_PAGES_DIR}/stage)
find_program(NPM npm REQUIRED)
add_custom_command(
  OUTPUT ${KAVELO_PAGES_DIR}/npm.stamp
  COMMAND sh -c "test node_modules/.package-lock.json -nt package-lock.json || ${NPM} ci --no-audit --no-fund"
  COMMAND ${CMAKE_COMMAND} -E touch ${KAVELO_PAGES_DIR}/npm.stamp
  DEPENDS ${KAVELO_SETUP_DIR}/package.json ${KAVELO_SETUP_DIR}/package-lock.json
  WORKING_DIRECTORY ${KAVELO_SETUP_DIR}
  COMMENT "Installing the Installer's npm packages"
  VERBATIM)

file(GLOB_RECURSE KAVELO_SETUP_SOURCES CONFIGURE_DEPENDS ${KAVELO_SETUP_DIR}/src/*)
add_custom_command(
  OUTPUT ${KAVELO_PAGES_DIR}/dist.stamp
  COMMAND ${CMAKE_COMMAND} -E env KAVELO_PAGES_OUT=${KAVELO_PAGES_DIR}/dist ${NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${KAVELO_PAGES_DIR}/dist.stamp
  DEPENDS ${KAVELO_PAGES_DIR}/npm.stamp ${KAVELO_SETUP_SOURCES} ${KAVELO_SETUP_DIR}/index.html
          ${CMAKE_CURRENT_SOURCE_DIR}/boot/kavelo_beeldmerk.svg
          ${KAVELO_SETUP_DIR}/vite.config.ts ${KAVELO_SETUP_DIR}/tsconfig.json
  WORKING_DIRECTORY ${KAVELO_SETUP_DIR}
  COMMENT "Building the Installer"
  VERBATIM)

file(GLOB KAVELO_BOOT_FILES LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/boot/*)
add_custom_command(
  OUTPUT ${KAVELO_PAGES_DIR}/stage.stamp
  COMMAND ${CMAKE_COMMAND} -DBOOT=${CMAKE_CURRENT_SOURCE_DIR}/boot -DDIST=${KAVELO_PAGES_DIR}/dist
          -DFONTS=${KAVELO_SETUP_DIR}/node_modules/@fontsource -DSTAGE=${KAVELO_PAGES_STAGE}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/stage_pages.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${KAVELO_PAGES_DIR}/stage.stamp
  DEPENDS ${KAVELO_PAGES_DIR}/dist.stamp ${KAVELO_BOOT_FILES} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/stage_pages.cmake
  COMMENT "Putting the embedded pages together"
  VERBATIM)

set(KAVELO_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/kavelo_assets.cpp)
add_custom_command(
  OUTPUT ${KAVELO_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND kavelo_assetgen ${KAVELO_PAGES_STAGE} ${KAVELO_ASSETS_CPP}
  DEPENDS kavelo_assetgen ${KAVELO_PAGES_DIR}/stage.stamp
  COMMENT "Embedding the pages as the asset table"
  VERBATIM)
add_custom_target(kavelo_pages DEPENDS ${KAVELO_PAGES_DIR}/stage.stamp)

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
