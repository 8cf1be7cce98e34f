/* Preloaded into the race program by the tests (LD_PRELOAD), this makes read(2), write(2),
 * writev(2), poll(2), close(2), fstat(2), readdir(3), openat2(2), called through syscall(2), and
 * the loop driver's detach, an ioctl(2), behave as a slow, busy, old or failing system may, as
 * its environment asks:
 *   FAULT_READ_FILE=PATH   the read faults below hit only the reads of the file at PATH, as it
 *                          was when the first call was made, whatever else is read; unset,
 *                          they hit every read
 *   FAULT_READ_MAX=N       each read moves at most N bytes
 *   FAULT_WRITE_MAX=N      each write or writev moves at most N bytes
 *   FAULT_EINTR_EVERY=N    every Nth call of read, write, writev or poll fails with EINTR,
 *                          doing nothing
 *   FAULT_EIO_AFTER=N      once N bytes have been read, every read fails with EIO; with 0,
 *                          the first read fails
 *   FAULT_WRITE_FAIL_AT=N  the Nth write or writev to standard output fails, doing nothing,
 *   FAULT_WRITE_ERROR=E    with the error E: EIO (the default), ENOSPC, EDQUOT, EAGAIN, or
 *                          none for a call that returns 0 and reports no error
 *   FAULT_CLOSE_ERROR=E    a close of standard output closes it, then fails with the error E
 *                          (EIO, ENOSPC, EDQUOT, or EINTR as a signal would), as a file system
 *                          that stores data late does
 *   FAULT_ZERO_SIZE=1      fstat reports a size of 0 for a regular file that holds data, as
 *                          some file systems do
 *   FAULT_READDIR_ERROR=E  every readdir fails with the error E: EIO, or another of those above
 *   FAULT_READDIR_DIRECTORY=PATH  the readdir error hits only the listings of the directory at
 *                          PATH, as it is when each is read, so that the process itself may aim
 *                          it at a directory it makes; empty, none; unset, every listing
 *   FAULT_OPENAT2_ERROR=E  every openat2 fails with the error E: ENOSYS, as on a kernel before
 *                          Linux 5.6, or EAGAIN, as where a mount or a rename came meanwhile
 *   FAULT_OPENAT2_EVERY=N  only every Nth openat2 fails so, the others doing what they do
 *   FAULT_DETACH_ERROR=E   every LOOP_CLR_FD fails with the error E (EIO), detaching nothing
 *   FAULT_LOG=FILE         appends a line to FILE for every write or writev to standard output,
 *                          "write N" (or "writev N") with the bytes it moved or "write error E"
 *                          with its errno, and "poll" for every poll
 *   FAULT_TALLY=FILE       writes to FILE, when the program exits, how often each fault was
 *                          injected into each call, a line "FAULT CALL N" for each: FAULT is
 *                          interrupted, shortened (asked for more bytes than the setting
 *                          lets through, and cut to that), failed (the read error, the write
 *                          failure, the close error or the readdir error above) or zeroed (the
 *                          size above), and CALL is read, write, writev, poll, close, fstat,
 *                          readdir, openat2 or ioctl
 * Unset, or unless said otherwise 0, means no such fault. The program must be single-threaded. */

#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

typedef ssize_t (*ReadFunction)(int, void*, size_t);
typedef ssize_t (*WriteFunction)(int, const void*, size_t);
typedef ssize_t (*WritevFunction)(int, const struct iovec*, int);
typedef int (*PollFunction)(struct pollfd*, nfds_t, int);
typedef int (*CloseFunction)(int);
typedef int (*FstatFunction)(int, struct stat*);
typedef struct dirent* (*ReaddirFunction)(DIR*);
typedef struct dirent64* (*Readdir64Function)(DIR*);
typedef long (*SyscallFunction)(long, ...);
typedef int (*IoctlFunction)(int, unsigned long, ...);

enum call {
    readCall,
    writeCall,
    writevCall,
    pollCall,
    closeCall,
    fstatCall,
    readdirCall,
    openat2Call,
    ioctlCall,
    callCount
};
enum fault { interruptedFault, shortenedFault, failedFault, zeroedFault, faultCount };
static const char* const callNames[callCount] = {"read",  "write",   "writev",  "poll", "close",
                                                 "fstat", "readdir", "openat2", "ioctl"};
static const char* const faultNames[faultCount] = {"interrupted", "shortened", "failed", "zeroed"};

static struct {
    int ready;
    size_t readMax;
    size_t writeMax;
    unsigned long eintrEvery;
    size_t eioAfter;
    int eioSet;
    unsigned long writeFailAt;
    int writeError; /* 0 for a write that moves nothing */
    int closeError; /* 0 for no close error */
    int zeroSize;
    int readdirError; /* 0 for no readdir error */
    int openat2Error; /* 0 for no openat2 error */
    unsigned long openat2Every;
    unsigned long openat2Calls;
    int detachError; /* 0 for no detach error */
    int readFileSet;
    int readFileFound;
    dev_t readFileSystem;
    ino_t readInode;
    int log;
    const char* tally;
    unsigned long injected[faultCount][callCount];
    unsigned long calls;
    unsigned long outputWrites;
    size_t bytesRead;
    ReadFunction read;
    WriteFunction write;
    WritevFunction writev;
    PollFunction poll;
    CloseFunction close;
    FstatFunction fstat;
    ReaddirFunction readdir;
    Readdir64Function readdir64;
    SyscallFunction syscall;
    IoctlFunction ioctl;
} faults = {.log = -1};

