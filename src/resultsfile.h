#pragma once

#include "descriptor.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

/// The results file, read straight from a descriptor that this object owns and closes.
///
/// Words are split on the six classic whitespace bytes whatever the locale, and a word is
/// handed out only once the whitespace after it, or the end of the file, has arrived.
class ResultsFile {
public:
    /// Opens the file at path for reading only.
    ///
    /// If it cannot be opened, isOpen() is false, failure() says why and there are no words.
    /// Throws std::bad_alloc if the read block does not fit in memory.
    explicit ResultsFile(const std::string& path);
    // Not copyable, and so not movable: one moved from would have no read block left.
    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;
    ~ResultsFile() = default;

    /// Puts the next word into word and returns true.
    ///
    /// Once the file has ended or failed, returns false for good and leaves word as it was, so
    /// a word cut short by a failure is dropped. Throws std::bad_alloc if a word does not fit.
    bool nextWord(std::string& word);

    [[nodiscard]] bool isOpen() const;

    /// Why reading stopped short, with the errno of the call that failed.
    ///
    /// Empty if it has not, or if the file was read to its end.
    [[nodiscard]] std::error_code failure() const;

    /// The descriptor the file is read through, for asking what it is open on; -1 if none.
    [[nodiscard]] int descriptor() const;

private:
    /// Reads the next block; false at the end of the file or on a failure.
    bool refill();

    static constexpr std::size_t blockSize = std::size_t{64} << 10U;

    // Made before the file is opened, so that a lack of memory leaves nothing open. On the
    // heap, so that a small stack will do, and not cleared, which would cost every run page
    // faults that its reads never need (bench/README.md).
    std::unique_ptr<std::array<char, blockSize>> block;
    Descriptor file;
    bool ended = false;
    std::error_code error;
    // The word being read, kept apart from the caller's until it is whole.
    std::string pending;
    // The unread bytes of the latest block are block[next, end).
    std::size_t next = 0;
    std::size_t end = 0;
};
