// The type filter: asks the scan engine for an attachment's true data type
// and blocks it when the type falls in a category that [type_filter]
// block_type names. Each instance owns one engine handle; a worker keeps
// a pool of them (capacity [type_filter] stack_size).
#pragma once

#include "QorFilter.h"

class QorTypeFilter : public QorFilter {
public:
    // Number of blocked-type categories; bits above (1 << kCategories) - 1
    // of block_type mean nothing.
    static constexpr int kCategories = 6;

    // parentHandle 0 makes a master, which also reads the engine version.
    explicit QorTypeFilter(int parentHandle);
    ~QorTypeFilter() override;
    QorTypeFilter(const QorTypeFilter&) = delete;
    QorTypeFilter& operator=(const QorTypeFilter&) = delete;

    // kStateUntouched when not blocked, kStateError on an engine or file
    // failure, else what doAction gives for [type_filter]
    // general_first_action; sets matchedCategory on a hit. The file is
    // left rewound.
    [[nodiscard]] int filter(QorFile* file) override;
    void reset();

    // An instance for this thread, or null; give it back with releaseInstance.
    static QorTypeFilter* getInstance();
    static void releaseInstance(QorTypeFilter* instance);
    static void initPool();
    static void destroyPool();

    // The name events carry for a category ("Image"); "" out of range.
    static const char* categoryName(int category);

    int engineHandle = 0;
    // Category (0 to 5) that blocked the last file examined; -1 when none.
    int matchedCategory = -1;

private:
    int judge(QorFile* file);
};
