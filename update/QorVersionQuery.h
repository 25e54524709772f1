// Action 0 of zepaupdate: for each component the installed version, the
// version the feed offers and the last install time, one per line.
#pragma once

// Exactly nine lines on standard output, an empty line for a value that
// cannot be read: virus pattern, malware pattern and engine, each installed,
// offered and last installed.
void queryVersions();
