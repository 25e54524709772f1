// The keys of the configuration file that the three programs share: every
// section and key that zepad, zepaupdate or zepapurge reads, in one table,
// so that a misspelt key or section is named instead of silently reading as
// missing (which switches things off).
#pragma once

#include <string>
#include <vector>

class QorConfig;

struct QorConfigKey {
    const char* section;
    const char* key;
};

// The table, in the order of the sample configuration.
const std::vector<QorConfigKey>& knownConfigKeys();

// One line for each section of config that no program reads and for each
// unknown key of a known section, sorted by section and key; file is the
// name the lines show.
std::vector<std::string> unknownConfigEntries(const QorConfig& config, const std::string& file);
