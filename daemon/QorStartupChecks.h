// What zepad checks of its configuration before it starts and tells again
// at every reload: the directories and files it names that zepad will write
// or read, each refusal with its key, path and reason, and the keys and
// sections no program reads. Mail must never be the first to find a path
// that does not work.
#pragma once

#include <string>
#include <vector>

class QorConfig;

// One line per path of config that zepad cannot use, "section:key isn't
// correct: " and the reason (with the path); empty when all can be used.
// Quarantine directories and the notification queue are checked when set and
// must be set when an action or a notice needs them; templates and stamp
// files when their switch is on.
std::vector<std::string> pathRefusals(const QorConfig& config);

// At log level 1: the unknown keys and sections of the configuration, the
// paths it names that cannot be used (after a reload, when zepad goes on),
// and a line when both filters are off (every message then passes
// unscanned).
void logConfigurationNotes();
