// zepapurge: deletes old log files and quarantined items (see QorPurgeTool.h).
#include "QorPurgeTool.h"

int main(int argc, char** argv)
{
    return purgeToolMain(argc, argv);
}
