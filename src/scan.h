// The `scan` command: what is waiting in the input folder, clip by clip, with
// picture, length, size and audio tracks, before anything is processed. It
// only reads (one ffprobe run per clip).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "util.h"

namespace scan {

// Prints the listing on standard output, each line as soon as it is ready.
// Fails only on configuration errors or an input folder that exists but
// cannot be listed, before anything is printed; a clip that cannot be probed
// is reported in its place and the scan goes on.
Status run_scan(const fs::path& root);
Status run_scan(const fs::path& root, std::ostream& out);

// "m:ss.ss": whole minutes, then the remaining seconds to two decimals
// (59.999 s gives "0:60.00"). Negative or NaN durations count as 0.
std::string duration_text(double seconds);

// "{:.1f} {unit}" with B, KB, MB or GB, stepping up only when the unrounded
// value reaches 1024 (1048575 bytes give "1024.0 KB").
std::string size_text(std::uint64_t bytes);

}  // namespace scan
