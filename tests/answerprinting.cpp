/*
 * Writes kernel answers as text for GoogleTest's failure messages, composing larger values from
 * the printers of their parts.
 */
#include "answerprinting.h"

#include <sys/sysmacros.h>

namespace {

void printDevice(dev_t device, std::ostream* os)
{
    *os << major(device) << ":" << minor(device);
}

}  // namespace

void PrintTo(const FileIdentity& file, std::ostream* os)
{
    *os << "inode " << file.inode << " of ";
    printDevice(file.fileSystem, os);
}

void PrintTo(const FileStatus& status, std::ostream* os)
{
    *os << "type " << std::oct << status.type << std::dec << ", ";
    // std::oct would persist on the stream, so std::dec is restored before the inode and device
    // numbers.
    PrintTo(status.file, os);
    *os << ", device ";
    printDevice(status.device, os);
    *os << (status.writable ? ", writable" : "");
}

void PrintTo(const Concern& about, std::ostream* os)
{
    // Device 0 means none; the loop file is tested separately, so either can appear alone.
    if (about.device != 0) {
        *os << " about ";
        printDevice(about.device, os);
    }
    if (!about.loopFile.empty()) {
        *os << ", the file " << about.loopFile;
    }
}

void PrintTo(const Range& bytes, std::ostream* os)
{
    *os << "bytes [" << bytes.begin << ", ";
    // The end is exclusive: 0 to 4096 prints as bytes [0, 4096).
    if (bytes.end == Range::unbounded) {
        *os << "unbounded)";
    } else {
        *os << bytes.end << ")";
    }
}

namespace beneath {

void PrintTo(const Bottom& /*bottom*/, std::ostream* os)
{
    *os << "the bottom";
}

// The leading :: is needed because beneath's own overloads hide the global ones from ordinary
// lookup.
void PrintTo(const DeviceRange& range, std::ostream* os)
{
    ::PrintTo(range.bytes, os);
    *os << " of ";
    printDevice(range.device, os);
    *os << (range.sharesDescriptor ? ", sharing its descriptor" : "");
}

void PrintTo(const FileRange& range, std::ostream* os)
{
    ::PrintTo(range.bytes, os);
    *os << " of ";
    ::PrintTo(range.file, os);
    *os << ", on ";
    ::PrintTo(range.fileSystemDevices, os);
}

void PrintTo(const WholeDevices& whole, std::ostream* os)
{
    *os << "the whole of";
    // Devices 8:1 and 8:17 print as "the whole of 8:1 8:17".
    for (const dev_t device : whole.devices) {
        *os << " ";
        printDevice(device, os);
    }
}

}  // namespace beneath
