# Run by `cmake --install` (step "config" or "standin"): files whose place the
# configuration decides. "config" puts the sample configuration in place when
# none is there (never over an administrator's own), makes the missing
# directories it names, mode 0700, and puts a sample template wherever a
# template or stamp file it names is missing; "standin" puts the stand-in
# engine, its sample patterns, the stand-in update client and its sample feed
# where it points. No file that is there is replaced: not an engine or a
# pattern zepaupdate installed, not a template an administrator wrote. Paths
# honour DESTDIR; the configuration read is the one in place, else the sample.
#
# In: ZEPA_INSTALL_STEP, ZEPA_CONFIG_FILE, ZEPA_SAMPLE_CONFIG, for "config"
# ZEPA_SAMPLE_TEMPLATES, for "standin" ZEPA_STANDIN_ENGINE,
# ZEPA_STANDIN_PATTERNS, ZEPA_STANDIN_CLIENT and ZEPA_STANDIN_FEED.

cmake_policy(VERSION 3.20)
set(destdir "$ENV{DESTDIR}")

# The configuration's values as variables ini_<section>_<key>, read as the
# programs read them: lines trimmed, "#" comments, the key ending at the
# first TAB, else at the first "=". A CMake list would split a value at ";",
# join lines after an unbalanced "[" and join a line ending in "\" with the
# next: the file is cut into lines with all three held as other bytes, each
# line given back its own.
function(read_ini path)
  file(READ "${path}" text)
  string(ASCII 1 semicolon)
  string(ASCII 2 open)
  string(ASCII 3 close)
  string(ASCII 4 backslash)
  string(REPLACE "\\" "${backslash}" text "${text}")
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "[" "${open}" text "${text}")
  string(REPLACE "]" "${close}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(section "")
  foreach(line IN LISTS lines)
    string(REPLACE "${semicolon}" ";" line "${line}")
    string(REPLACE "${open}" "[" line "${line}")
    string(REPLACE "${close}" "]" line "${line}")
    string(REPLACE "${backslash}" "\\" line "${line}")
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
    set("ini_${section}_${key}" "${value}" PARENT_SCOPE)
  endforeach()
endfunction()

# Installs file into dir under name, mode 0600 (0644 with READABLE), unless a
# file of that name is there.
function(install_new file dir name)
  if(EXISTS "${destdir}${dir}/${name}")
    message(STATUS "Keeping: ${destdir}${dir}/${name}")
    return()
  endif()
  set(mode OWNER_READ OWNER_WRITE)
  if(ARGN STREQUAL "READABLE")
    list(APPEND mode GROUP_READ WORLD_READ)
  endif()
  # file(INSTALL) puts DESTDIR in front by itself.
  file(INSTALL "${file}" DESTINATION "${dir}" RENAME "${name}" FILE_PERMISSIONS ${mode})
endfunction()

# Template and stamp files by their [notification] key, with the sample of each.
set(template_samples
    email_virus_detected_admin_msg=virus-admin.txt email_virus_detected_sender_msg=virus-sender.txt
    email_virus_detected_recipient_msg=virus-recipient.txt email_file_blocked_admin_msg=blocked-admin.txt
    email_file_blocked_sender_msg=blocked-sender.txt email_file_blocked_recipient_msg=blocked-recipient.txt
    schedule_update_admin_notification_msg=update-admin.txt inline_virus_free_msg=stamp-virus-free.txt
    inline_virus_detected_msg=stamp-virus-detected.txt inline_file_blocked_msg=stamp-file-blocked.txt
    inline_disclaimer_msg=stamp-disclaimer.txt)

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
          "${ini_ZELQA_pattern_path}" "${ini_ZELQA_engine_path}" "${ini_live_feed_tmp_path}"
          "${ini_live_feed_lf_path}")
    make_private_dir("${dir}")
  endforeach()
  # So that switching a notice or a stamp on works at once.
  foreach(pair IN LISTS template_samples)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 sample)
    set(path "${ini_notification_${key}}")
    if(IS_ABSOLUTE "${path}")
      get_filename_component(dir "${path}" DIRECTORY)
      get_filename_component(name "${path}" NAME)
      make_private_dir("${dir}")
      install_new("${ZEPA_SAMPLE_TEMPLATES}/${sample}" "${dir}" "${name}" READABLE)
    endif()
  endforeach()
elseif(ZEPA_INSTALL_STEP STREQUAL "standin")
  read_ini("${ini_file}")
  foreach(pair "ZELQA engine_path" "ZELQA pattern_path" "live_feed lf_path")
    string(REPLACE " " ";" pair "${pair}")
    list(GET pair 0 section)
    list(GET pair 1 key)
    if(NOT IS_ABSOLUTE "${ini_${section}_${key}}")
      message(FATAL_ERROR "The stand-in needs an absolute [${section}] ${key} in ${ini_file}.")
    endif()
    make_private_dir("${ini_${section}_${key}}")
  endforeach()
  install_new("${ZEPA_STANDIN_ENGINE}" "${ini_ZELQA_engine_path}" libzelqa.so)
  # Patterns of a kind only where there are none of that kind: zepaupdate's
  # newer ones stay alone.
  foreach(prefix vkvptn vkaptn)
    file(GLOB present "${destdir}${ini_ZELQA_pattern_path}/${prefix}.*")
    file(GLOB samples ${ZEPA_STANDIN_PATTERNS})
    list(FILTER samples INCLUDE REGEX "/${prefix}\\.[0-9]+$")
    if(present)
      message(STATUS "Keeping the ${prefix} patterns in ${destdir}${ini_ZELQA_pattern_path}")
      continue()
    endif()
    foreach(sample IN LISTS samples)
      get_filename_component(name "${sample}" NAME)
      install_new("${sample}" "${ini_ZELQA_pattern_path}" "${name}")
    endforeach()
  endforeach()
  install_new("${ZEPA_STANDIN_CLIENT}" "${ini_live_feed_lf_path}" libvkfeed.so)
  # The sample feed where a file:// server URL points, whole or not at all.
  if(ini_live_feed_lf_server_url MATCHES "^file://(/.*)$")
    set(feed "${CMAKE_MATCH_1}")
    make_private_dir("${feed}")
    if(EXISTS "${destdir}${feed}/vkfeed.manifest")
      message(STATUS "Keeping the feed in ${destdir}${feed}")
    else()
      file(GLOB feed_files "${ZEPA_STANDIN_FEED}/*")
      list(FILTER feed_files EXCLUDE REGEX "/vkfeed\\.manifest$")
      foreach(file IN LISTS feed_files)
        get_filename_component(name "${file}" NAME)
        install_new("${file}" "${feed}" "${name}")
      endforeach()
      # The manifest last: a feed is only ever there whole.
      install_new("${ZEPA_STANDIN_FEED}/vkfeed.manifest" "${feed}" vkfeed.manifest)
    endif()
  endif()
else()
  message(FATAL_ERROR "Unknown install step ${ZEPA_INSTALL_STEP}.")
endif()
