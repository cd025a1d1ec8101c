// A library that the exit check preloads into the agent to hold its start
// where a signal used to end it: the initialiser runs among the libraries'
// own, after the program's first instruction and before its static objects
// and main. With ZV_START_PAUSE naming a folder that holds the FIFOs "ready"
// and "go", it writes one byte to "ready" and waits for one on "go" (or its
// end); without the variable it does nothing.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int open_fifo(const char* dir, const char* name, int flags)
{
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path)
        return -1;
    int fd;
    while ((fd = open(path, flags | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    return fd;
}

__attribute__((constructor)) static void pause_start(void)
{
    const char* dir = getenv("ZV_START_PAUSE");
    if (!dir)
        return;
    char byte = 'r';
    const int ready = open_fifo(dir, "ready", O_WRONLY);
    if (ready < 0)
        return;
    const ssize_t written = write(ready, &byte, 1);
    close(ready);
    if (written != 1)
        return;
    const int go = open_fifo(dir, "go", O_RDONLY);
    if (go < 0)
        return;
    while (read(go, &byte, 1) < 0 && errno == EINTR) {
    }
    close(go);
}
