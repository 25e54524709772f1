// The shared key table and the lines that name what it lacks.
#include "QorConfigKeys.h"

#include <algorithm>

#include "QorConfig.h"

namespace {

// Lists the section and key pairs the programs know and compares a parsed configuration with them
// to produce warning lines. The table feeds only these warnings: the QorConfig getters don't
// consult it, so a key without a row is still read but reported as unknown. Whoever adds a setting
// therefore adds its row here too. unknownConfigEntries takes what the parser noted as misplaced
// or repeated, then checks each stored section and its keys against the table through the two
// lookups below it. Nothing here changes the configuration.
const std::vector<QorConfigKey> kKeys = {
    {"logs", "log_path"},
    {"logs", "log_level"},
    {"logs", "slice_size"},
    {"logs", "internal_cache_size"},
    {"logs", "zepa_general_log_prefix"},
    {"logs", "zepa_debug_log_prefix"},
    {"logs", "zepa_type_log_prefix"},
    {"logs", "zepa_virus_log_prefix"},
    {"logs", "zepu_general_log_prefix"},
    {"logs", "zepu_debug_log_prefix"},
    {"logs", "zepnot_general_log_prefix"},
    {"logs", "log_purge"},
    {"logs", "log_purge_num"},
    {"logs", "log_purge_unit"},
    {"admin", "tmp_path"},
    {"admin", "mem_file_threshold"},
    {"admin", "keep_tmp_file"},
    {"admin", "zepa_pid_file"},
    {"admin", "thread_type"},
    {"admin", "email_address"},
    {"admin", "num_pattern_kept"},
    {"message", "max_layer_limit"},
    {"message", "malformed_action"},
    {"message", "malformed_file_name_check"},
    {"message", "general_action"},
    {"message", "quarantine_path"},
    {"message", "quarantine_purge"},
    {"message", "quarantine_purge_num"},
    {"message", "quarantine_purge_unit"},
    {"message", "max_recipient"},
    {"message", "max_recipient_num"},
    {"message", "max_size"},
    {"message", "max_size_limit"},
    {"message", "x_header"},
    {"milter", "milter_conn"},
    {"milter", "milter_timeout"},
    {"milter", "virus_filter"},
    {"milter", "type_filter"},
    {"virus_filter", "general_first_action"},
    {"virus_filter", "general_second_action"},
    {"virus_filter", "other_threat_first_action"},
    {"virus_filter", "password_protected_file_action"},
    {"virus_filter", "ccv_file_action"},
    {"virus_filter", "scan_level"},
    {"virus_filter", "scan_extension"},
    {"virus_filter", "multiple_scan_times"},
    {"virus_filter", "grey_area_scan"},
    {"virus_filter", "grey_area_scan_type"},
    {"virus_filter", "stack_size"},
    {"type_filter", "block_type"},
    {"type_filter", "general_first_action"},
    {"type_filter", "stack_size"},
    {"attachment", "quarantine_path"},
    {"attachment", "quarantine_purge"},
    {"attachment", "quarantine_purge_num"},
    {"attachment", "quarantine_purge_unit"},
    {"notification", "zepa_processed_num_file"},
    {"notification", "notification_queue"},
    {"notification", "sender"},
    {"notification", "charset"},
    {"notification", "email_virus_detected_admin"},
    {"notification", "email_virus_detected_admin_subject"},
    {"notification", "email_virus_detected_admin_msg"},
    {"notification", "email_virus_detected_sender"},
    {"notification", "email_virus_detected_sender_subject"},
    {"notification", "email_virus_detected_sender_msg"},
    {"notification", "email_virus_detected_recipient"},
    {"notification", "email_virus_detected_recipient_subject"},
    {"notification", "email_virus_detected_recipient_msg"},
    {"notification", "email_file_blocked_admin"},
    {"notification", "email_file_blocked_admin_subject"},
    {"notification", "email_file_blocked_admin_msg"},
    {"notification", "email_file_blocked_sender"},
    {"notification", "email_file_blocked_sender_subject"},
    {"notification", "email_file_blocked_sender_msg"},
    {"notification", "email_file_blocked_recipient"},
    {"notification", "email_file_blocked_recipient_subject"},
    {"notification", "email_file_blocked_recipient_msg"},
    {"notification", "schedule_update_admin_notification"},
    {"notification", "schedule_update_admin_notification_subject"},
    {"notification", "schedule_update_admin_notification_msg"},
    {"notification", "inline_virus_free"},
    {"notification", "inline_virus_free_msg"},
    {"notification", "inline_virus_detected"},
    {"notification", "inline_virus_detected_msg"},
    {"notification", "inline_file_blocked"},
    {"notification", "inline_file_blocked_msg"},
    {"notification", "inline_msg_location"},
    {"notification", "inline_disclaimer"},
    {"notification", "inline_disclaimer_msg"},
    {"notification", "inline_disclaimer_msg_location"},
    {"ZELQA", "pattern_path"},
    {"ZELQA", "engine_path"},
    {"ZELQA", "decompress_number"},
    {"ZELQA", "decompress_number_limit"},
    {"ZELQA", "decompress_size"},
    {"ZELQA", "decompress_size_limit"},
    {"ZELQA", "decompress_layer"},
    {"ZELQA", "decompress_layer_limit"},
    {"ZELQA", "decompress_ratio"},
    {"ZELQA", "decompress_ratio_limit"},
    {"live_feed", "tmp_path"},
    {"live_feed", "lf_path"},
    {"live_feed", "use_https"},
    {"live_feed", "lf_server_url"},
    {"live_feed", "lf_server_secure_url"},
    {"live_feed", "https_secure_level"},
    {"live_feed", "use_digital_signature"},
    {"live_feed", "session_timeout"},
    {"live_feed", "user_agent"},
    {"live_feed", "schedule_update_component"},
    {"live_feed", "virus_pattern_last_update"},
    {"live_feed", "malware_pattern_last_update"},
    {"live_feed", "scan_engine_last_update"},
    {"proxy", "use_proxy"},
    {"proxy", "proxy_type"},
    {"proxy", "proxy_addr"},
    {"proxy", "proxy_port"},
    {"proxy", "proxy_user_name"},
    {"proxy", "proxy_user_password"},
};

// A section is known as soon as one row names it, so it needs no entry of its own. The comparison
// is by exact text, upper and lower case included: [Logs] does not match logs.
bool isKnownSection(const std::string& section)
{
    return std::any_of(kKeys.begin(), kKeys.end(), [&](const QorConfigKey& k) { return section == k.section; });
}

// Both names must match in the same row, because a key can be right in one section and wrong in
// another. max_size is known in message, but the same key under milter is reported. Names such as
// tmp_path and stack_size stand in two sections and need a row for each.
bool isKnownConfigKey(const std::string& section, const std::string& key)
{
    return std::any_of(kKeys.begin(), kKeys.end(),
                       [&](const QorConfigKey& k) { return section == k.section && key == k.key; });
}

}  // namespace

