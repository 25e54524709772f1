// LivefeedLibrary: the run-time binding of the update client library
// libvkfeed.so. acquire() loads it from a given directory (never from the
// working directory) and counts users; every wrapper forwards to its entry
// point while the library is loaded and otherwise returns the unbound result
// (kVkuUnbound for status calls) without loading anything. Loading,
// counting and unloading happen under the named lock "///LOADER".
#pragma once

#include "vkfeed.h"

class LivefeedLibrary {
public:
    static constexpr int kEntryPoints = 39;
    static constexpr const char* kLibraryName = "libvkfeed.so";
    static constexpr const char* kLoaderLock = "///LOADER";

    // Loads the library from dir, or takes one more reference when it is
    // loaded already. False for a null or empty dir, a dir that does not
    // resolve, a library that does not load or lacks a required entry point
    // (nothing stays loaded then), or when the loader lock cannot be taken.
    [[nodiscard]] static bool acquire(const char* dir);
    // Gives one reference back; the last one unloads.
    static void release();

    static bool isLoaded();
    static int references();
    static int resolvedCount();  // entry points found, 0 while unloaded

    // Forwarding wrappers, one per entry point, in lookup order.
    static unsigned int getVersion();
    static int update(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                      unsigned int flags, int reserved1, int reserved2, void* callbackData);
    static int duplicate(const char* sourceDir, const char* targetDir, LivefeedComponent* components,
                         int count, const LivefeedServerInfo* server, unsigned int flags, int reserved1,
                         int reserved2, void* callbackData);
    static int rollback(LivefeedComponent* components, int count, unsigned int flags, int reserved,
                        void* callbackData);
    static int isRollbackable(const LivefeedComponent* component, int* rollbackable);
    static int getErrorString(int status, char* buffer, int size);
    static int setProperty(const char* name, const char* value);
    static int getConfig(void* config);
    static int setConfig(const void* config);
    static int getRollbackInfo(LivefeedComponent* component, int* count);
    static void getServer(char* buffer, int size);
    static void makeVersionString(unsigned int version, char* buffer, int size);
    static unsigned int makeVersion(const char* text);
    static int clearCache();
    static int getPatternVer(const char* dir, unsigned int* version);
    static int getEngineVer(const char* dir, unsigned int* version, unsigned int* build);
    static int getPatternVerEx(const char* dir, unsigned int subtype, unsigned int* version, int context);
    static int getEngineVerEx(const char* dir, unsigned int subtype, LivefeedVersionBuild* version, int context);
    static int createServerIni(const char* path, const LivefeedServerInfo* server, unsigned int flags);
    static int getPatchInfo(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                            unsigned int flags);
    static void setImpersonateHandle(void* handle);
    static int createContext(int reserved);
    static void releaseContext(int context);
    static void makeVersionBuildString(unsigned int version, unsigned int build, char* buffer, int size,
                                       int reserved);
    static LivefeedVersionBuild makeVersionBuild(const char* text);
    static int updateEx(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                        unsigned int flags, int reserved1, int reserved2, int context);
    static int getRollbackInfoEx(LivefeedComponent* component, int* count, int context);
    static int rollbackEx(LivefeedComponent* components, int count, unsigned int flags, int reserved1,
                          int reserved2, int context);
    static int getPatchInfoEx(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                              unsigned int flags, int context);
    static int setPropertyEx(const char* name, const char* value, int context);
    static int getPropertyEx(const char* name, char* buffer, int size, int context);
    static int addTrusted(const char* name, const void* data, int size);
    static int delTrusted(const char* name, const void* data, int size);
    static int enumTrustedInfo(int index, char* buffer, int size, int* count);
    static int dmpTrusted(const char* path, int flags);
    static int clearCacheEx(int context);
    static void getLastError(int* status, int context);
    static int duplicateEx(const char* sourceDir, const char* targetDir, LivefeedComponent* components,
                           int count, const LivefeedServerInfo* server, unsigned int flags, int reserved,
                           int context);
    static int getUpdateInfo(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                             unsigned int flags, int reserved1, int reserved2, int context, int reserved3);

private:
    static void unload();  // caller holds the loader lock
};
