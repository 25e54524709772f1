// The download directory of one update run ([live_feed] tmp_path). The tool
// runs as root and deletes what it downloaded, so the directory must be its
// own: made fresh, or an existing one of the caller that is no symbolic link,
// writable by nobody else and apart from the pattern and engine directories.
// Only what this run made is removed.
#pragma once

#include <set>
#include <string>
#include <vector>

class QorDownloadDir {
public:
    QorDownloadDir() = default;
    ~QorDownloadDir();
    QorDownloadDir(const QorDownloadDir&) = delete;
    QorDownloadDir& operator=(const QorDownloadDir&) = delete;

    // Makes or checks path; false with the reason in why when it is refused.
    // Directories in keepApart that exist may be neither path, nor inside it,
    // nor around it.
    [[nodiscard]] bool prepare(const std::string& path, const std::vector<std::string>& keepApart,
                               std::string& why);
    // Kept: the destructor leaves everything in place.
    void keep() { keep_ = true; }

private:
    void cleanUp();

    std::string path_;
    bool prepared_ = false;
    bool created_ = false;
    bool keep_ = false;
    std::set<std::string> before_;  // entries of an existing directory, left alone
};
