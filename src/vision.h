// Face and motion data of one clip: the record the face/motion sidecar writes
// as "vision.json", its strict reader, and the analysis that produces it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "config.h"
#include "util.h"

namespace vision {

// One detected face (or the webcam rectangle), in fractions of the frame;
// x, y is the top-left corner.
struct Face {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    double score = 0.0;

    bool operator==(const Face&) const = default;
};

// One sampled instant.
struct Sample {
    double t = 0.0;  // seconds from the start of the clip
    std::vector<Face> faces;
    double motion_energy = 0.0;  // on the sidecar's own scale
    double motion_cx = 0.0;      // carried, never read
    double motion_cy = 0.0;      // carried, never read

    bool operator==(const Sample&) const = default;
};

struct Vision {
    std::vector<Sample> samples;
    // Rows top to bottom, cells left to right; not checked against the counts.
    std::vector<std::vector<double>> motion_grid;
    std::uint64_t motion_cols = 0;
    std::uint64_t motion_rows = 0;
    std::optional<Face> cam_box;

    bool operator==(const Vision&) const = default;
};

// JSON form in field order; an absent cam_box is written as null. The program
// never writes "vision.json" itself; this serves fixtures and stand-ins.
util::Json serialize_face(const Face& f);
util::Json serialize_sample(const Sample& s);
util::Json serialize_vision(const Vision& v);

// Strict readers for util::read_json; throw util::JsonError. Every face field
// is required; a sample may lack "motion_energy" (read as 0); "cam_box" may be
// missing or null; the counts accept only non-negative integers written
// without fraction or exponent; unknown keys are skipped. Faces that are no
// real box inside the frame (a size of 0 or less, below a pixel of a still or
// above the frame, a centre outside it, a value that is not finite) are
// dropped from their sample.
Face deserialize_face(const util::Json& v);
Sample deserialize_sample(const util::Json& v);
Vision deserialize_vision(const util::Json& v);

// "reading {}" / "parsing {} as JSON" on failure; a file that is not a
// regular one, or far larger than the sidecar writes, does not read.
Result<Vision> read_vision(const fs::path& path);

// Makes `folder` an empty real folder for stills: whatever is there, a
// symbolic link included, is removed first (a link, not its target), so
// stills of an earlier run never pass for this run's and none are written
// where a link points. Fails with "creating directory {}".
Status fresh_stills_folder(const fs::path& folder);

// Stills sampled per second of the clip, each at the nearest frame; also
// handed to the sidecar as "--fps". A clip shorter than half a step gives no
// still, and the sidecar nothing to look at.
inline constexpr int kStillsPerSecond = 2;

// Samples the clip's frames into `work`, runs the face/motion sidecar, which
// writes `out`, and returns the record read from `out`. The stills folder
// goes when the call ends, whether it ended well or not.
Result<Vision> analyze_clip(const fs::path& root, const config::Config& config, const fs::path& clip,
                            const fs::path& work, const fs::path& out);

}  // namespace vision
