#pragma once

/// True if what is written to output would come back through results: output is open for
/// writing on the same bytes, followed down every partition and loop device, and every device
/// that a mapped device lists beneath it, to the regular files, pipes and devices at the bottom,
/// or output is the master of the pseudo-terminal that results is. Where the kernel does not
/// answer a question, what it did tell decides. Both descriptors are only asked, never changed.
[[nodiscard]] bool wouldReadBack(int results, int output);
