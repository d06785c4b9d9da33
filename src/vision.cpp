#include "vision.h"

#include <cerrno>

#include <fmt/format.h>

#include "ffcmd.h"
#include "subprocess.h"

namespace vision {

util::Json serialize_face(const Face& f) {
    util::Json j = util::Json::object();
    j["x"] = f.x;
    j["y"] = f.y;
    j["w"] = f.w;
    j["h"] = f.h;
    j["score"] = f.score;
    return j;
}

util::Json serialize_sample(const Sample& s) {
    util::Json j = util::Json::object();
    j["t"] = s.t;
    util::Json faces = util::Json::array();
    for (const auto& f : s.faces) faces.push_back(serialize_face(f));
    j["faces"] = std::move(faces);
    j["motion_energy"] = s.motion_energy;
    j["motion_cx"] = s.motion_cx;
    j["motion_cy"] = s.motion_cy;
    return j;
}

util::Json serialize_vision(const Vision& v) {
    util::Json j = util::Json::object();
    util::Json samples = util::Json::array();
    for (const auto& s : v.samples) samples.push_back(serialize_sample(s));
    j["samples"] = std::move(samples);
    j["motion_grid"] = v.motion_grid;
    j["motion_cols"] = v.motion_cols;
    j["motion_rows"] = v.motion_rows;
    j["cam_box"] = v.cam_box ? serialize_face(*v.cam_box) : util::Json(nullptr);
    return j;
}

Face deserialize_face(const util::Json& v) {
    util::expect_object(v, "face");
    Face f;
    f.x = util::get_f64(v, "x");
    f.y = util::get_f64(v, "y");
    f.w = util::get_f64(v, "w");
    f.h = util::get_f64(v, "h");
    f.score = util::get_f64(v, "score");
    return f;
}

Sample deserialize_sample(const util::Json& v) {
    util::expect_object(v, "sample");
    Sample s;
    s.t = util::get_f64(v, "t");
    s.faces = util::get_list<Face>(v, "faces", deserialize_face);
    // An absent energy reads as no motion; a null is still a value of the wrong kind.
    if (v.contains("motion_energy")) s.motion_energy = util::get_f64(v, "motion_energy");
    s.motion_cx = util::get_f64(v, "motion_cx");
    s.motion_cy = util::get_f64(v, "motion_cy");
    return s;
}

namespace {

constexpr int kStillWidth = 640;

// Far above what the sidecar writes (a sample with a face takes some 300
// bytes, so this holds hours of stills at two a second), far below what
// would exhaust memory once parsed.
constexpr std::uint64_t kVisionBytes = std::uint64_t{16} << 20;

// A face the sidecar could have found on its stills: a real box at least a
// pixel of a still in size, no larger than the frame, centred inside it. A
// box of width 0, -0.5 or 1e-300 would pass for a tiny webcam face and a
// far-off one would pull the framing out of the picture. Non-finite values
// fail these tests too.
bool possible_face(const Face& f) {
    constexpr double kPixel = 1.0 / kStillWidth;
    if (!(f.w >= kPixel && f.w <= 1.0 && f.h >= kPixel && f.h <= 1.0)) return false;
    const double cx = f.x + f.w / 2, cy = f.y + f.h / 2;
    return cx >= 0.0 && cx <= 1.0 && cy >= 0.0 && cy <= 1.0;
}

}  // namespace

Vision deserialize_vision(const util::Json& v) {
    util::expect_object(v, "vision record");
    Vision out;
    out.samples = util::get_list<Sample>(v, "samples", deserialize_sample);
    for (auto& s : out.samples) std::erase_if(s.faces, [](const Face& f) { return !possible_face(f); });
    out.motion_grid = util::get_list<std::vector<double>>(v, "motion_grid", [](const util::Json& row) {
        std::vector<double> cells;
        for (const auto& c : util::as_array(row, "motion_grid")) cells.push_back(util::as_f64(c, "motion_grid"));
        return cells;
    });
    out.motion_cols = util::get_u64(v, "motion_cols");
    out.motion_rows = util::get_u64(v, "motion_rows");
    if (const util::Json* cam = util::opt_field(v, "cam_box")) out.cam_box = deserialize_face(*cam);
    return out;
}

Result<Vision> read_vision(const fs::path& path) {
    return util::read_json(path, deserialize_vision, util::RepeatedKeys::refused, kVisionBytes);
}

Status fresh_stills_folder(const fs::path& folder) {
    // remove_all takes a symbolic link away as the link itself, never
    // following it, so a planted link cannot aim our writes elsewhere.
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::error_code ec2;
    if (ec && fs::symlink_status(folder, ec2).type() != fs::file_type::not_found) {
        return fail(AppError::from_os(ec).context("creating directory " + util::path_text(folder)));
    }
    return util::create_dirs(folder);
}

namespace {

// ffmpeg's numbered-file pattern inside the stills folder. The folder's own
// name comes from the user's project path: a '%' in it is doubled so ffmpeg
// takes it literally instead of as a number field.
std::string still_pattern(const fs::path& frames) {
    std::string folder;
    for (char c : util::path_arg(frames / "")) {
        if (c == '%') folder += '%';
        folder += c;
    }
    return folder + "%05d.jpg";
}

}  // namespace

fs::path face_model_path(const fs::path& root, const config::Config& config) {
    return config::models_dir(config, root) / "vision" / "face_detection_yunet_2023mar.onnx";
}

std::string missing_model_text(const fs::path& model) {
    return fmt::format("YuNet model missing: {}\nDownload face_detection_yunet_2023mar.onnx from the OpenCV zoo "
                       "into models/vision/",
                       util::printable(util::path_text(model)));
}

Result<Vision> analyze_clip(const fs::path& root, const config::Config& config, const fs::path& clip,
                            const fs::path& work, const fs::path& out) {
    const fs::path frames = work / "frames";
    if (auto made = fresh_stills_folder(frames); !made) return tl::unexpected(std::move(made.error()));

    auto sampled = ffcmd::run_tool(ffcmd::ffmpeg_program(),
                                   {"-y", "-hide_banner", "-loglevel", "error", "-i", util::path_arg(clip), "-vf",
                                    fmt::format("fps={},scale={}:-2", kStillsPerSecond, kStillWidth), "-q:v", "4",
                                    still_pattern(frames)});
    if (!sampled) return fail(std::move(sampled.error()).context("sampling frames for vision"));

    const fs::path model = face_model_path(root, config);
    if (!util::path_exists(model)) return fail(missing_model_text(model));

    // A sidecar that ends well without writing must not pass off an older
    // file at this path as this run's result.
    std::error_code ec;
    fs::remove(out, ec);
    if (ec) return fail(AppError::from_os(ec).context("removing " + util::path_text(out)));

    process::Launch launch;
    launch.program = util::path_arg(config::join_root(root, config.asr.python));
    launch.args = {util::path_arg(root / "sidecars" / "vision" / "analyze.py"),
                   "--frames",
                   util::path_arg(frames),
                   "--fps",
                   std::to_string(kStillsPerSecond),
                   "--model",
                   util::path_arg(model),
                   "--out",
                   util::path_arg(out)};
    launch.env = {{"PYTHONUTF8", "1"}};
    // The sidecar's messages go straight to the user's console.
    launch.in = process::Stdio::Inherit;
    launch.out = process::Stdio::Inherit;
    launch.err = process::Stdio::Inherit;
    auto child = process::Child::spawn(launch);
    if (!child) return fail(std::move(child.error()).context("launching vision sidecar"));
    auto code = child->wait();
    if (!code) return fail(std::move(code.error()).context("launching vision sidecar"));
    if (*code != 0) {
        const std::string failed = fmt::format("vision sidecar failed with {}", ffcmd::exit_status_text(*code));
        // Its messages went to the console: a disk left with no room is what
        // tells that its record could not be written, which is no clip
        // without faces.
        std::error_code room;
        const auto space = fs::space(work, room);
        if (!room && space.available == 0) return fail(AppError::from_errno(ENOSPC).context(failed));
        return fail(failed);
    }

    fs::remove_all(frames, ec);  // leftovers are cleared by the next run
    return read_vision(out);
}

}  // namespace vision
