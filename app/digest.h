// A 128-bit digest of a run of bytes, for telling messages apart without
// keeping their bytes. Not cryptographic: it guards against chance, not
// against someone who sets out to make two messages agree.
#pragma once

#include <cstddef>
#include <cstdint>

struct digesttype {
  uint64_t lo;  // from one set of mixing chains
  uint64_t hi;  // from another, with other constants: the halves agree by
                //   chance independently of each other
  bool operator==(const digesttype&) const = default;
};

// The digest of `size` bytes at `data`. Never all zero, so that a table may
// take zero for an empty place. The value is the same within a run and
// across runs, but nothing keeps it between runs.
digesttype digest(const void* data, std::size_t size);
