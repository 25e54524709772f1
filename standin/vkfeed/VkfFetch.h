// Transfers of the stand-in update client: a feed named by a file://,
// http:// or https:// URL, read through libcurl with bounded sizes and
// timeouts, no redirects and no other protocols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "vkfeed.h"

namespace vkfeed {

struct TransferSettings {
    long timeoutSeconds = 60;  // connection and stall limit
    std::string userAgent;
    const LivefeedServerInfo* server = nullptr;
    unsigned int flags = 0;
};

// Receives the data chunk by chunk; false stops the transfer.
using Sink = std::function<bool(const char* data, size_t size)>;

// kVkuOk when the server URL may be used with these flags, else kVkuErrUrl,
// kVkuErrSignature or kVkuErrParam.
int checkServer(const TransferSettings& settings);

// Fetches the file name of the feed into sink. kVkuOk; kVkuErrFetch when
// the transfer failed (or the sink stopped it); kVkuErrUrl for a URL that
// does not fit.
int fetch(const TransferSettings& settings, const std::string& name, const Sink& sink);

}  // namespace vkfeed
