// The scheduled-update notification: after an installation, tells the
// administrator which versions are installed now.
#pragma once

// Queues one notification of kind 6 from [notification] sender to [admin]
// email_address with the installed versions of all three components.
void sendScheduleUpdateNotification();