static unsigned long long setting(const char* name, int* set)
{
    const char* value = getenv(name);
    if (set != NULL) {
        *set = value != NULL && *value != '\0';
    }
    return value != NULL ? strtoull(value, NULL, 10) : 0;
}

/* The error named by the setting, or unset the given one; "none" is 0. */
static int errorSetting(const char* name, int unset)
{
    static const struct {
        const char* name;
        int error;
    } errors[] = {{"EIO", EIO},     {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EAGAIN", EAGAIN},
                  {"EINTR", EINTR}, {"ENOSYS", ENOSYS}, {"none", 0}};
    const char* value = getenv(name);
    if (value == NULL) {
        return unset;
    }
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
        if (strcmp(value, errors[i].name) == 0) {
            return errors[i].error;
        }
    }
    abort();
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
    faults.writeFailAt = (unsigned long)setting("FAULT_WRITE_FAIL_AT", NULL);
    faults.writeError = errorSetting("FAULT_WRITE_ERROR", EIO);
    faults.closeError = errorSetting("FAULT_CLOSE_ERROR", 0);
    faults.zeroSize = setting("FAULT_ZERO_SIZE", NULL) != 0;
    faults.readdirError = errorSetting("FAULT_READDIR_ERROR", 0);
    faults.openat2Error = errorSetting("FAULT_OPENAT2_ERROR", 0);
    faults.openat2Every = (unsigned long)setting("FAULT_OPENAT2_EVERY", NULL);
    faults.detachError = errorSetting("FAULT_DETACH_ERROR", 0);
    next("read", &faults.read, sizeof faults.read);
    next("write", &faults.write, sizeof faults.write);
    next("writev", &faults.writev, sizeof faults.writev);
    next("poll", &faults.poll, sizeof faults.poll);
    next("close", &faults.close, sizeof faults.close);
    next("fstat", &faults.fstat, sizeof faults.fstat);
    next("readdir", &faults.readdir, sizeof faults.readdir);
    next("readdir64", &faults.readdir64, sizeof faults.readdir64);
    next("syscall", &faults.syscall, sizeof faults.syscall);
    next("ioctl", &faults.ioctl, sizeof faults.ioctl);
    const char* readFile = getenv("FAULT_READ_FILE");
    struct stat target;
    if (readFile != NULL) {
        faults.readFileSet = 1;
        faults.readFileFound = stat(readFile, &target) == 0;
        if (faults.readFileFound) {
            faults.readFileSystem = target.st_dev;
            faults.readInode = target.st_ino;
        }
    }
    const char* log = getenv("FAULT_LOG");
    if (log != NULL) {
        faults.log = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    faults.tally = getenv("FAULT_TALLY");
    faults.ready = 1;
}

/* Read by the tests to see that each fault they asked for was injected at all. */
__attribute__((destructor)) static void writeTally(void)
{
    if (!faults.ready || faults.tally == NULL) {
        return;
    }
    const int fd = open(faults.tally, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    for (int fault = 0; fault < faultCount; ++fault) {
        for (int call = 0; call < callCount; ++call) {
            char line[64];
            const int length = snprintf(line, sizeof line, "%s %s %lu\n", faultNames[fault], callNames[call],
                                        faults.injected[fault][call]);
            (void)!faults.write(fd, line, (size_t)length);
        }
    }
    faults.close(fd);
}

static void logLine(const char* text)
{
    if (faults.log >= 0) {
        const int saved = errno;
        (void)!faults.write(faults.log, text, strlen(text));
        errno = saved;
    }
}

static ssize_t logWrite(const char* call, int fd, ssize_t result)
{
    if (fd == STDOUT_FILENO) {
        char line[64];
        if (result < 0) {
            snprintf(line, sizeof line, "%s error %d\n", call, errno);
        } else {
            snprintf(line, sizeof line, "%s %zd\n", call, result);
        }
        logLine(line);
    }
    return result;
}

static int interrupted(enum call call)
{
    if (faults.eintrEvery == 0 || ++faults.calls % faults.eintrEvery != 0) {
        return 0;
    }
    ++faults.injected[interruptedFault][call];
    errno = EINTR;
    return 1;
}

/* True if this write to fd is the one that must fail; errno is then set, unless the failure
 * is a write that moves nothing. */
static int failsNow(enum call call, int fd)
{
    if (fd != STDOUT_FILENO || faults.writeFailAt == 0 || ++faults.outputWrites != faults.writeFailAt) {
        return 0;
    }
    ++faults.injected[failedFault][call];
    if (faults.writeError != 0) {
        errno = faults.writeError;
    }
    return 1;
}

static size_t shortened(enum call call, size_t count, size_t most)
{
    if (most == 0 || count <= most) {
        return count;
    }
    ++faults.injected[shortenedFault][call];
    return most;
}

/* Whether the read faults hit a read of fd. */
static int targeted(int fd)
{
    if (!faults.readFileSet) {
        return 1;
    }
    struct stat info;
    return faults.readFileFound && faults.fstat(fd, &info) == 0 && info.st_dev == faults.readFileSystem &&
           info.st_ino == faults.readInode;
}

ssize_t read(int fd, void* buffer, size_t count)
{
    setUp();
    if (!targeted(fd)) {
        return faults.read(fd, buffer, count);
    }
    if (interrupted(readCall)) {
        return -1;
    }
    count = shortened(readCall, count, faults.readMax);
    if (faults.eioSet) {
        if (faults.bytesRead >= faults.eioAfter) {
            ++faults.injected[failedFault][readCall];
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
    if (interrupted(writeCall)) {
        return logWrite("write", fd, -1);
    }
    if (failsNow(writeCall, fd)) {
        return logWrite("write", fd, faults.writeError != 0 ? -1 : 0);
    }
    return logWrite("write", fd, faults.write(fd, buffer, shortened(writeCall, count, faults.writeMax)));
}

ssize_t writev(int fd, const struct iovec* parts, int count)
{
    setUp();
    if (interrupted(writevCall)) {
        return logWrite("writev", fd, -1);
    }
    if (failsNow(writevCall, fd)) {
        return logWrite("writev", fd, faults.writeError != 0 ? -1 : 0);
    }
    if (faults.writeMax != 0) {
        /* A short write: part of the first part that has any bytes, at most writeMax of them. */
        size_t total = 0;
        for (int i = 0; i < count; ++i) {
            total += parts[i].iov_len;
        }
        for (int i = 0; i < count; ++i) {
            if (parts[i].iov_len > 0) {
                const size_t most = parts[i].iov_len < faults.writeMax ? parts[i].iov_len : faults.writeMax;
                return logWrite("writev", fd, faults.write(fd, parts[i].iov_base, shortened(writevCall, total, most)));
            }
        }
    }
    return logWrite("writev", fd, faults.writev(fd, parts, count));
}

int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    setUp();
    logLine("poll\n");
    return interrupted(pollCall) ? -1 : faults.poll(fds, count, timeout);
}

int close(int fd)
{
    setUp();
    const int result = faults.close(fd);
    if (fd != STDOUT_FILENO || faults.closeError == 0 || result != 0) {
        return result;
    }
    ++faults.injected[failedFault][closeCall];
    errno = faults.closeError;
    return -1;
}

int fstat(int fd, struct stat* info)
{
    setUp();
    const int result = faults.fstat(fd, info);
    if (result == 0 && faults.zeroSize && S_ISREG(info->st_mode) && info->st_size > 0) {
        ++faults.injected[zeroedFault][fstatCall];
        info->st_size = 0;
    }
    return result;
}

/* True, with errno set, if this readdir must fail. */
static int readdirFails(DIR* directory)
{
    if (faults.readdirError == 0) {
        return 0;
    }
    const char* aimedAt = getenv("FAULT_READDIR_DIRECTORY");
    if (aimedAt != NULL) {
        /* readdir tells the end of a listing by leaving errno as it was. */
        const int before = errno;
        struct stat target;
        struct stat listed;
        const int aimed = stat(aimedAt, &target) == 0 && faults.fstat(dirfd(directory), &listed) == 0 &&
                          target.st_dev == listed.st_dev && target.st_ino == listed.st_ino;
        errno = before;
        if (!aimed) {
            return 0;
        }
    }
    ++faults.injected[failedFault][readdirCall];
    errno = faults.readdirError;
    return 1;
}

struct dirent* readdir(DIR* directory)
{
    setUp();
    return readdirFails(directory) ? NULL : faults.readdir(directory);
}

struct dirent64* readdir64(DIR* directory)
{
    setUp();
    return readdirFails(directory) ? NULL : faults.readdir64(directory);
}

/* A system call made by number; only openat2 is ever failed, and every other is passed on with
 * the six arguments any call may have. */
long syscall(long number, ...)
{
    setUp();
    va_list given;
    va_start(given, number);
    long arguments[6];
    for (int i = 0; i < 6; ++i) {
        arguments[i] = va_arg(given, long);
    }
    va_end(given);
    if (number == SYS_openat2 && faults.openat2Error != 0 &&
        (faults.openat2Every == 0 || ++faults.openat2Calls % faults.openat2Every == 0)) {
        ++faults.injected[failedFault][openat2Call];
        errno = faults.openat2Error;
        return -1;
    }
    return faults.syscall(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}

/* Every request passed on with its one argument, but the loop driver's detach, which fails. */
int ioctl(int fd, unsigned long request, ...)
{
    setUp();
    va_list given;
    va_start(given, request);
    void* argument = va_arg(given, void*);
    va_end(given);
    if (request == LOOP_CLR_FD && faults.detachError != 0) {
        ++faults.injected[failedFault][ioctlCall];
        errno = faults.detachError;
        return -1;
    }
    return faults.ioctl(fd, request, argument);
}
