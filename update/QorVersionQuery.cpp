// The nine-line version query. The agent hands over only printable version
// texts and a configuration value holds no line end, so there are always nine.
#include "QorVersionQuery.h"

#include <cstdio>
#include <string>

#include "QorConfig.h"
#include "QorLF.h"

namespace {

void printLine(const char* value)
{
    std::fputs(value, stdout);
    std::fputc('\n', stdout);
    (void)std::fflush(stdout);
}

}  // namespace

void queryVersions()
{
    QorVersionMap versions = allComponents();
    QorLF agent;
    (void)agent.getVersion(versions, 0);  // what cannot be read stays empty
    const QorVersionMap installed = versions;
    for (auto& entry : versions) entry.second.clear();
    (void)agent.getVersion(versions, 1);  // a failed query leaves the values empty

    QorConfig* c = QorConfig::getInstance();
    const char* const lines[9] = {
        installed.at(COMPONENT_VIRUS_PATTERN).c_str(),
        versions[COMPONENT_VIRUS_PATTERN].c_str(),
        c->getString("live_feed", "virus_pattern_last_update"),
        installed.at(COMPONENT_MALWARE_PATTERN).c_str(),
        versions[COMPONENT_MALWARE_PATTERN].c_str(),
        c->getString("live_feed", "malware_pattern_last_update"),
        installed.at(COMPONENT_SCAN_ENGINE).c_str(),
        versions[COMPONENT_SCAN_ENGINE].c_str(),
        c->getString("live_feed", "scan_engine_last_update"),
    };
    for (const char* line : lines) printLine(line);
}
