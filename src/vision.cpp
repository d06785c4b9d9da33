#include "vision.h"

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

Vision deserialize_vision(const util::Json& v) {
    util::expect_object(v, "vision record");
    Vision out;
    out.samples = util::get_list<Sample>(v, "samples", deserialize_sample);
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

Result<Vision> read_vision(const fs::path& path) { return util::read_json(path, deserialize_vision); }

Result<Vision> analyze_clip(const fs::path&, const config::Config&, const fs::path&, const fs::path&,
                            const fs::path&) {
    return fail("face/motion analysis is not available yet");
}

}  // namespace vision
