// libcurl behind fetch(): one easy handle per transfer, proxy settings from
// the server record, environment proxies ignored, HTTP answers other than
// 200 treated as failures.
#include "VkfFetch.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace vkfeed {
namespace {

// Moves one named file of a feed into a caller's sink. checkServer() must have passed first, since
// fetch() uses the server record and its URL without testing them. fetch() then builds the full
// URL, lets setUp() configure a fresh handle, and runs the transfer, during which onData() passes
// each chunk on. Only libcurl's global initialisation is shared between calls.
bool hasScheme(const char* url, const char* scheme)
{
    return strncasecmp(url, scheme, std::strlen(scheme)) == 0;
}

size_t onData(char* data, size_t size, size_t count, void* user)
{
    const Sink& sink = *static_cast<const Sink*>(user);
    size_t n = size * count;
    return sink(data, n) ? n : 0;  // a short count makes curl stop
}

bool globalInit()
{
    static std::once_flag once;
    static bool ok = false;
    // The result is remembered, so a failed initialisation is not retried and later transfers fail
    // too. Concurrent first calls wait here until ok is set.
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

bool setUp(CURL* curl, const TransferSettings& s, const std::string& url, const Sink& sink)
{
    const LivefeedServerInfo& server = *s.server;
    const std::string agent = s.userAgent.empty() ? "vkfeed/1.0" : s.userAgent;
    // libcurl copies string options, so agent may end with this function, but it keeps only the
    // address of sink, which must live until the transfer is over. The low-speed pair ends a
    // transfer that stays under 1 byte per second for timeoutSeconds; a slow one that keeps moving
    // has no total limit.
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "file,http,https") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, s.timeoutSeconds) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, s.timeoutSeconds) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    if (!ok) return false;
    if (server.useProxy && server.proxyHost && *server.proxyHost) {
        long type = (s.flags & kVkuFlagProxyType) ? CURLPROXY_SOCKS5 : CURLPROXY_HTTP;
        ok = curl_easy_setopt(curl, CURLOPT_PROXY, server.proxyHost) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(server.proxyPort)) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PROXYTYPE, type) == CURLE_OK;
        if (ok && server.proxyUser) ok = curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, server.proxyUser) == CURLE_OK;
        if (ok && server.proxyPassword) {
            ok = curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, server.proxyPassword) == CURLE_OK;
        }
        return ok;
    }
    // "*" matches every host; without it libcurl would pick up proxies from the environment.
    return curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK;
}

}  // namespace

int checkServer(const TransferSettings& s)
{
    if (!s.server || !s.server->url) return kVkuErrParam;
    const char* url = s.server->url;
    if (strnlen(url, kVkuMaxUrl) >= kVkuMaxUrl) return kVkuErrUrl;
    if ((s.flags & kVkuFlagsSignature) != 0) return kVkuErrSignature;
    if (hasScheme(url, "https://") || hasScheme(url, "file://")) return kVkuOk;
    // The HTTPS flags rule out plain HTTP only; a file URL was already accepted above.
    if (hasScheme(url, "http://")) return (s.flags & kVkuFlagsHttps) != 0 ? kVkuErrUrl : kVkuOk;
    return kVkuErrUrl;
}

int fetch(const TransferSettings& s, const std::string& name, const Sink& sink)
{
    std::string url = s.server->url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/" + name;
    // checkServer() measured the base URL alone, so the length is checked again with the name
    // added.
    if (url.size() >= kVkuMaxUrl) return kVkuErrUrl;
    if (!globalInit()) return kVkuErrFetch;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl || !setUp(curl.get(), s, url, sink)) return kVkuErrFetch;
    if (curl_easy_perform(curl.get()) != CURLE_OK) return kVkuErrFetch;
    long code = 0;
    (void)curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);  // stays 0 for file://
    bool web = !hasScheme(url.c_str(), "file://");
    // Redirects are not followed and do not fail the transfer, so a 302 is caught here. The sink
    // may already have received data by then, so callers must drop it on failure.
    return !web || code == 200 ? kVkuOk : kVkuErrFetch;
}

}  // namespace vkfeed
