/* A library planted as libvkfeed.so where it must never be loaded from:
 * opening it leaves a mark file named by ZEPA_PLANTED_MARK. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void markOpened(void)
{
    const char* mark = getenv("ZEPA_PLANTED_MARK");
    if (mark) {
        int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
}
