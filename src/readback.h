#pragma once

#include "kernel.h"

#include <system_error>
#include <utility>
#include <variant>

/// Whether what is written to one descriptor would come back through another: it would, it
/// would not, or why that cannot be told; never two of them.
class ReadBack {
public:
    [[nodiscard]] static ReadBack told(bool readsBack) { return ReadBack{readsBack}; }

    /// Cannot be told, for why, which may concern one layer; an empty why is
    /// GuardError::unexplained.
    [[nodiscard]] static ReadBack cannotTell(std::error_code why, Concern about = {})
    {
        return ReadBack{Failure{explained(why), std::move(about)}};
    }

    /// True only where it is told that it would come back.
    [[nodiscard]] bool readsBack() const { return verdict == Verdict{true}; }

    /// Why it cannot be told; empty where it is told.
    [[nodiscard]] std::error_code whyUnknown() const
    {
        const Failure* unknown = std::get_if<Failure>(&verdict);
        return unknown != nullptr ? unknown->why : std::error_code{};
    }

    /// The layer whose question could not be answered; empty where it is told, or concerns none.
    [[nodiscard]] Concern concern() const
    {
        const Failure* unknown = std::get_if<Failure>(&verdict);
        return unknown != nullptr ? unknown->about : Concern{};
    }

    [[nodiscard]] bool operator==(const ReadBack&) const = default;

private:
    using Verdict = std::variant<bool, Failure>;

    explicit ReadBack(Verdict told) : verdict{std::move(told)} {}

    Verdict verdict;
};

/// Asks kernel whether what is written to output would come back through results.
///
/// Identity decides wherever no layer can matter: a pipe, FIFO or socket on either side, two
/// regular files of one file system, or two that lie in no block device, as files of tmpfs do
/// not. Elsewhere each side is followed down every layer the kernel tells of, and it would come
/// back where the two reach the same bytes, what lies beneath a file system counting only
/// against the other side's own file or device. It comes
/// back too where output is the master of the pseudo-terminal results is, or is behind the
/// /dev/tty or /dev/console results is.
///
/// Where the kernel has no entry for a device, what it did tell decides; where a question
/// cannot be answered, or the layers go deeper or wider than any real stack, it cannot be told,
/// unless what was found already meets, and a question about one layer names it: the device
/// asked, where the kernel's failure names no layer of its own. Both descriptors are only
/// asked, never changed.
[[nodiscard]] ReadBack wouldReadBack(const Kernel& kernel, int results, int output);
