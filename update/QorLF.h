// QorLF: the update agent of zepaupdate. It asks the scan engine (loaded with
// dlopen only for the moment of a call) which components are installed, asks
// the update client which ones the feed offers, and has it download newer ones
// into [live_feed] tmp_path. It prints and logs nothing; every text it takes
// from either library is bounded and checked before it is used.
#pragma once

#include <map>
#include <string>

#include "QorBaseObj.h"
#include "vkfeed.h"

// Component ids; also the bits of a component mask.
enum QorComponent {
    COMPONENT_SCAN_ENGINE = 1,
    COMPONENT_VIRUS_PATTERN = 2,
    COMPONENT_MALWARE_PATTERN = 4,
};

// Component id -> version text, walked in ascending id order.
using QorVersionMap = std::map<int, std::string>;

constexpr const char* kEngineFileName = "libzelqa.so";

// Every component, each with an empty version text.
inline QorVersionMap allComponents()
{
    return {{COMPONENT_SCAN_ENGINE, ""}, {COMPONENT_VIRUS_PATTERN, ""}, {COMPONENT_MALWARE_PATTERN, ""}};
}

// "%d.%03d.%02d" of a pattern number (123456 is "1.234.56").
std::string patternVersionText(unsigned number);
// The reverse: the text without its dots read as a decimal number; 0 when
// what is left is empty, holds anything but digits or passes 32 bits.
unsigned patternNumberFromText(const std::string& text);
// The engine's version text as the agent shows it: "-" becomes "."; false
// when the field holds no terminator or a byte that is not printable.
bool engineVersionText(const char* field, size_t size, std::string& out);

class QorLF : public QorBaseObj {
public:
    QorLF();
    ~QorLF() override;
    QorLF(const QorLF&) = delete;
    QorLF& operator=(const QorLF&) = delete;

    // Loads the engine library at path and resolves its eight entry points;
    // -1 at the first failure. Callers call unloadEngine next in any case.
    [[nodiscard]] int loadEngine(const char* path);
    int unloadEngine();

    // Through the engine of [ZELQA] engine_path: prunes pattern files of
    // prefix in dir down to keepCount, and names the newest one (a plain file
    // name; out emptied when the engine reports none or a name that is not
    // one). The engine's result, or -1 when it cannot be loaded.
    int deleteUnusedPattern(const char* dir, const char* prefix, int keepCount);
    // True when the engine of [ZELQA] engine_path loads with its entry points.
    bool hasEngine();
    int getLastPattern(const char* dir, const char* prefix, std::string& out);

    // Server URL and proxy from [live_feed] and [proxy]; the texts stay owned
    // by the configuration.
    void getServerInfo(LivefeedServerInfo& info);
    unsigned getUpdateFlags();
    void setContextProperties(int context);

    int init(int flag);
    int uninit();

    // mode 0: the installed versions; any other mode: what the feed offers.
    // -1 for a component id the agent does not know.
    int getVersion(QorVersionMap& versions, int mode);
    // Downloads newer components: 0 (versions then holds the versions now
    // downloaded), 4 when a download failed its check, -1 on any other
    // failure; failure then says why, as an administrator reads it.
    int update(QorVersionMap& versions);
    std::string failure;
    // Rebuilds versions from the first versions.size() records.
    void storeVersions(QorVersionMap& versions, const LivefeedComponent* records);

    int localVersionUnknown = 0;

private:
    struct Engine;
    int installedVersions(QorVersionMap& versions);
    int serverVersions(QorVersionMap& versions);
    std::string enginePath();

    void* engineHandle = nullptr;
    Engine* engine = nullptr;  // resolved entry points while the handle is held
};