// The reference stays good until the process ends. The vector is filled during static
// initialization, so code that runs earlier, in another static initializer, may find it empty.
const std::vector<QorConfigKey>& knownConfigKeys()
{
    return kKeys;
}

// An empty result means there is nothing to report. The lines come in three groups: keys outside
// sections and repeated sections, both in file order, then unknown names in the sorted order of
// the maps.
std::vector<std::string> unknownConfigEntries(const QorConfig& config, const std::string& file)
{
    std::vector<std::string> lines;
    // A key that stands outside the sections twice gives two lines, since the parser lists it each
    // time.
    for (const std::string& key : config.keysOutsideSections())
        lines.push_back(file + ": key " + key + " stands outside any section, ignored.");
    // An unknown section that is also repeated is named here and once more below.
    for (const std::string& section : config.repeatedSections())
        lines.push_back(file + ": section [" + section + "] is given more than once; only the last one's keys are read.");
    // Only the last copy of a repeated section is in the map, so misspelt keys in the earlier
    // copies get no line of their own.
    for (const auto& [section, keys] : config.entries()) {
        if (!isKnownSection(section)) {
            lines.push_back(file + ": unknown section [" + section + "], its keys are ignored.");
            // One line covers the whole section; naming its keys as well would only repeat the
            // same mistake.
            continue;
        }
        for (const auto& entry : keys) {
            // The line shows the key but leaves out its value. With file "x.ini", log_levle in
            // [logs] gives "x.ini: unknown key log_levle in [logs], ignored."
            if (!isKnownConfigKey(section, entry.first))
                lines.push_back(file + ": unknown key " + entry.first + " in [" + section + "], ignored.");
        }
    }
    return lines;
}
