// Putting downloaded components in place and handing them to zepad: pattern
// files and the engine library are installed by rename, so a reader or a
// process with the old library mapped never sees a half-written file, and a
// failed install leaves the old file as it was.
#pragma once

#include <sys/types.h>

#include <string>

#include "QorLF.h"

// Mode of a newly installed file; a replaced file's mode and owner are kept.
constexpr mode_t kInstalledFileMode = 0600;

// Copies from into a temporary file beside to, syncs it and renames it over
// to. The bytes copied, or -1 (to untouched, nothing left behind).
int installFile(const std::string& from, const std::string& to, mode_t newMode);

// The file name of component id in dir: "libzelqa.so" for the engine, the
// newest pattern file of its kind as the scan engine reports it, else "".
void getComponentFileName(int id, const char* dir, std::string& out);

// Installs the components of versions (only the ids are used) from the
// download directory, records the install times, prunes old patterns, then
// reloads zepad by SIGHUP or, for a new engine, restarts it through its init
// script; last the scheduled-update notification when configured. On a host
// with no engine yet the new one goes in first; patterns that no engine can
// name are not installed. "" when everything was installed (and a restarted
// zepad started), else what failed first.
std::string installComponents(const QorVersionMap& versions);
