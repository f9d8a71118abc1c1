// The plain ZIP bundle, inflated in one call per member: its central
// directory read here and each member inflated whole with libdeflate,
// three to four times as fast as the stream libarchive inflates through.
// Nearly every bundle a mailer sends is plain: whole, one disk, no ZIP64,
// no comment, each member stored or deflated and not encrypted.
//
// Guarantees: a member is handed over only when its size and CRC are as its
// headers say, it is a packet, and all the members so far stay within 100
// times the bundle's size; the members are those the survey listed, in its
// order. Anything else, a bundle that is not plain or a check that fails,
// gives false and nothing is to be kept of what was handed over: the caller
// reads the bundle again through libarchive, which takes what is whole
// and names the damage.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bundle {

constexpr int64_t plain_member_limit = int64_t{1} << 20;  // larger ones take the stream

// Inflates the packet members of the whole ZIP archive `file` (`size`
// bytes), which the survey listed as `names` of `sizes` bytes, handing each
// to `keep` in order; `keep` may refuse one (false). True when every member
// was handed over and kept.
bool inflate_plain_zip(std::FILE* file, int64_t size, const std::vector<std::string>& names,
                       const std::vector<int64_t>& sizes,
                       const std::function<bool(const unsigned char*, std::size_t)>& keep);

}  // namespace bundle
