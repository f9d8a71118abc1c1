// A 128-bit digest of a run of bytes, for finding the messages that may be
// equal without keeping their bytes. Not cryptographic, and not trusted
// with mail: two messages whose digests agree are compared byte for byte.
// The digest is keyed at random once per run, so that nobody can line up
// in advance two messages whose digests agree, to cost the run reads.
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
// take zero for an empty place. The value is the same within a run, and
// another in the next run.
//
// This file defines digest() alone: a test build links a digest of its own
// ahead of the library, which then takes nothing from here.
digesttype digest(const void* data, std::size_t size);
