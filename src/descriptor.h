#pragma once

/// A file descriptor that its owner opened, closed when the owner goes away.
///
/// Not copyable, and so not movable: two owners would close it twice.
class Descriptor {
public:
    /// Takes opened, which may be -1 for a descriptor that could not be opened.
    explicit Descriptor(int opened);
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    [[nodiscard]] int get() const;

    /// Hands the descriptor to the caller, who closes it from then on.
    [[nodiscard]] int release();

private:
    int fd;
};
