// zepaupdate: shows component versions, or downloads and installs new scan
// patterns and engines and hands them to zepad. The logic is in zepa_update.
#include "QorUpdateRun.h"

int main(int argc, char** argv)
{
    return updateToolMain(argc, argv, ZEPA_INIT_SCRIPT);
}
