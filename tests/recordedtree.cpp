/*
 * Records what a kernel object and the system calls below it answered, as lines of tab-separated
 * text, and plays such a text back. The recording classes forward to the real objects and note the
 * replies; the sysfs paths asked for are walked only when the text is written. Replaying builds a
 * small sysfs and proc under a temporary directory and answers calls on descriptors from a table.
 * Descriptors are named by tokens, since their numbers differ between runs. At the end each
 * recorded question is asked again of a LinuxKernel over the replayed calls, and the printed
 * answers are compared.
 */
#include "recordedtree.h"

#include "answerprinting.h"
#include "systemkernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <variant>

namespace {

namespace fs = std::filesystem;

// Fields are separated by tabs; a backslash, a tab or a newline in one is written \\, \t or \n.
std::string escaped(std::string_view text)
{
    std::string written;
    for (const char character : text) {
        switch (character) {
        case '\\':
            written += "\\\\";
            break;
        case '\t':
            written += "\\t";
            break;
        case '\n':
            written += "\\n";
            break;
        default:
            written += character;
        }
    }
    return written;
}

// Undoes escaped() in one pass from the left, so a backslash followed by a t, written as two
// backslashes and a t, comes back as those two characters and not as a tab. A backslash at the
// very end stands for itself, and one before any other character is dropped.
std::string unescaped(std::string_view text)
{
    std::string read;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\' || at + 1 == text.size()) {
            read += text[at];
            continue;
        }
        const char next = text[++at];
        read += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return read;
}

// The first field must not be empty: a tab is put only once the line holds text, so an empty first
// field would vanish. Later fields may be empty, as the argument of ownSession is.
std::string lineOf(const std::vector<std::string>& fields)
{
    std::string line;
    for (const std::string& field : fields) {
        line += (line.empty() ? "" : "\t") + escaped(field);
    }
    return line + "\n";
}

