/* Preloaded into the race program by the tests (LD_PRELOAD), this makes read(2), write(2) and
 * poll(2) behave as a slow, busy or failing system may, as its environment asks:
 *   FAULT_READ_MAX=N     each read moves at most N bytes
 *   FAULT_WRITE_MAX=N    each write moves at most N bytes
 *   FAULT_EINTR_EVERY=N  every Nth call of read, write or poll fails with EINTR, doing nothing
 *   FAULT_EIO_AFTER=N    once N bytes have been read, every read fails with EIO
 * Unset, or 0 for the first three, means no such fault. The program must be single-threaded. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*ReadFunction)(int, void*, size_t);
typedef ssize_t (*WriteFunction)(int, const void*, size_t);
typedef int (*PollFunction)(struct pollfd*, nfds_t, int);

static struct {
    int ready;
    size_t readMax;
    size_t writeMax;
    unsigned long eintrEvery;
    size_t eioAfter;
    int eioSet;
    unsigned long calls;
    size_t bytesRead;
    ReadFunction read;
    WriteFunction write;
    PollFunction poll;
} faults;

static unsigned long long setting(const char* name, int* set)
{
    const char* value = getenv(name);
    if (set != NULL) {
        *set = value != NULL && *value != '\0';
    }
    return value != NULL ? strtoull(value, NULL, 10) : 0;
}

/* ISO C has no cast from the object pointer dlsym returns to a function pointer. */
static void next(const char* name, void* function, size_t size)
{
    void* found = dlsym(RTLD_NEXT, name);
    memcpy(function, &found, size);
}

static void setUp(void)
{
    if (faults.ready) {
        return;
    }
    faults.readMax = (size_t)setting("FAULT_READ_MAX", NULL);
    faults.writeMax = (size_t)setting("FAULT_WRITE_MAX", NULL);
    faults.eintrEvery = (unsigned long)setting("FAULT_EINTR_EVERY", NULL);
    faults.eioAfter = (size_t)setting("FAULT_EIO_AFTER", &faults.eioSet);
    next("read", &faults.read, sizeof faults.read);
    next("write", &faults.write, sizeof faults.write);
    next("poll", &faults.poll, sizeof faults.poll);
    faults.ready = 1;
}

static int interrupted(void)
{
    if (faults.eintrEvery == 0 || ++faults.calls % faults.eintrEvery != 0) {
        return 0;
    }
    errno = EINTR;
    return 1;
}

static size_t shortened(size_t count, size_t most)
{
    return most != 0 && count > most ? most : count;
}

ssize_t read(int fd, void* buffer, size_t count)
{
    setUp();
    if (interrupted()) {
        return -1;
    }
    count = shortened(count, faults.readMax);
    if (faults.eioSet) {
        if (faults.bytesRead >= faults.eioAfter) {
            errno = EIO;
            return -1;
        }
        if (count > faults.eioAfter - faults.bytesRead) {
            count = faults.eioAfter - faults.bytesRead;
        }
    }
    const ssize_t got = faults.read(fd, buffer, count);
    if (got > 0) {
        faults.bytesRead += (size_t)got;
    }
    return got;
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    setUp();
    return interrupted() ? -1 : faults.write(fd, buffer, shortened(count, faults.writeMax));
}

int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    setUp();
    return interrupted() ? -1 : faults.poll(fds, count, timeout);
}
