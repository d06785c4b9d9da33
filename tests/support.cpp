#include "support.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>

#include "subprocess.h"

namespace testsupport {

TempDir::TempDir(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto base = fs::temp_directory_path();
    for (;;) {
        auto name = tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                    std::to_string(rd() % 100000);
        path_ = base / name;
        std::error_code ec;
        if (fs::create_directory(path_, ec)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

RunOutput run_to_end(const process::Launch& launch) {
    auto r = process::run_capture(launch);
    RunOutput out;
    if (!r) {
        out.err = r.error().joined();
        return out;
    }
    out.code = static_cast<int>(r->code);
    out.out = std::move(r->out);
    out.err = std::move(r->err);
    return out;
}

}  // namespace

RunOutput run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env) {
    process::Launch launch;
    launch.program = program;
    launch.args = args;
    launch.env = env;
    return run_to_end(launch);
}

RunOutput run_morvencal(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env,
                        const std::optional<fs::path>& cwd) {
    process::Launch launch;
    launch.program = MORVENCAL_BINARY;
    launch.args = args;
    launch.env = env;
    launch.cwd = cwd;
    return run_to_end(launch);
}

std::int64_t dead_pid() {
    process::Launch launch;
    launch.program = "sh";
    launch.args = {"-c", "exit 0"};
    auto child = process::Child::spawn(launch);
    EXPECT_TRUE(child);
    if (!child) return 0;
    const std::int64_t pid = child->pid();
    EXPECT_TRUE(child->wait());
    return pid;
}

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run_program("ffmpeg", full);
    ASSERT_EQ(r.code, 0) << "ffmpeg failed: " << r.err;
}

TinyDisk::TinyDisk(std::size_t kib, bool read_only) {
    if (::geteuid() != 0) {
        skip_ = "mounting a small tmpfs needs root";
        return;
    }
    auto r = run_program("mount", {"-t", "tmpfs", "-o", (read_only ? "ro,size=" : "size=") + std::to_string(kib) + "k",
                                   "tmpfs", util::path_text(dir_.path())});
    if (r.code != 0) {
        skip_ = "cannot mount a small tmpfs here: " + r.err;
        return;
    }
    mounted_ = true;
}

TinyDisk::~TinyDisk() {
    if (mounted_) (void)run_program("umount", {"-l", util::path_text(dir_.path())});
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

fs::path write_script(const fs::path& path, const std::string& body, bool executable) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
    return path;
}

void write_file(const fs::path& path, std::string_view text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void expect_golden(const std::string& name, const std::string& actual) {
    const fs::path path = fs::path(MORVENCAL_TESTS_DIR) / "golden" / name;
    if (const char* up = std::getenv("MORVENCAL_UPDATE_GOLDEN"); up && std::string(up) == "1") {
        write_file(path, actual);
        return;
    }
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(actual, read_file(path)) << name;
}

void install_vision_standin(const fs::path& root) {
    const fs::path script = root / "sidecars/vision/analyze.py";
    fs::create_directories(script.parent_path());
    fs::copy_file(standins_dir() / "vision/analyze.py", script, fs::copy_options::overwrite_existing);
    write_file(root / "models/vision/face_detection_yunet_2023mar.onnx", "placeholder, not a model");
}

void draw_face(const fs::path& png, int width, int height) {
    auto r = run_program(kSystemPython, {util::path_text(fs::path(MORVENCAL_TESTS_DIR) / "media/draw_face.py"),
                                         util::path_text(png), std::to_string(width), std::to_string(height)});
    ASSERT_EQ(r.code, 0) << "drawing a face failed: " << r.err;
}

fs::path standins_dir() { return fs::path(MORVENCAL_TESTS_DIR) / "standins"; }
fs::path source_dir() { return fs::path(MORVENCAL_SOURCE_DIR); }

void run_on_small_stack(const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    ASSERT_EQ(rc, 0) << "pthread_create";
    pthread_join(thread, nullptr);
}

tier::HardwareProfile six_threads() {
    tier::HardwareProfile hw;
    hw.cpu_threads = 6;
    return hw;
}

SegmentLengths::SegmentLengths(bool never) : old_(render::segment_tuning()) {
    render::segment_tuning().min_cut_seconds = never ? 1e9 : 1.0;
    render::segment_tuning().min_segment_seconds = 1.0;
}

SegmentLengths::~SegmentLengths() { render::segment_tuning() = old_; }

void write_ass_captions(const fs::path& path, int width, int height,
                        const std::vector<std::pair<double, double>>& shown, const std::string& text) {
    std::string ass = fmt::format(
        "[Script Info]\nScriptType: v4.00+\nPlayResX: {}\nPlayResY: {}\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
        "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
        "MarginL, MarginR, MarginV, Encoding\n"
        "Style: Default,DejaVu Sans,40,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,0,0,5,"
        "0,0,0,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
        width, height);
    auto stamp = [](double s) {
        const int cs = static_cast<int>(std::lround(s * 100));
        return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
    };
    for (const auto& [a, b] : shown) {
        ass += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}\n", stamp(a), stamp(b), text);
    }
    write_file(path, ass);
}

Config lossless_config() {
    Config cfg;
    cfg.render.width = 90;
    cfg.render.height = 160;
    cfg.render.encoder = "libx264";
    cfg.render.cq = 0;
    return cfg;
}

void write_blinking_captions(const fs::path& path, double seconds) {
    std::vector<std::pair<double, double>> shown;
    for (int cs = 0; cs < static_cast<int>(seconds * 100); cs += 14) shown.push_back({cs / 100.0, (cs + 7) / 100.0});
    write_ass_captions(path, 90, 160, shown);
}

std::vector<std::string> picture_hashes(const fs::path& video) {
    auto r = run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", util::path_text(video),
                                    "-map", "0:v:0", "-f", "framemd5", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    return framemd5_hashes(r.out);
}

std::vector<std::string> framemd5_hashes(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line.size() < 32) continue;
        out.push_back(line.substr(line.size() - 32));
    }
    return out;
}

