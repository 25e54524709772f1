// Reads the installed versions afresh (the engine may just have changed) and
// queues the notification; one that cannot be made is said on standard error.
#include "QorUpdateNotification.h"

#include <cstdio>

#include "QorConfig.h"
#include "QorLF.h"
#include "QorNotification.h"

void sendScheduleUpdateNotification()
{
    QorVersionMap versions = allComponents();
    QorLF agent;
    (void)agent.getVersion(versions, 0);  // what cannot be read is sent empty
    QorConfig* c = QorConfig::getInstance();
    QorNotification note(QorNotification::kScheduleUpdateAdmin);
    note.setVariable(kVarVirusPatternNum, versions[COMPONENT_VIRUS_PATTERN]);
    note.setVariable(kVarAdditionalThreatsPatternNum, versions[COMPONENT_MALWARE_PATTERN]);
    note.setVariable(kVarScanEngineVer, versions[COMPONENT_SCAN_ENGINE]);
    note.setSender(c->getString("notification", "sender"));
    note.setRecipient(c->getString("admin", "email_address"));
    std::string failure;
    if (note.send(failure) < 0) std::fprintf(stderr, "zepaupdate: %s\n", failure.c_str());
}
