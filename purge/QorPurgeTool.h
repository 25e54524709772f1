// Routines of the purge tool: log files chosen by name prefix and dated by the
// date that ends their names, quarantined items dated by modification time.
// Only names with a well-formed date are ever deleted; ages are 64-bit and >= 0.
#pragma once

#include <ctime>
#include <optional>
#include <set>
#include <string>

// Program entry: returns 0 after the purges (and for -h), -1 on a usage or
// age error or a configuration it cannot read (one line on standard error).
int purgeToolMain(int argc, char** argv);

// The literal ".zepa-virus." plus every non-empty [logs] prefix key.
void buildLogPrefixSet(std::set<std::string>& prefixes);

// Adds the names of dir that begin with a prefix; -1 when dir cannot be opened.
int collectLogFiles(const std::string& dir, const std::set<std::string>& prefixes,
                    std::set<std::string>& files);

// Deletes [logs] log_path/name when its date lies more than age seconds
// before today (todayMidnight of this run); names without a valid date are kept.
void purgeLogFile(const std::string& name, double age, time_t today);

// Deletes every entry of dir modified more than age seconds before today's
// midnight; subdirectories and entries that cannot be stat'ed are kept.
void purgeQuarantineDir(const std::string& dir, double age);

// Local midnight of today, daylight saving time decided by the zone.
time_t todayMidnight();

// number units in seconds (units 0 day, 1 week, 2 month of 30 days, 3 year of
// 365 days); -1 after reporting a unit outside 0..3 or a negative number.
double purgeAgeSeconds(int number, int unit);

// Local midnight of the date that ends a log-file name ("MM.DD.YYYY"); nothing
// unless the separators are dots and the fields are digits naming a real day.
std::optional<time_t> logFileDate(const std::string& name);
