#pragma once

/// A file descriptor that its owner opened, closed when the owner goes away.
///
/// Not copyable, since two owners would close it twice; moved, it leaves one owner, and the
/// object moved from owns nothing.
class Descriptor {
public:
    /// Takes opened, which may be -1 for a descriptor that could not be opened.
    explicit Descriptor(int opened = -1);
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();

    /// The descriptor, or -1 if none is owned.
    [[nodiscard]] int get() const;

    /// Hands the descriptor to the caller, who closes it from then on.
    [[nodiscard]] int release();

private:
    int fd;
};
