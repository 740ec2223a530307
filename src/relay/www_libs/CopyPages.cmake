# Script mode: -DPAGES=<folder> -DLIBS=<node_modules> -DOUT=<folder>
# Lays out the relay's pages with the libraries they load under lib/. Without the libraries
# (scripts/install-deps.sh not run) the pages are laid out alone and the build says so.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/lib)
file(GLOB pages ${PAGES}/*)
file(COPY ${pages} DESTINATION ${OUT})
set(libs
  vis-network/standalone/umd/vis-network.min.js
  hls.js/dist/hls.min.js
  codemirror/lib/codemirror.js
  codemirror/lib/codemirror.css
  codemirror/mode/yaml/yaml.js
  codemirror/theme/material-darker.css)
foreach(lib IN LISTS libs)
  if(EXISTS ${LIBS}/${lib})
    file(COPY ${LIBS}/${lib} DESTINATION ${OUT}/lib)
  else()
    message(WARNING "relay pages: ${LIBS}/${lib} is missing; run scripts/install-deps.sh")
  endif()
endforeach()
