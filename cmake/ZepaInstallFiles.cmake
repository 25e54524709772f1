# Run by `cmake --install` (step "config" or "standin"): files whose place the
# configuration decides. "config" puts the sample configuration in place when
# none is there (never over an administrator's own) and makes the missing
# directories it names, mode 0700; "standin" puts the stand-in engine and its
# sample patterns where it points. Paths honour DESTDIR; the configuration
# read is the one in place, else the sample.
#
# In: ZEPA_INSTALL_STEP, ZEPA_CONFIG_FILE, ZEPA_SAMPLE_CONFIG, and for
# "standin" ZEPA_STANDIN_ENGINE and ZEPA_STANDIN_PATTERNS.

cmake_policy(VERSION 3.20)
set(destdir "$ENV{DESTDIR}")

# The configuration's values as variables ini_<section>_<key>, read as the
# programs read them: lines trimmed, "#" comments, the key ending at the
# first TAB, else at the first "=".
function(read_ini path)
  file(STRINGS "${path}" lines)
  set(section "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "^\\[([^]]*)\\]")
      set(section "${CMAKE_MATCH_1}")
      continue()
    endif()
    string(FIND "${line}" "\t" cut)
    if(cut EQUAL -1)
      string(FIND "${line}" "=" cut)
    endif()
    if(cut EQUAL -1)
      continue()
    endif()
    string(SUBSTRING "${line}" 0 ${cut} key)
    math(EXPR start "${cut} + 1")
    string(SUBSTRING "${line}" ${start} -1 value)
    string(STRIP "${key}" key)
    string(STRIP "${value}" value)
    set(ini_${section}_${key} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()

# A directory the configuration names, made with mode 0700 when missing;
# relative and empty paths are left to the administrator.
function(make_private_dir dir)
  if(NOT IS_ABSOLUTE "${dir}")
    return()
  endif()
  if(EXISTS "${destdir}${dir}")
    return()
  endif()
  message(STATUS "Installing: ${destdir}${dir}")
  file(MAKE_DIRECTORY "${destdir}${dir}")
  file(CHMOD "${destdir}${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

get_filename_component(config_dir "${ZEPA_CONFIG_FILE}" DIRECTORY)
get_filename_component(config_name "${ZEPA_CONFIG_FILE}" NAME)
set(ini_file "${ZEPA_SAMPLE_CONFIG}")
if(EXISTS "${destdir}${ZEPA_CONFIG_FILE}")
  set(ini_file "${destdir}${ZEPA_CONFIG_FILE}")
endif()

if(ZEPA_INSTALL_STEP STREQUAL "config")
  if(EXISTS "${destdir}${ZEPA_CONFIG_FILE}")
    message(STATUS "Keeping: ${destdir}${ZEPA_CONFIG_FILE}")
  else()
    # It may come to hold a proxy password.
    file(INSTALL "${ZEPA_SAMPLE_CONFIG}" DESTINATION "${config_dir}" RENAME "${config_name}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  read_ini("${ini_file}")
  string(REGEX REPLACE "^(unix|local):" "" socket "${ini_milter_milter_conn}")
  set(files "${ini_admin_zepa_pid_file}" "${ini_notification_zepa_processed_num_file}")
  if(NOT ini_milter_milter_conn MATCHES "^inet6?:")
    list(APPEND files "${socket}")
  endif()
  foreach(file IN LISTS files)
    get_filename_component(dir "${file}" DIRECTORY)
    make_private_dir("${dir}")
  endforeach()
  foreach(dir "${ini_logs_log_path}" "${ini_admin_tmp_path}" "${ini_message_quarantine_path}"
          "${ini_attachment_quarantine_path}" "${ini_notification_notification_queue}"
          "${ini_ZELQA_pattern_path}" "${ini_ZELQA_engine_path}" "${ini_live_feed_tmp_path}")
    make_private_dir("${dir}")
  endforeach()
elseif(ZEPA_INSTALL_STEP STREQUAL "standin")
  read_ini("${ini_file}")
  foreach(key engine_path pattern_path)
    if(NOT IS_ABSOLUTE "${ini_ZELQA_${key}}")
      message(FATAL_ERROR "The stand-in needs an absolute [ZELQA] ${key} in ${ini_file}.")
    endif()
    make_private_dir("${ini_ZELQA_${key}}")
  endforeach()
  file(INSTALL "${ZEPA_STANDIN_ENGINE}" DESTINATION "${ini_ZELQA_engine_path}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  file(INSTALL ${ZEPA_STANDIN_PATTERNS} DESTINATION "${ini_ZELQA_pattern_path}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
else()
  message(FATAL_ERROR "Unknown install step ${ZEPA_INSTALL_STEP}.")
endif()
