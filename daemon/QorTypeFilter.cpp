// Type filter: one engine data-type query per file, looked up in the
// blocked categories fixed once per process. Data type 5 (DOS .COM) counts
// only for a name ending in ".COM", RIFF only for its WAVE and AVI forms.
#include "QorTypeFilter.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "QorConfig.h"
#include "zelqa.h"

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/QorTypeFilter";
constexpr int kRewindBuffer = 4096;
constexpr int kDosCom = 5;
constexpr int kRiff = 4020;
const char kComSuffix[] = ".COM";
const std::string kBannerRule(59, '=');

struct Category {
    const char* label;  // in the start banner
    const char* name;   // in events
    std::vector<int16_t> types;
};

const Category kCategoryTable[QorTypeFilter::kCategories] = {
    {"Audio/Video", "Audio/Video", {31, 32, 33, 38, 40, 53, 54, 87, 4004, 4031, 4020}},
    {" Compressed", "Compressed", {20, 121, 2003, 4003, 2004}},
    {" Executable", "Executable", {5, 7}},
    {" Images", "Image", {12, 34, 35, 36, 37, 120, 2001, 4002, 4021, 4022, 4024, 4027, 6005}},
    {" JAVA", "Java", {4005}},
    {" MSOffice", "MS Office", {1, 2, 26, 4, 4029}},
};

// Written once by initPool (and the engine version by a master), read
// without a lock afterwards.
struct TypeFilterState {
    std::set<int16_t> sets[QorTypeFilter::kCategories];
    const std::set<int16_t>* blocked[QorTypeFilter::kCategories] = {};
    std::string engineVersion;
    QorFilterPool<QorTypeFilter>* pool = nullptr;  // never freed: late borrowers may still come
};

TypeFilterState state;
pthread_once_t once = PTHREAD_ONCE_INIT;

bool debugOn()
{
    return QorLog::getLevel() > 2;
}

// A DOS .COM program is known only by its name.
bool endsWithCom(QorFile* file)
{
    std::string path;
    file->getPath(path);
    toUpper(path);
    const size_t n = sizeof kComSuffix - 1;
    return path.size() > n - 1 && path.rfind(kComSuffix) == path.size() - n;
}

}  // namespace

QorTypeFilter::QorTypeFilter(int parentHandle)
{
    valid = 1;
    if (ZelInit(0, "VkZEPATypeFilter", parentHandle, &engineHandle) != kZelOk) {
        engineHandle = 0;
        valid = 0;
    }
    // A master reads the engine version; a failure keeps the earlier text.
    if (parentHandle == 0) (void)readEngineVersionText(engineHandle, state.engineVersion);
}

QorTypeFilter::~QorTypeFilter()
{
    if (engineHandle != 0) (void)ZelQuit(engineHandle);
}

void QorTypeFilter::reset()
{
    matchedCategory = -1;
    forgetQuarantine();
}

int QorTypeFilter::filter(QorFile* file)
{
    forgetQuarantine();
    if (!file) return kStateError;
    const int result = judge(file);
    // The virus filter reads the file next.
    if (file->reopen(O_RDONLY, kRewindBuffer) == -1) return kStateError;
    return result;
}

int QorTypeFilter::judge(QorFile* file)
{
    const int storage = file->getType();
    if (storage != kFileDisk && storage != kFileMemory) return kStateError;
    const bool disk = storage == kFileDisk;
    const int size = disk && file->flush() != 0 ? -1 : file->size();
    if (size < 0) return kStateError;
    const void* source = disk ? static_cast<const void*>(file->getPathCStr()) : file->getBuffer();
    ZelDataType record{};
    const int dataType =
        ZelResourceDataType(engineHandle, source, disk ? kZelResourceDisk : kZelResourceMemory, 0, size, &record);
    if (debugOn()) {
        QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Prepare scan resource on " << (disk ? "disk" : "memory")
                                  << ", size=" << size << std::endl;
    }
    if (dataType == kZelErrNoDataType) return kStateUntouched;
    if (dataType < 0) return kStateError;
    const auto type = static_cast<int16_t>(dataType);
    const std::string name(record.name, strnlen(record.name, sizeof record.name));
    if (debugOn()) {
        QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "DataType in return is " << dataType << std::endl;
        QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Sub DataType in return is "
                                  << static_cast<int>(record.subDataType) << std::endl;
        QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "DataType name in return is " << logSafe(name)
                                  << std::endl;
    }
    if (type == kDosCom && !endsWithCom(file)) {
        if (debugOn()) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Assess data type again, not a DOS com file."
                                      << std::endl;
        }
        return kStateUntouched;
    }
    for (int i = 0; i < kCategories; ++i) {
        const std::set<int16_t>* set = state.blocked[i];
        if (!set || set->count(type) == 0) continue;
        // Only the WAVE and AVI forms of RIFF are audio or video.
        if (type == kRiff && static_cast<uint16_t>(record.subDataType) > 1) continue;
        if (debugOn()) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSource)
                                      << (type == kRiff ? "Match sub-type in RIFF->blocked type." : "blocked type.")
                                      << std::endl;
        }
        matchedCategory = i;
        return doAction(file, QorConfig::getInstance()->getInt("type_filter", "general_first_action"));
    }
    return kStateUntouched;
}

const char* QorTypeFilter::categoryName(int category)
{
    return category >= 0 && category < kCategories ? kCategoryTable[category].name : "";
}

void QorTypeFilter::initPool()
{
    QorConfig* config = QorConfig::getInstance();
    const int capacity = config->getInt("type_filter", "stack_size");
    // A master that fails stays, with handle 0: its children are then
    // masters of their own.
    state.pool = new QorFilterPool<QorTypeFilter>(std::make_unique<QorTypeFilter>(0), capacity);
    const long mask = std::strtol(config->getString("type_filter", "block_type"), nullptr, 16);
    int count = 0;
    std::string labels;
    for (int i = 0; i < kCategories; ++i) {
        if (!(mask & (1L << i))) continue;
        state.sets[i].insert(kCategoryTable[i].types.begin(), kCategoryTable[i].types.end());
        state.blocked[i] = &state.sets[i];
        ++count;
        labels += kCategoryTable[i].label;
    }
    if (QorLog::getLevel() > 0) {
        QorLog::getLog(kLogGeneral) << kBannerRule << std::endl;
        QorLog::getLog(kLogGeneral) << "  Halvane Type Filter initialized in pid " << static_cast<int>(getpid())
                                    << std::endl;
        QorLog::getLog(kLogGeneral) << "  Engine Version: " << state.engineVersion << std::endl;
        QorLog::getLog(kLogGeneral) << "  Number of Blocked Category: " << count << std::endl;
        QorLog::getLog(kLogGeneral) << "  Blocked Categories: " << labels << std::endl;
        QorLog::getLog(kLogGeneral) << kBannerRule << std::endl;
    }
    QorLog::getLog(kLogGeneral).flush();
    (void)state.pool->fill();  // a child that fails ends pre-creation; borrowing tries again
    (void)atexit(&QorTypeFilter::destroyPool);
}

QorTypeFilter* QorTypeFilter::getInstance()
{
    return borrowFromPool(once, state.pool, "Can't create new Type Filter.");
}

void QorTypeFilter::releaseInstance(QorTypeFilter* instance)
{
    giveBackToPool(state.pool, instance);
}

void QorTypeFilter::destroyPool()
{
    if (state.pool) state.pool->close();
}