// Splits before it unescapes, so that a tab within a field, written as a backslash and a t, is no
// separator. Empty fields are kept: the line of an ownSession call has four fields, the third of
// them empty. An empty line gives one empty field.
std::vector<std::string> fieldsOf(std::string_view line)
{
    std::vector<std::string> fields;
    for (;;) {
        const std::size_t tab = line.find('\t');
        fields.push_back(unescaped(line.substr(0, tab)));
        if (tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

// The form major:minor in decimal, such as 8:1, is also that of the third field of mountinfo,
// which recording() compares with it as text.
std::string numbers(dev_t device)
{
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The colon-separated numbers of a reply's value, after its kind, up to its first part that is
// no number, as a btrfs's id is not; "-" for a number not told.
std::vector<unsigned long long> numbersIn(std::string_view value)
{
    // Without a colon find() gives npos, and adding one wraps to 0, so the value is read from its
    // start. "loop:7:0:8:1:42:-:0" gives 7, 0, 8, 1, 42, the highest number for the dash, and 0;
    // "btrfs:2:ab-cd" gives only 2.
    std::vector<unsigned long long> found;
    std::istringstream in{std::string{value.substr(value.find(':') + 1)}};
    for (std::string part; std::getline(in, part, ':');) {
        if (part == "-") {
            found.push_back(~0ULL);
        } else if (!part.empty() && part.find_first_not_of("0123456789") == std::string::npos) {
            found.push_back(std::stoull(part));
        } else {
            break;
        }
    }
    return found;
}

// Takes two parts, the major number at the index and the minor after it. Reading through at()
// makes a reply that is too short throw instead of giving a made-up device.
dev_t deviceAt(const std::vector<unsigned long long>& parts, std::size_t at)
{
    return makedev(static_cast<unsigned int>(parts.at(at)), static_cast<unsigned int>(parts.at(at + 1)));
}

// A reply as it is recorded: its value as the function given writes it, or the failure's errno.
template <typename Value, typename Written>
std::string recorded(const Answer<Value>& reply, Written written)
{
    if (const Value* value = reply.value()) {
        return written(*value);
    }
    // "none" is kept apart from an errno so that replayOf() can build the same kind of answer
    // again, for the two may print differently.
    return reply.hasNoEntry() ? "none" : "errno:" + std::to_string(reply.error().value());
}

// A reply as it was recorded, its value read by the function given.
template <typename Value, typename Read>
Answer<Value> replayOf(const std::string& reply, Read read)
{
    if (reply == "none") {
        return Answer<Value>::none();
    }
    if (reply.starts_with("errno:")) {
        return Answer<Value>::failed(std::stoi(reply.substr(6)));
    }
    // The reader gets the whole reply beside its numbers, because a btrfs's id is not among them.
    return read(numbersIn(reply), reply);
}

// The parts, as statOf() counts them, are the mode at 0, the device at 1 and 2, the inode at 3 and
// the node's own device at 4 and 5. "stat:25008:0:5:300:8:1" is a block device node, mode 060660,
// for device 8:1. A change of order here must be made in statOf() too.
std::string statText(const struct stat& info)
{
    return "stat:" + std::to_string(info.st_mode) + ":" + numbers(info.st_dev) + ":" + std::to_string(info.st_ino) +
           ":" + numbers(info.st_rdev);
}

Answer<struct stat> statOf(const std::string& reply)
{
    return replayOf<struct stat>(reply, [](const std::vector<unsigned long long>& parts, const std::string&) {
        // Fields that statText() does not write stay zero, so code under replay that came to read
        // another one, such as the size, would need it added to both functions.
        struct stat info {};
        info.st_mode = static_cast<mode_t>(parts.at(0));
        info.st_dev = deviceAt(parts, 1);
        info.st_ino = static_cast<ino_t>(parts.at(3));
        info.st_rdev = deviceAt(parts, 4);
        return Answer<struct stat>{info};
    });
}

// The directories, links and files of a tree the kernel wrote, as the recording keeps them.
struct Tree {
    // Paths are relative to the root of sysfs, without a leading slash and with the links on their
    // way already resolved. Being sorted and unique, they are written once each and in a fixed
    // order, however many calls passed them.
    std::set<std::string> directories;
    std::map<std::string, std::string> links;
    std::map<std::string, std::string> files;
};

// Drops empty parts and ".", so "/a//b/./c" gives a, b, c; a ".." is left for followKeeping(),
// which can resolve it only once the links before it are followed.
std::deque<std::string> componentsOf(const std::string& path)
{
    std::deque<std::string> components;
    std::istringstream in{path};
    for (std::string part; std::getline(in, part, '/');) {
        if (!part.empty() && part != ".") {
            components.push_back(part);
        }
    }
    return components;
}

std::string joined(const std::vector<std::string>& components)
{
    std::string path;
    for (const std::string& part : components) {
        path += (path.empty() ? "" : "/") + part;
    }
    return path;
}

// Follows path from root as the kernel does, keeping each directory and link of the tree it
// passes; where it leads, or nothing where it leads nowhere or out of the tree.
std::optional<std::string> followKeeping(const std::string& root, const std::string& path, Tree& tree)
{
    // Linux too gives up after 40 links in one path; the bound also ends the walk when links lead
    // in a circle.
    constexpr int mostLinks = 40;
    std::vector<std::string> at;
    std::deque<std::string> rest = componentsOf(path);
    for (int links = 0; !rest.empty();) {
        const std::string part = rest.front();
        rest.pop_front();
        // Since links are replaced by their targets as they are met, dropping the last component
        // leads to the real parent directory. At the root there is nothing to drop and the walk
        // stays there, as the kernel does at "/".
        if (part == "..") {
            if (!at.empty()) {
                at.pop_back();
            }
            continue;
        }
        at.push_back(part);
        const std::string here = joined(at);
        struct stat info {};
        // lstat() tells of a link itself, where stat() would follow it and hide it from the tree.
        // When a part is missing, the directories and links passed before it have already been
        // kept, so a replay fails at the same part.
        if (::lstat((root + "/" + here).c_str(), &info) != 0) {
            return std::nullopt;
        }
        if (S_ISLNK(info.st_mode)) {
            std::error_code unread;
            const std::string target = fs::read_symlink(root + "/" + here, unread).string();
            // An absolute target would lead out from under root to the running system's own tree,
            // so the walk ends there.
            if (unread || target.starts_with('/') || ++links > mostLinks) {
                return std::nullopt;
            }
            tree.links[here] = target;
            // A relative target starts from the directory that holds the link, so the link's own
            // name goes and the target's parts come before what is left of the path. With
            // "class/block/sda" linking to "../../devices/x/sda", at is class, block; the two ".."
            // empty it, and the walk ends at "devices/x/sda".
            at.pop_back();
            std::deque<std::string> then = componentsOf(target);
            rest.insert(rest.begin(), then.begin(), then.end());
        } else if (S_ISDIR(info.st_mode)) {
            tree.directories.insert(here);
        }
    }
    // A plain file leaves no trace of its own in the tree here; recording() adds it under this
    // returned path, together with its text.
    return joined(at);
}

// An answer as a recording prints it, every list of devices in order of their numbers, since a
// listing of sysfs comes in no order of its own, and a replay's in that of its own tree.
std::string printed(const Answer<std::vector<dev_t>>& answer)
{
    if (const std::vector<dev_t>* devices = answer.value()) {
        std::vector<dev_t> sorted = *devices;
        std::sort(sorted.begin(), sorted.end());
        return testing::PrintToString(Answer<std::vector<dev_t>>{sorted});
    }
    return testing::PrintToString(answer);
}

std::string printed(const Answer<Beneath>& answer)
{
    const Beneath* below = answer.value();
    // Both the answer and the alternative it holds are tested: a failed answer has no value, and
    // the pointer then stays null and falls through to the plain printing at the end.
    if (const auto* whole = below != nullptr ? std::get_if<beneath::WholeDevices>(below) : nullptr) {
        beneath::WholeDevices sorted = *whole;
        std::sort(sorted.devices.begin(), sorted.devices.end());
        return testing::PrintToString(Answer<Beneath>{Beneath{sorted}});
    }
    // The list in a file range is an answer itself, so it is put in order only if it was told; a
    // failure within it is printed as it stands.
    if (const auto* file = below != nullptr ? std::get_if<beneath::FileRange>(below) : nullptr) {
        beneath::FileRange sorted = *file;
        if (const std::vector<dev_t>* devices = file->fileSystemDevices.value()) {
            std::vector<dev_t> ordered = *devices;
            std::sort(ordered.begin(), ordered.end());
            sorted.fileSystemDevices = ordered;
        }
        return testing::PrintToString(Answer<Beneath>{Beneath{sorted}});
    }
    return testing::PrintToString(answer);
}

}  // namespace

std::string RecordingCalls::tokenOf(int descriptor) const
{
    // Gives "opened:2" for the second descriptor that an opening call returned, and "given:3" for
    // descriptor 3 when no call here opened it. Replies are looked up under these names in a
    // replay, where the numbers are others.
    const auto found = opened.find(descriptor);
    return found != opened.end() ? found->second : "given:" + std::to_string(descriptor);
}

void RecordingCalls::keep(const std::string& call, const std::string& argument, const std::string& reply) const
{
    lines.push_back(lineOf({"call", call, argument, reply}));
}

Answer<Descriptor> RecordingCalls::keepOpening(const std::string& call, const std::string& argument,
                                               Answer<Descriptor> reply) const
{
    // The system reuses the number of a closed descriptor, so the token is assigned over an
    // earlier one, while the running count keeps the tokens themselves distinct. Only the number
    // is noted; the descriptor passes on to the caller, who owns it. Every failure is written as
    // an errno, the one form of failure that ReplayedCalls::opening() reads.
    if (const Descriptor* descriptor = reply.value()) {
        opened[descriptor->get()] = "opened:" + std::to_string(++openings);
        keep(call, argument, opened[descriptor->get()]);
    } else {
        keep(call, argument, "errno:" + std::to_string(reply.error().value()));
    }
    return reply;
}

Answer<std::string> RecordingCalls::sysfsFile(const std::string& path) const
{
    Answer<std::string> reply = calls.sysfsFile(path);
    if (const std::string* text = reply.value()) {
        files[path] = *text;
    } else {
        // A file that could not be read has no text to keep, but its path is still walked in
        // recording(), so that the replay has the directories and links that lead towards it.
        entries.insert(path);
    }
    return reply;
}

Answer<std::vector<std::string>> RecordingCalls::sysfsListing(const std::string& path) const
{
    listings.insert(path);
    return calls.sysfsListing(path);
}

Answer<bool> RecordingCalls::sysfsEntry(const std::string& path) const
{
    entries.insert(path);
    return calls.sysfsEntry(path);
}

Answer<std::string> RecordingCalls::mountTable() const
{
    Answer<std::string> reply = calls.mountTable();
    if (const std::string* text = reply.value()) {
        // The whole table is held until recording(), because which of its lines matter depends on
        // loop devices that may be asked about later.
        table = *text;
    }
    return reply;
}

Answer<int> RecordingCalls::statusFlags(int descriptor) const
{
    Answer<int> reply = calls.statusFlags(descriptor);
    keep("statusFlags", tokenOf(descriptor),
         recorded(reply, [](int flags) { return "flags:" + std::to_string(flags); }));
    return reply;
}

Answer<struct stat> RecordingCalls::fileStatus(int descriptor) const
{
    Answer<struct stat> reply = calls.fileStatus(descriptor);
    keep("fileStatus", tokenOf(descriptor), recorded(reply, statText));
    return reply;
}

Answer<FileSystemType> RecordingCalls::fileSystemType(int descriptor) const
{
    Answer<FileSystemType> reply = calls.fileSystemType(descriptor);
    keep("fileSystemType", tokenOf(descriptor),
         recorded(reply, [](FileSystemType type) { return "type:" + std::to_string(type); }));
    return reply;
}

Answer<BtrfsInfo> RecordingCalls::btrfsInfo(int descriptor) const
{
    Answer<BtrfsInfo> reply = calls.btrfsInfo(descriptor);
    // The id comes last, since numbersIn() stops at it and the replay takes what follows the last
    // colon; an id must therefore hold no colon.
    keep("btrfsInfo", tokenOf(descriptor), recorded(reply, [](const BtrfsInfo& info) {
             return "btrfs:" + std::to_string(info.devices) + ":" + info.id;
         }));
    return reply;
}

Answer<LoopStatus> RecordingCalls::loopStatus(int descriptor) const
{
    Answer<LoopStatus> reply = calls.loopStatus(descriptor);
    // The file system that holds the backing file is remembered, so that recording() keeps its
    // line of the mount table.
    if (const LoopStatus* status = reply.value(); status != nullptr && status->liesOverAFile()) {
        loopFileSystems.insert(status->file.fileSystem);
    }
    // The parts are the loop device at 0 and 1, the file system at 2 and 3, the inode at 4, the
    // offset at 5 and the size limit at 6. An offset not told is written as a dash, which keeps
    // the limit in its place.
    keep("loopStatus", tokenOf(descriptor), recorded(reply, [](const LoopStatus& status) {
             return "loop:" + numbers(status.device) + ":" + numbers(status.file.fileSystem) + ":" +
                    std::to_string(status.file.inode) + ":" +
                    (status.offset ? std::to_string(*status.offset) : std::string{"-"}) + ":" +
                    std::to_string(status.sizeLimit);
         }));
    return reply;
}

Answer<Descriptor> RecordingCalls::openNode(const std::string& name) const
{
    return keepOpening("openNode", name, calls.openNode(name));
}

Answer<Descriptor> RecordingCalls::openFile(const std::string& path) const
{
    return keepOpening("openFile", path, calls.openFile(path));
}

Answer<struct stat> RecordingCalls::fileStatusAt(const std::string& path) const
{
    Answer<struct stat> reply = calls.fileStatusAt(path);
    // Only a loop device's file is asked by name, where its node may not be opened.
    if (const struct stat* info = reply.value()) {
        loopFileSystems.insert(info->st_dev);
    }
    keep("fileStatusAt", path, recorded(reply, statText));
    return reply;
}

Answer<dev_t> RecordingCalls::terminalNumber(int descriptor) const
{
    Answer<dev_t> reply = calls.terminalNumber(descriptor);
    keep("terminalNumber", tokenOf(descriptor), recorded(reply, [](dev_t number) { return "dev:" + numbers(number); }));
    return reply;
}

Answer<unsigned int> RecordingCalls::terminalIndex(int master) const
{
    Answer<unsigned int> reply = calls.terminalIndex(master);
    keep("terminalIndex", tokenOf(master),
         recorded(reply, [](unsigned int index) { return "index:" + std::to_string(index); }));
    return reply;
}

Answer<Descriptor> RecordingCalls::openPeer(int master) const
{
    return keepOpening("openPeer", tokenOf(master), calls.openPeer(master));
}

Answer<pid_t> RecordingCalls::peerSession(int master) const
{
    Answer<pid_t> reply = calls.peerSession(master);
    keep("peerSession", tokenOf(master),
         recorded(reply, [](pid_t session) { return "pid:" + std::to_string(session); }));
    return reply;
}

// Recorded so that a replay compares sessions with that of the recorded process and not with that
// of the process running the test. The call takes no argument, so an empty one fills its field.
pid_t RecordingCalls::ownSession() const
{
    const pid_t session = calls.ownSession();
    keep("ownSession", "", "pid:" + std::to_string(session));
    return session;
}

// Must be given the root of the sysfs that the calls read, and while the tree is still as it was
// then: links and directories are looked up only now, and only the texts of files come from the
// time of the call.
std::string RecordingCalls::recording(const std::string& sysfsRoot) const
{
    std::string written;
    for (const std::string& line : lines) {
        written += line;
    }
    Tree tree;
    for (const auto& [path, text] : files) {
        // Files are stored under the path they resolve to, so one read by way of two links gives a
        // single line. A path that no longer leads anywhere is left out.
        if (const std::optional<std::string> file = followKeeping(sysfsRoot, path, tree)) {
            tree.files[*file] = text;
        }
    }
    for (const std::string& path : entries) {
        (void)followKeeping(sysfsRoot, path, tree);
    }
    for (const std::string& path : listings) {
        const std::optional<std::string> directory = followKeeping(sysfsRoot, path, tree);
        if (!directory) {
            continue;
        }
        std::error_code unlisted;
        // Each name in the directory is walked in turn, which keeps the directories and links
        // among them, and the directories a link leads through, for the replay's listing. With the
        // error code given, a directory that cannot be listed yields no entries instead of
        // throwing.
        for (const fs::directory_entry& entry : fs::directory_iterator{sysfsRoot + "/" + *directory, unlisted}) {
            (void)followKeeping(sysfsRoot, *directory + "/" + entry.path().filename().string(), tree);
        }
    }
    for (const std::string& directory : tree.directories) {
        written += lineOf({"directory", directory});
    }
    for (const auto& [link, target] : tree.links) {
        written += lineOf({"link", link, target});
    }
    for (const auto& [file, text] : tree.files) {
        written += lineOf({"file", file, text});
    }
    std::istringstream tableLines{table};
    for (std::string line; std::getline(tableLines, line);) {
        std::istringstream fields{line};
        std::string id;
        std::string parent;
        std::string number;
        // Of a line such as "36 35 8:1 / /home", number gets "8:1".
        fields >> id >> parent >> number;
        for (const dev_t fileSystem : loopFileSystems) {
            // Only mounts of file systems that hold a loop device's file are kept; the machine's
            // other mounts stay out of the recording.
            if (number == numbers(fileSystem)) {
                written += lineOf({"mountinfo", line});
            }
        }
    }
    return written;
}

Answer<FileStatus> RecordingKernel::describe(int descriptor) const
{
    Answer<FileStatus> answer = kernel.describe(descriptor);
    // describe() asks about no device, so "0:0" fills that field and the lines of all three
    // questions have the same places for descriptor and answer.
    lines.push_back(lineOf({"asked", "describe", "0:0", std::to_string(descriptor), testing::PrintToString(answer)}));
    return answer;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor and a number share only a type.
Answer<std::vector<dev_t>> RecordingKernel::fileSystemDevices(int descriptor, dev_t fileSystem) const
{
    Answer<std::vector<dev_t>> answer = kernel.fileSystemDevices(descriptor, fileSystem);
    lines.push_back(
        lineOf({"asked", "fileSystemDevices", numbers(fileSystem), std::to_string(descriptor), printed(answer)}));
    return answer;
}

Answer<Beneath> RecordingKernel::beneath(dev_t device, int descriptor) const
{
    Answer<Beneath> answer = kernel.beneath(device, descriptor);
    lines.push_back(lineOf({"asked", "beneath", numbers(device), std::to_string(descriptor), printed(answer)}));
    return answer;
}

Answer<dev_t> RecordingKernel::terminalDevice(int descriptor) const
{
    // The terminal questions are passed on without an "asked" line, so a replay does not repeat
    // them.
    return kernel.terminalDevice(descriptor);
}

Answer<FileStatus> RecordingKernel::peer(int master) const
{
    return kernel.peer(master);
}

Answer<bool> RecordingKernel::controlsThisProcess(int master) const
{
    return kernel.controlsThisProcess(master);
}

// Gives the questions alone. A replay also needs the call and tree lines that RecordingCalls
// writes, and reads both kinds from one text.
std::string RecordingKernel::recording() const
{
    std::string written;
    for (const std::string& line : lines) {
        written += line;
    }
    return written;
}

ReplayedCalls::ReplayedCalls(const std::string& recording)
{
    const fs::path sysfs = dir.path() / "sys";
    const fs::path proc = dir.path() / "proc";
    fs::create_directories(sysfs);
    fs::create_directories(proc / "self");
    fs::create_directories(dir.path() / "dev");
    // Creates the file empty, so that a recording without mountinfo lines still has a mount table
    // to read.
    std::ofstream{proc / "self/mountinfo"};
    std::istringstream lines{recording};
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = fieldsOf(line);
        const std::string& kind = fields.at(0);
        if (kind == "asked") {
            // numbersIn() skips everything up to the first colon, as it would a reply's kind. The
            // colon put in front saves the major number: ":8:1" gives 8 and 1, where "8:1" would
            // give only 1.
            const std::vector<unsigned long long> device = numbersIn(":" + fields.at(2));
            asked.push_back({fields.at(1), deviceAt(device, 0), std::stoi(fields.at(3)), fields.at(4)});
        } else if (kind == "call") {
            // emplace() keeps the first reply where a call was recorded twice with the same
            // argument, so a replay gets that one each time. A name opened twice thus gets the
            // first opening's token both times, and later calls find the replies recorded for it.
            replies.emplace(fields.at(1) + "\t" + fields.at(2), fields.at(3));
        } else if (kind == "directory") {
            fs::create_directories(sysfs / fields.at(1));
        } else if (kind == "link") {
            fs::create_directories((sysfs / fields.at(1)).parent_path());
            // The target is written as recorded and need not exist yet, so a link may come before
            // the lines of what it points to.
            fs::create_symlink(fields.at(2), sysfs / fields.at(1));
        } else if (kind == "file") {
            fs::create_directories((sysfs / fields.at(1)).parent_path());
            std::ofstream{sysfs / fields.at(1)} << fields.at(2) << "\n";
        } else if (kind == "mountinfo") {
            // Opened to append, since each line of the table comes as a line of its own and would
            // otherwise replace the one before.
            std::ofstream{proc / "self/mountinfo", std::ios::app} << fields.at(1) << "\n";
        } else {
            ADD_FAILURE() << "a recording holds a line of no kind it has: " << line;
        }
    }
    struct statfs kind {};
    // The built tree lies on whatever file system holds the temporary directory, not on a real
    // sysfs or proc, so that file system's type is what SystemCalls is told to expect for both.
    const FileSystemType type = ::statfs(dir.path().c_str(), &kind) == 0 ? kind.f_type : 0;
    tree = std::make_unique<SystemCalls>(KernelTree{sysfs.string(), type}, (dir.path() / "dev").string(),
                                         KernelTree{proc.string(), type});
}

std::string ReplayedCalls::reply(const std::string& call, const std::string& argument) const
{
    const auto found = replies.find(call + "\t" + argument);
    if (found == replies.end()) {
        // A call without a reply means the code now asks the system something it did not when
        // recorded. The test is marked as failed, and the made-up errno lets the replay go on as
        // after a failed call.
        ADD_FAILURE() << "the replay made a call the recording did not: " << call << " " << argument;
        return "errno:" + std::to_string(ENOSYS);
    }
    return found->second;
}

std::string ReplayedCalls::tokenOf(int descriptor) const
{
    const auto found = opened.find(descriptor);
    return found != opened.end() ? found->second : "given:" + std::to_string(descriptor - givenBase);
}

Answer<Descriptor> ReplayedCalls::opening(const std::string& call, const std::string& argument) const
{
    const std::string recorded = reply(call, argument);
    if (recorded.starts_with("errno:")) {
        return Answer<Descriptor>::failed(std::stoi(recorded.substr(6)));
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic.
    Descriptor stand{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    opened[stand.get()] = recorded;
    return stand;
}

Answer<std::string> ReplayedCalls::sysfsFile(const std::string& path) const
{
    // Questions about sysfs and the mount table are not looked up among the replies but answered
    // by SystemCalls from the files built in the constructor, so its own reading of paths and
    // links is run too.
    return tree->sysfsFile(path);
}

Answer<std::vector<std::string>> ReplayedCalls::sysfsListing(const std::string& path) const
{
    return tree->sysfsListing(path);
}

Answer<bool> ReplayedCalls::sysfsEntry(const std::string& path) const
{
    return tree->sysfsEntry(path);
}

Answer<std::string> ReplayedCalls::mountTable() const
{
    return tree->mountTable();
}

Answer<int> ReplayedCalls::statusFlags(int descriptor) const
{
    return replayOf<int>(reply("statusFlags", tokenOf(descriptor)),
                         [](const std::vector<unsigned long long>& parts, const std::string&) {
                             return Answer<int>{static_cast<int>(parts.at(0))};
                         });
}

Answer<struct stat> ReplayedCalls::fileStatus(int descriptor) const
{
    return statOf(reply("fileStatus", tokenOf(descriptor)));
}

Answer<FileSystemType> ReplayedCalls::fileSystemType(int descriptor) const
{
    return replayOf<FileSystemType>(reply("fileSystemType", tokenOf(descriptor)),
                                    [](const std::vector<unsigned long long>& parts, const std::string&) {
                                        return Answer<FileSystemType>{static_cast<FileSystemType>(parts.at(0))};
                                    });
}

Answer<BtrfsInfo> ReplayedCalls::btrfsInfo(int descriptor) const
{
    return replayOf<BtrfsInfo>(reply("btrfsInfo", tokenOf(descriptor)),
                               [](const std::vector<unsigned long long>& parts, const std::string& text) {
                                   // From "btrfs:2:ab-cd" the id is "ab-cd" and the count of
                                   // devices 2.
                                   return Answer<BtrfsInfo>{BtrfsInfo{text.substr(text.rfind(':') + 1), parts.at(0)}};
                               });
}

Answer<LoopStatus> ReplayedCalls::loopStatus(int descriptor) const
{
    return replayOf<LoopStatus>(
        reply("loopStatus", tokenOf(descriptor)), [](const std::vector<unsigned long long>& parts, const std::string&) {
            // Turns the number that numbersIn() gives for a dash back into an offset not told,
            // which differs from an offset of 0.
            const std::optional<std::uint64_t> offset =
                parts.at(5) == ~0ULL ? std::nullopt : std::optional{parts.at(5)};
            return Answer<LoopStatus>{LoopStatus{
                deviceAt(parts, 0), {deviceAt(parts, 2), static_cast<ino_t>(parts.at(4))}, offset, parts.at(6)}};
        });
}

Answer<Descriptor> ReplayedCalls::openNode(const std::string& name) const
{
    return opening("openNode", name);
}

Answer<Descriptor> ReplayedCalls::openFile(const std::string& path) const
{
    return opening("openFile", path);
}

Answer<struct stat> ReplayedCalls::fileStatusAt(const std::string& path) const
{
    return statOf(reply("fileStatusAt", path));
}

Answer<dev_t> ReplayedCalls::terminalNumber(int descriptor) const
{
    return replayOf<dev_t>(reply("terminalNumber", tokenOf(descriptor)),
                           [](const std::vector<unsigned long long>& parts, const std::string&) {
                               return Answer<dev_t>{deviceAt(parts, 0)};
                           });
}

Answer<unsigned int> ReplayedCalls::terminalIndex(int master) const
{
    return replayOf<unsigned int>(reply("terminalIndex", tokenOf(master)),
                                  [](const std::vector<unsigned long long>& parts, const std::string&) {
                                      return Answer<unsigned int>{static_cast<unsigned int>(parts.at(0))};
                                  });
}

Answer<Descriptor> ReplayedCalls::openPeer(int master) const
{
    return opening("openPeer", tokenOf(master));
}

Answer<pid_t> ReplayedCalls::peerSession(int master) const
{
    return replayOf<pid_t>(reply("peerSession", tokenOf(master)),
                           [](const std::vector<unsigned long long>& parts, const std::string&) {
                               return Answer<pid_t>{static_cast<pid_t>(parts.at(0))};
                           });
}

pid_t ReplayedCalls::ownSession() const
{
    return static_cast<pid_t>(numbersIn(reply("ownSession", "")).at(0));
}

std::vector<fs::path> recordingsIn(const fs::path& directory)
{
    std::vector<fs::path> found;
    std::error_code unlisted;
    // The iterator gives entries in no set order, hence the sorting below. A directory that is
    // missing or cannot be read gives an empty list, not an exception.
    for (const fs::directory_entry& entry : fs::directory_iterator{directory, unlisted}) {
        if (entry.path().extension() == ".tree") {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

void expectReplayedAsRecorded(const std::string& recording)
{
    const ReplayedCalls calls{recording};
    const LinuxKernel kernel{calls};
    // Without this, a text with no "asked" line would pass, as the loop below would compare
    // nothing.
    ASSERT_FALSE(calls.questions().empty()) << "a recording of no question";
    for (const RecordedQuestion& question : calls.questions()) {
        const int descriptor = ReplayedCalls::replayed(question.descriptor);
        std::string answer;
        if (question.asked == "describe") {
            answer = testing::PrintToString(kernel.describe(descriptor));
        } else if (question.asked == "fileSystemDevices") {
            answer = printed(kernel.fileSystemDevices(descriptor, question.device));
        } else {
            // Whatever is neither of the two names above is taken for beneath, the only other
            // question that RecordingKernel writes; a new kind of question needs its own branch
            // here.
            answer = printed(kernel.beneath(question.device, descriptor));
        }
        // Answers are compared as printed text, so a change to how an answer prints fails
        // recordings made before it, even where the answer itself is the same.
        EXPECT_EQ(answer, question.answer)
            << question.asked << " of " << numbers(question.device) << ", through " << question.descriptor;
    }
}
