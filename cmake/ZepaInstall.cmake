# What `cmake --install` puts in place besides the programs (each folder
# installs its own into the prefix's sbin): the init script, made for the
# prefix of the install; the sample configuration at ZEPA_CONFIG_FILE unless
# one is there, with the directories it names and the sample templates where
# it points; and, with ZEPA_INSTALL_STANDIN, the stand-in engine, its sample
# patterns, the stand-in update client and its sample feed where that
# configuration points (otherwise the component "standin" installs them on
# request: cmake --install <build> --component standin). Nothing that is
# there already is replaced.

option(ZEPA_INSTALL_STANDIN "Install the stand-in scan engine, update client and their samples" OFF)

set(ZEPA_INSTALL_FILES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ZepaInstallFiles.cmake)
set(ZEPA_INSTALL_INIT ${CMAKE_BINARY_DIR}/install/zepad.init)

# The init script names the installed zepad, so it is made when the prefix is
# known: at install time.
install(CODE "
  set(ZEPAD_PATH \"\${CMAKE_INSTALL_PREFIX}/sbin/zepad\")
  set(ZEPA_CONFIG_FILE \"${ZEPA_CONFIG_FILE}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/samples/zepad.init\" \"${ZEPA_INSTALL_INIT}\" @ONLY)
")
get_filename_component(init_dir ${ZEPA_INIT_SCRIPT} DIRECTORY)
get_filename_component(init_name ${ZEPA_INIT_SCRIPT} NAME)
install(PROGRAMS ${ZEPA_INSTALL_INIT} DESTINATION ${init_dir} RENAME ${init_name})

install(CODE "
  set(ZEPA_INSTALL_STEP config)
  set(ZEPA_CONFIG_FILE \"${ZEPA_CONFIG_FILE}\")
  set(ZEPA_SAMPLE_CONFIG \"${CMAKE_SOURCE_DIR}/samples/zepa.ini\")
  set(ZEPA_SAMPLE_TEMPLATES \"${CMAKE_SOURCE_DIR}/samples/templates\")
  include(\"${ZEPA_INSTALL_FILES_SCRIPT}\")
")

if(TARGET zelqa AND TARGET vkfeed AND TARGET vkfeed_sample_feed)
  if(ZEPA_INSTALL_STANDIN)
    set(standin_default "")
  else()
    set(standin_default EXCLUDE_FROM_ALL)
  endif()
  file(GLOB ZEPA_STANDIN_PATTERNS ${CMAKE_SOURCE_DIR}/standin/zelqa/patterns/vk*ptn.*)
  install(CODE "
    set(ZEPA_INSTALL_STEP standin)
    set(ZEPA_CONFIG_FILE \"${ZEPA_CONFIG_FILE}\")
    set(ZEPA_SAMPLE_CONFIG \"${CMAKE_SOURCE_DIR}/samples/zepa.ini\")
    set(ZEPA_STANDIN_ENGINE \"$<TARGET_FILE:zelqa>\")
    set(ZEPA_STANDIN_PATTERNS \"${ZEPA_STANDIN_PATTERNS}\")
    set(ZEPA_STANDIN_CLIENT \"$<TARGET_FILE:vkfeed>\")
    set(ZEPA_STANDIN_FEED \"${VKFEED_SAMPLE_FEED}\")
    include(\"${ZEPA_INSTALL_FILES_SCRIPT}\")
  " COMPONENT standin ${standin_default})
endif()
