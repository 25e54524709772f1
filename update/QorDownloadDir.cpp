// Checks and clean-up of the download directory. Overlap is judged on
// resolved paths, so a link or ".." cannot hide the pattern directory.
#include "QorDownloadDir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PathUtil.h"
#include "QorFile.h"

namespace {

// True when a and b are one directory or one holds the other.
bool overlaps(const std::string& a, const std::string& b)
{
    // The byte after the prefix must be a slash: "/var/db2" begins with "/var/db" but is not
    // within it. The root is its own case because it already ends in that slash.
    auto within = [](const std::string& inner, const std::string& outer) {
        return outer == "/" || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                                inner[outer.size()] == '/');
    };
    return a == b || within(a, b) || within(b, a);
}

bool entries(const std::string& dir, std::set<std::string>& names)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(d);
    return true;
}

}  // namespace

// A refused path is never touched here, because only a successful prepare() sets prepared_.
QorDownloadDir::~QorDownloadDir()
{
    if (prepared_ && !keep_) cleanUp();
}

// why doubles as the verdict: a failing check fills it and the end of the method tests it, so it
// must come in empty. After one success, further calls return true without looking at their
// arguments.
bool QorDownloadDir::prepare(const std::string& path, const std::vector<std::string>& keepApart, std::string& why)
{
    if (prepared_) return true;
    if (path.empty()) {
        why = "no directory is configured";
        return false;
    }
    // Whether mkdir made the directory decides later between removing it whole and removing only
    // its new entries.
    bool created = mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        why = "it cannot be created: " + errnoText(errno);
        return false;
    }
    // Checked after mkdir as well: the name may have been taken in between.
    struct stat st;
    FeedString resolved;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "it is not a directory";
    } else if (st.st_uid != geteuid()) {
        why = "it belongs to another user";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "others may write to it";
    } else if (!PathUtil::realPath(path.c_str(), resolved)) {
        why = "it cannot be resolved";
    } else {
        for (const std::string& other : keepApart) {
            FeedString otherResolved;
            if (PathUtil::realPath(other.c_str(), otherResolved) && overlaps(resolved.c_str(), otherResolved.c_str())) {
                why = "it overlaps " + other;
                break;
            }
        }
    }
    if (why.empty() && !created && !entries(path, before_)) why = "it cannot be read";
    if (!why.empty()) {
        if (created) (void)rmdir(path.c_str());
        return false;
    }
    path_ = path;
    created_ = created;
    prepared_ = true;
    return true;
}

// Compares by name with the list taken in prepare(): with a before and a, b now, only b goes. An
// entry that was there before stays even if its content has changed since.
void QorDownloadDir::cleanUp()
{
    if (created_) {
        (void)removeDirRecursive(path_.c_str(), 1);  // never follows a link out of the tree
        return;
    }
    std::set<std::string> now;
    // Without a listing, new and old entries cannot be told apart, so nothing is removed.
    if (!entries(path_, now)) return;
    for (const std::string& name : now) {
        if (before_.count(name)) continue;
        const std::string entry = path_ + "/" + name;
        struct stat st;
        // lstat sees a link as a link, so one that points to a directory is itself unlinked and
        // its target stays.
        if (lstat(entry.c_str(), &st) != 0) continue;
        (void)(S_ISDIR(st.st_mode) ? removeDirRecursive(entry.c_str(), 1) : unlink(entry.c_str()));
    }
}