void expect_same_pictures(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    EXPECT_EQ(got.size(), want.size());
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i < got.size() || i < want.size()) ADD_FAILURE() << "the pictures differ from frame " << i;
}

std::string sound_md5(const fs::path& video) {
    auto r = run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", util::path_text(video),
                                    "-map", "0:a:0", "-f", "md5", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

std::string first_sound_packet(const fs::path& video) {
    auto r = run_program("ffprobe", {"-v", "error", "-select_streams", "a:0", "-read_intervals", "%+#1",
                                     "-show_entries", "packet=pts_time", "-of", "csv=p=0", util::path_text(video)});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string out = r.out.substr(0, r.out.find('\n'));
    while (!out.empty() && (out.back() == ',' || out.back() == '\r')) out.pop_back();
    return out;
}

std::vector<std::int16_t> sound_samples(const fs::path& video) {
    auto r = run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", util::path_text(video),
                                    "-map", "0:a:0", "-af", "aresample=async=1:first_pts=0", "-ac", "1", "-ar",
                                    "48000", "-f", "s16le", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i + 1 < r.out.size(); i += 2) {
        samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(r.out[i]) |
                                                    static_cast<unsigned char>(r.out[i + 1]) << 8));
    }
    return samples;
}

namespace {

// Where the stream ("v:0", "a:0") of a file ends: its start plus its length.
double stream_end(const fs::path& video, const std::string& stream) {
    auto r = run_program("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                     "stream=start_time,duration", "-of", "csv=p=0", util::path_text(video)});
    EXPECT_EQ(r.code, 0) << r.err;
    double start = 0.0, seconds = 0.0;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "%lf,%lf", &start, &seconds), 2) << stream << ": " << r.out;
    return start + seconds;
}

}  // namespace

void expect_silent_until(const fs::path& video, double sound_at, bool heard) {
    const std::string first = first_sound_packet(video);
    EXPECT_LE(std::abs(std::atof(first.c_str())), 0.1) << "the sound's first packet is at " << first << " s";
    const auto samples = sound_samples(video);
    // Loud: a tone or speech; quiet: what AAC makes of digital silence.
    constexpr int kLoud = 1000, kQuiet = 16;
    std::size_t onset = 0;
    while (onset < samples.size() && std::abs(static_cast<int>(samples[onset])) <= kLoud) ++onset;
    // The sound fades in from `sound_at`; AAC may smear its onset over one
    // frame of 1024 samples before it.
    const auto quiet_until = static_cast<std::size_t>(std::max(sound_at - 0.03, 0.0) * 48000.0);
    EXPECT_GT(samples.size(), quiet_until) << "the sound stops before " << sound_at << " s";
    int loudest = 0;
    for (std::size_t i = 0; i < std::min(quiet_until, samples.size()); ++i) {
        loudest = std::max(loudest, std::abs(static_cast<int>(samples[i])));
    }
    EXPECT_LE(loudest, kQuiet) << "the sound before " << sound_at << " s is not silence";
    const double onset_at = static_cast<double>(onset) / 48000.0;
    if (heard) {
        EXPECT_LT(onset, samples.size()) << "no sound is ever heard";
        EXPECT_GE(onset_at, sound_at - 0.03) << "a sound is heard at " << onset_at << " s";
    } else {
        EXPECT_EQ(onset, samples.size()) << "a sound is heard at " << onset_at << " s";
    }
    EXPECT_LE(stream_end(video, "a:0"), stream_end(video, "v:0") + 1e-3) << "the sound ends after the picture";
}

FrameTimes frame_times(const fs::path& video) {
    FrameTimes t;
    auto tb = run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base",
                                      "-of", "csv=p=0", util::path_text(video)});
    EXPECT_EQ(tb.code, 0) << tb.err;
    t.time_base = tb.out.substr(0, tb.out.find('\n'));
    auto r = run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts", "-of",
                                     "csv=p=0", util::path_text(video)});
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) t.pts.push_back(std::atoll(line.c_str()));
    }
    std::sort(t.pts.begin(), t.pts.end());
    return t;
}

}  // namespace testsupport
