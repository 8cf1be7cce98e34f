#pragma once

#include "childprocess.h"
#include "tempdir.h"

#include <cstddef>
#include <string>
#include <vector>

// What the root rows share that lay out loop devices and file systems with a script of
// tests/fixture.sh, in a private mount namespace, and run the program over them.

// Runs script with bash in a private mount namespace, in dir, with $0 the program and $1... the
// arguments; the mounts go with the namespace. $FIXTURE is the shell library of the scripts
// that attach loop devices and mount file systems, which undoes each step when they exit.
Outcome runWithPrivateMounts(const std::string& script, const TempDir& dir, std::vector<std::string> environment,
                             std::size_t fileSizeLimit, const std::vector<std::string>& arguments = {});

// The size of the ext4 images the rows make.
inline constexpr std::size_t fileSystemImageSize = std::size_t{2} << 20U;

// 2,100 winners, whose transcript, written over a file system's image, reaches past its
// superblock, which e2fsck then finds damaged.
std::string fileSystemResults();

// The shell's words that run the program on results and output, as `runner RESULTS OUTPUT`, in a
// subshell, leaving its standard error in err.txt and its status in status.txt; before the
// program, the subshell runs first, as in `first && `. Where the run cannot tell for want of an
// answer about one layer, layer is the shell's words for how the message names it, printed to
// layer.txt while that layer is there; a line each, where it may name any of several.
std::string runLine(const std::string& results, const std::string& output, const std::string& first = "",
                    const std::string& runner = R"(exec "$0")", const std::string& layer = "");

// What a run over layers that the script made left behind, read back from files that the
// script wrote: how it ended, and the layer its message was due to name.
struct LayeredRun {
    std::string err;
    std::string status;
    std::string layer;
};

LayeredRun layeredRun(const TempDir& dir);

// Expects the run refused, with its name as given and, if reason is not empty, as unknown, for
// want of an answer about the run's layer, or one of them, where it has any.
void expectRefused(const LayeredRun& run, const std::string& results, const std::string& reason = "");

// An image of a disk of size bytes holding two partitions of partitionBytes, at the two starts,
// with newlines everywhere but its table.
std::string diskImage(std::size_t size, std::size_t first, std::size_t second, std::size_t partitionBytes);

// Expects the run played, the whole transcript at the start of what landed.
void expectPlayed(const LayeredRun& run, const std::string& landed);

// Expects the report that the fixture's `check` left in dir to end as a check that found the
// file system clean ends it.
void expectCheckedClean(const TempDir& dir, const std::string& report);
