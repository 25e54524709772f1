// zepad: the mail-scanning milter daemon (see QorMilterServer.h).
#include "QorMilterServer.h"

int main(int argc, char** argv)
{
    return milterServerMain(argc, argv);
}
