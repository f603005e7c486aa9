# Puts together the folder whose files become the asset table: the boot page and its icons from boot/, the
# Geist font files from the installed npm packages, and the built Installer (never its sources or packages)
# under setup/ with the icons it refers to.
#   cmake -DBOOT=<boot> -DDIST=<built Installer> -DFONTS=<@fontsource folder> -DSTAGE=<out> -P stage_pages.cmake
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/fonts ${STAGE}/setup)
file(GLOB top LIST_DIRECTORIES false ${BOOT}/*)
file(COPY ${top} DESTINATION ${STAGE})

# One Geist file serves both weights the boot page names; identical files are stored once in the table.
set(sans ${FONTS}/geist-sans/files/geist-sans-latin-400-normal.woff2)
set(mono ${FONTS}/geist-mono/files/geist-mono-latin-500-normal.woff2)
foreach(f ${sans} ${mono})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "font file missing: ${f} (run scripts/setup)")
  endif()
endforeach()
file(COPY_FILE ${sans} ${STAGE}/fonts/Geist-400.woff2)
file(COPY_FILE ${sans} ${STAGE}/fonts/Geist-500.woff2)
file(COPY_FILE ${mono} ${STAGE}/fonts/GeistMono-500.woff2)

file(COPY ${DIST}/ DESTINATION ${STAGE}/setup)
file(COPY_FILE ${BOOT}/favicon.svg ${STAGE}/setup/kavelo_beeldmerk.svg)
foreach(icon favicon.png favicon.ico apple-touch-icon.png)
  file(COPY_FILE ${BOOT}/${icon} ${STAGE}/setup/${icon})
endforeach()
