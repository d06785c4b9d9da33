/*
 * Helpers for tests of the program: temporary folders, child processes run to completion with
 * their output captured, and scoped overrides of environment variables, disk mounts and render
 * tuning, each undone by its destructor. There are also file, script and golden-file helpers. The
 * media helpers build and inspect clips through ffmpeg and ffprobe. flash_beep_args makes a clip
 * in which each beep sits on a flashing frame. measure_sync reads one brightness byte per frame
 * and finds sound onsets in 48 kHz mono samples (sound_onsets over sound_samples). expect_in_step
 * and expect_silent_until turn those measurements into gtest expectations.
 */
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

#include "edit.h"
#include "probe.h"
#include "render_grid.h"
#include "subprocess.h"

namespace testsupport {

// Retries until create_directory reports that it made a new folder. The name joins the tag, the
// process id, a process-wide counter and a random number, so concurrent test processes and several
// instances in one process pick distinct names.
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

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// A launch that fails yields its joined error text in err, and code keeps RunOutput's default.
// Otherwise the child's exit code and both captured streams are moved into the result.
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

// Runs the binary named by the build's MORVENCAL_BINARY macro, optionally from another working
// folder.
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

// The child is waited for before returning, so the id names a process that has already exited. If
// spawning fails, a non-fatal failure is recorded and 0 is returned.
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
    // -nostdin keeps ffmpeg from reading the terminal and -y lets it overwrite outputs. The
    // caller's arguments follow these flags.
    std::vector<std::string> full{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run_program("ffmpeg", full);
    // ASSERT in a void helper only returns from this helper; the calling test goes on unless it
    // checks for fatal failures.
    ASSERT_EQ(r.code, 0) << "ffmpeg failed: " << r.err;
}

// Without root, or when mount fails, skip_ holds the reason instead of failing the test. The
// filesystem type is also passed as the mount source. For example, kib=64 with read_only gives "-o
// ro,size=64k".
TinyDisk::TinyDisk(std::size_t kib, bool read_only, const std::string& type) {
    if (::geteuid() != 0) {
        skip_ = "mounting a small " + type + " needs root";
        return;
    }
    auto r = run_program("mount", {"-t", type, "-o", (read_only ? "ro,size=" : "size=") + std::to_string(kib) + "k",
                                   type, util::path_text(dir_.path())});
    if (r.code != 0) {
        skip_ = "cannot mount a small " + type + " here: " + r.err;
        return;
    }
    // Set only after a successful mount, so the destructor unmounts only what this object mounted.
    mounted_ = true;
}

TinyDisk::~TinyDisk() {
    // A lazy unmount detaches even while files are open, and its result is ignored. The destructor
    // body runs before members are destroyed, so this happens before dir_ is cleaned up.
    if (mounted_) (void)run_program("umount", {"-l", util::path_text(dir_.path())});
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// A variable that was unset before is unset again. Two objects on the same name restore correctly
// only when destroyed in reverse order.
ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

fs::path write_script(const fs::path& path, const std::string& body, bool executable) {
    write_file(path, "#!/bin/sh\n" + body);
    // 0644 lets tests give a script that exists but cannot be executed.
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
    return path;
}

// Missing parent folders are created first. Binary mode writes the bytes unchanged, and write
// errors are not reported.
void write_file(const fs::path& path, std::string_view text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Searching again from at + 1 counts overlapping matches: "aaa" holds "aa" twice. An empty part
// matches at every position, counting text.size() + 1.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// With MORVENCAL_UPDATE_GOLDEN set to exactly "1", the actual text becomes the new golden file and
// the check passes. Otherwise the file must exist and match byte for byte.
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
    // Only the file's presence at this path matters here; its contents are plain text.
    write_file(root / "models/vision/face_detection_yunet_2023mar.onnx", "placeholder, not a model");
}

// Probes the clip, replaces its source with util::stored_clip_text's form of the clip for root,
// and writes the result as probe.json in the work folder.
void own_results_folder(const fs::path& work_dir, const fs::path& clip, const fs::path& root) {
    auto media = probe::probe_media(clip);
    ASSERT_TRUE(media) << media.error().joined();
    media->source = util::stored_clip_text(clip, root);
    ASSERT_TRUE(util::write_json(work_dir / "probe.json", probe::serialize_media_info(*media)));
}

Status store_hook_choice(const fs::path& hook_json, const std::vector<hook::HookPlan>& plans,
                         std::size_t variants) {
    // Stops at the first failing Status, so made_for is written only after the plans are.
    if (auto st = hook::write_plans(hook_json, plans); !st) return st;
    return hook::write_made_for(hook_json, hook::made_for(config::default_config(), variants));
}

void draw_face(const fs::path& png, int width, int height) {
    auto r = run_program(kSystemPython, {util::path_text(fs::path(MORVENCAL_TESTS_DIR) / "media/draw_face.py"),
                                         util::path_text(png), std::to_string(width), std::to_string(height)});
    ASSERT_EQ(r.code, 0) << "drawing a face failed: " << r.err;
}

fs::path standins_dir() { return fs::path(MORVENCAL_TESTS_DIR) / "standins"; }
fs::path source_dir() { return fs::path(MORVENCAL_SOURCE_DIR); }

// Runs fn on a new thread with a 1 MiB stack and waits for it, so fn only needs to live for this
// call. pthread takes a void*, so fn's address loses its const; the thread body only calls it.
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

// Only the thread count is set; every other field keeps HardwareProfile's defaults.
tier::HardwareProfile six_threads() {
    tier::HardwareProfile hw;
    hw.cpu_threads = 6;
    return hw;
}

// Copies the whole tuning struct before changing it. With never set, the minimum cut length is 1e9
// seconds, far longer than any test clip.
SegmentLengths::SegmentLengths(bool never) : old_(render::segment_tuning()) {
    render::segment_tuning().min_cut_seconds = never ? 1e9 : 1.0;
    render::segment_tuning().min_segment_seconds = 1.0;
}

// Restores the saved copy, undoing any other tuning changes made while this object lived.
SegmentLengths::~SegmentLengths() { render::segment_tuning() = old_; }

// PlayResX and PlayResY match the video size. Each shown stretch becomes one Dialogue line with
// the same text and the Default style.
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
    // Rounds to centiseconds, then formats as h:mm:ss.cc. For example, 3725.456 s gives cs 372546
    // and "1:02:05.46".
    auto stamp = [](double s) {
        const int cs = static_cast<int>(std::lround(s * 100));
        return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
    };
    for (const auto& [a, b] : shown) {
        ass += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}\n", stamp(a), stamp(b), text);
    }
    write_file(path, ass);
}

// A small portrait frame of 90×160 with the libx264 encoder and a cq of 0.
Config lossless_config() {
    Config cfg;
    cfg.render.width = 90;
    cfg.render.height = 160;
    cfg.render.encoder = "libx264";
    cfg.render.cq = 0;
    return cfg;
}

// Fills the fade and hold times from a default Config through edit's functions, so tests follow
// changes to those defaults.
render::HookJoin default_hook_join(const std::string& transition, double start, double seconds) {
    render::HookJoin join;
    join.transition = transition;
    join.hook_start = start;
    join.hook_seconds = seconds;
    join.hold_secs = edit::hold_seconds(Config{});
    join.fade_secs = edit::fade_seconds(Config{});
    join.audio_fade_secs = edit::audio_fade_seconds(Config{});
    return join;
}

void write_blinking_captions(const fs::path& path, double seconds) {
    std::vector<std::pair<double, double>> shown;
    // A caption starts every 14 cs and stays up for 7 cs. For seconds=0.5 the starts are 0, 14, 28
    // and 42 cs, giving 0–0.07, 0.14–0.21, 0.28–0.35 and 0.42–0.49 s.
    for (int cs = 0; cs < static_cast<int>(seconds * 100); cs += 14) shown.push_back({cs / 100.0, (cs + 7) / 100.0});
    write_ass_captions(path, 90, 160, shown);
}

std::vector<std::string> picture_hashes(const fs::path& video) {
    // The framemd5 muxer writes one line per decoded frame of the first video stream, ending with
    // the frame's hash.
    auto r = run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", util::path_text(video),
                                    "-map", "0:v:0", "-f", "framemd5", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    return framemd5_hashes(r.out);
}

// Comment and blank lines are skipped, as are lines shorter than 32 characters. The last 32
// characters of each remaining line are taken as the hash.
std::vector<std::string> framemd5_hashes(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line.size() < 32) continue;
        out.push_back(line.substr(line.size() - 32));
    }
    return out;
}

// Only the first differing index is reported, plus the size mismatch. For example, two 10-frame
// lists that first differ at index 4 report "from frame 4".
void expect_same_pictures(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    EXPECT_EQ(got.size(), want.size());
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i < got.size() || i < want.size()) ADD_FAILURE() << "the pictures differ from frame " << i;
}

std::string sound_md5(const fs::path& video) {
    // The md5 muxer's output is returned raw, so it is compared as a whole string.
    auto r = run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", util::path_text(video),
                                    "-map", "0:a:0", "-f", "md5", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

std::string first_sound_packet(const fs::path& video) {
    // "%+#1" reads just one packet. csv=p=0 can leave a trailing comma, and CRs are stripped too,
    // leaving just the time text.
    auto r = run_program("ffprobe", {"-v", "error", "-select_streams", "a:0", "-read_intervals", "%+#1",
                                     "-show_entries", "packet=pts_time", "-of", "csv=p=0", util::path_text(video)});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string out = r.out.substr(0, r.out.find('\n'));
    while (!out.empty() && (out.back() == ',' || out.back() == '\r')) out.pop_back();
    return out;
}

std::vector<std::int16_t> sound_samples(const fs::path& video) {
    // Resampling with async=1:first_pts=0 fills gaps and starts at time zero, so sample i plays at
    // i / 48000 seconds.
    auto r = run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", util::path_text(video),
                                    "-map", "0:a:0", "-af", "aresample=async=1:first_pts=0", "-ac", "1", "-ar",
                                    "48000", "-f", "s16le", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::int16_t> samples;
    // Two bytes form one little-endian sample, and an odd last byte is dropped. Bytes 0x34, 0x12
    // give 4660; 0xFF, 0xFF give -1.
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
    // When ffprobe prints N/A for either field, fewer than two values parse, the expectation
    // fails, and the unparsed parts stay 0.
    EXPECT_EQ(std::sscanf(r.out.c_str(), "%lf,%lf", &start, &seconds), 2) << stream << ": " << r.out;
    return start + seconds;
}

}  // namespace

void expect_silent_until(const fs::path& video, double sound_at, bool heard) {
    const std::string first = first_sound_packet(video);
    // The sound must start at a timestamp within 0.1 s of zero, or sample indices would not match
    // clip time.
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
        // Unheard sound means no sample anywhere exceeds kLoud.
        EXPECT_EQ(onset, samples.size()) << "a sound is heard at " << onset_at << " s";
    }
    // A sound held with silence to the picture's end is encoded in whole AAC
    // frames of 1024 samples: its last one may reach past the last picture.
    EXPECT_LE(stream_end(video, "a:0"), stream_end(video, "v:0") + 1024.0 / 48000.0 + 1e-3)
        << "the sound ends after the picture";
}

namespace {

// Frames per second of "num" or "num/den" as its two whole numbers.
std::pair<std::int64_t, std::int64_t> rate_parts(const std::string& rate) {
    // A bare "30" becomes "30/1". An unparsable rate records a failure and falls back to 1/1 so
    // the caller can go on.
    const auto parts = render::parse_rate(rate.find('/') == std::string::npos ? rate + "/1" : rate);
    EXPECT_TRUE(parts) << "not a frame rate: " << rate;
    return parts.value_or(std::pair<std::int64_t, std::int64_t>{1, 1});
}

// Both ends count, widened by margin. An empty list holds nothing.
bool within(double t, const std::vector<std::pair<double, double>>& stretches, double margin) {
    return std::any_of(stretches.begin(), stretches.end(),
                       [&](const auto& s) { return t >= s.first - margin && t <= s.second + margin; });
}

// Builds a sum such as "eq(n,3)+eq(n,10)", which is nonzero only on the listed frames.
std::string frame_list(const std::vector<std::int64_t>& frames) {
    std::string out;
    for (const auto n : frames) out += fmt::format("{}eq(n,{})", out.empty() ? "" : "+", n);
    return out;
}

}  // namespace

std::vector<std::string> flash_beep_args(const FlashBeepSource& source, const std::string& out) {
    const auto [num, den] = rate_parts(source.rate);
    // Steps no two of which add up to another's multiple within a beep's
    // length: a sound shifted by one or a few of them meets no flash.
    constexpr double kSteps[] = {0.55, 0.7, 0.85, 0.6, 0.75, 0.95, 0.65, 0.8};
    std::vector<std::int64_t> white, grey;
    std::string beeps;
    std::size_t k = 0;
    // Each beep time is snapped to the nearest frame, and the beep then starts exactly at that
    // frame's time. k is bumped only after each step, so with phased the first beep gets +0
    // frames, the second +1, the third +2. With rate "30", t=0.3 lands on frame 9 at 0.3 s.
    for (double t = 0.3; t < source.seconds - 0.2; t += kSteps[k++ % std::size(kSteps)]) {
        const auto n = static_cast<std::int64_t>(std::llround(t * static_cast<double>(num) / static_cast<double>(den))) +
                       (source.phased ? static_cast<std::int64_t>(k % 3) : 0);
        const double at = static_cast<double>(n * den) / static_cast<double>(num);
        (within(at, source.silent, 0.05) ? grey : white).push_back(n);
        beeps += fmt::format("{}between(t,{:.6f},{:.6f})", beeps.empty() ? "" : "+", at, at + 0.06);
    }
    std::string picture = fmt::format("color=c=0x181818:s=160x90:r={}:d={}", source.rate, source.seconds);
    // Where the frames tell their numbers, the flashes light the top strip only.
    const std::string box = source.numbered ? "x=0:y=0:w=iw:h=16:" : "";
    if (source.numbered) {
        // Each frame's luma counts N mod 30 and its cb counts N/30, so the frame number can be
        // read from its colour. The top strip is then repainted dark so flashes there stand alone.
        picture += ",format=yuv420p,geq=lum='16+7*mod(N,30)':cb='16+8*floor(N/30)':cr=128,"
                   "drawbox=x=0:y=0:w=iw:h=16:c=0x181818:t=fill";
    }
    if (!white.empty()) picture += fmt::format(",drawbox={}c=white:t=fill:enable='{}'", box, frame_list(white));
    if (!grey.empty()) picture += fmt::format(",drawbox={}c=0x909090:t=fill:enable='{}'", box, frame_list(grey));
    std::vector<std::string> a{"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i",
                               fmt::format("aevalsrc='0.5*sin(2*PI*1000*t)*({})':s=48000:d={}", beeps, source.seconds)};
    // Frames dropped whole keep the others' times: the file has no packets there.
    if (!source.silent.empty()) {
        std::string keep;
        for (const auto& [from, to] : source.silent) {
            // The product is 1 only for samples outside every silent stretch.
            keep += fmt::format("{}not(between(t,{},{}))", keep.empty() ? "" : "*", from, to);
        }
        a.insert(a.end(), {"-af", fmt::format("aselect='{}'", keep)});
    }
    // keyframe_frames > 0 fixes the interval. An explicit keyframe list raises it to 100000, so
    // only the forced times become keyframes. Otherwise it is 15.
    const std::string gop = std::to_string(source.keyframe_frames > 0 ? source.keyframe_frames
                                           : source.keyframes.empty() ? 15
                                                                      : 100000);
    a.insert(a.end(), {"-map", "0:v", "-map", "1:a", "-g", gop, "-pix_fmt", "yuv420p"});
    // keyint_min equal to the interval, with scene cuts off, makes keyframes land exactly every
    // gop frames.
    if (source.keyframe_frames > 0) a.insert(a.end(), {"-keyint_min", gop, "-x264-params", "scenecut=0"});
    if (!source.keyframes.empty()) {
        std::string times;
        for (const double t : source.keyframes) times += fmt::format("{}{}", times.empty() ? "" : ",", t);
        a.insert(a.end(), {"-force_key_frames", times, "-x264-params", "scenecut=0"});
    }
    if (source.older_codecs) {
        a.insert(a.end(), {"-c:v", "mpeg4", "-q:v", "3", "-c:a", "pcm_s16le", out});
    } else {
        // Two B-frames make the packet order differ from the display order.
        a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-c:a", "aac", out});
    }
    return a;
}

fs::path as_played(const fs::path& video, const fs::path& dir) {
    const fs::path played = dir / ("played_" + util::path_text(video.stem()) + ".mkv");
    // The video is copied. asetpts gives each audio frame a time from the count of samples before
    // it plus the start, so gaps in the audio's timestamps close up.
    ffmpeg({"-i", util::path_text(video), "-map", "0:v:0", "-map", "0:a:0", "-c:v", "copy", "-af",
            "asetpts=N/SR/TB+STARTPTS", "-c:a", "pcm_s16le", util::path_text(played)});
    return played;
}

// An onset is a loud sample after at least 4800 quiet samples, i.e. 0.1 s. quiet starts full, so a
// loud first sample counts. A 1 kHz tone is never quiet that long mid-beep, and beeps are at least
// 0.55 s apart, so each beep yields one onset.
std::vector<double> sound_onsets(const fs::path& video) {
    // Loud: a beep or lavfi's sine, whose peak is an eighth of full scale.
    constexpr int kLoud = 2000;
    constexpr std::size_t kQuietRun = 4800;
    const auto samples = sound_samples(video);
    std::vector<double> onsets;
    std::size_t quiet = kQuietRun;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(static_cast<int>(samples[i])) <= kLoud) {
            ++quiet;
            continue;
        }
        if (quiet >= kQuietRun) onsets.push_back(static_cast<double>(i) / 48000.0);
        quiet = 0;
    }
    return onsets;
}

SyncMeasure measure_sync(const fs::path& video) {
    const std::string path = util::path_text(video);
    auto luma = run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-map", "0:v:0",
                                       "-vf", "crop=iw:ih/8:0:0,scale=1:1,format=gray", "-f", "rawvideo", "-"});
    EXPECT_EQ(luma.code, 0) << luma.err;
    auto times = run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=best_effort_timestamp_time", "-of", "csv=p=0", path});
    EXPECT_EQ(times.code, 0) << times.err;
    std::vector<double> at;
    std::istringstream lines(times.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) at.push_back(std::atof(line.c_str()));
    }
    // The two lists are paired by index, so they must have one entry per frame each.
    EXPECT_EQ(at.size(), luma.out.size()) << "frames timed and frames decoded differ";
    SyncMeasure m;
    // A flash is one bright frame between dark ones: the dip through white
    // at the join lasts several frames and ramps.
    const auto level = [&](std::size_t i) { return static_cast<unsigned char>(luma.out[i]); };
    for (std::size_t i = 0; i < luma.out.size() && i < at.size(); ++i) {
        // Neighbours below 60 and the frame at least 100 make a flash. At 200 or more it is white,
        // otherwise grey.
        const bool alone = (i == 0 || level(i - 1) < 60) && (i + 1 == luma.out.size() || level(i + 1) < 60);
        if (!alone || level(i) < 100) continue;
        if (level(i) >= 200) {
            m.white.push_back({at[i], std::nullopt});
        } else {
            m.grey.push_back(at[i]);
        }
    }
    m.beeps = sound_onsets(video);
    for (auto& f : m.white) {
        for (const double b : m.beeps) {
            // Keeps the closest beep; on a tie the earlier one stays.
            if (!f.beep || std::abs(b - f.flash) < std::abs(*f.beep - f.flash)) f.beep = b;
        }
    }
    return m;
}

// Each white flash outside ignored needs a beep within tolerance, and more than two must be
// checked. Unless flashes_dropped is set, each beep must also lie near some flash. A flash at
// 1.000 s with a beep at 1.012 s is reported as " 1.000s:+12ms".
void expect_in_step(const fs::path& video, const std::vector<std::pair<double, double>>& ignored, double tolerance,
                    bool flashes_dropped) {
    const SyncMeasure m = measure_sync(video);
    std::string offsets, wrong;
    std::size_t checked = 0;
    for (const auto& f : m.white) {
        if (within(f.flash, ignored, 0.0)) continue;
        ++checked;
        const std::string said =
            f.beep ? fmt::format(" {:.3f}s:{:+.0f}ms", f.flash, (*f.beep - f.flash) * 1000.0) : fmt::format(" {:.3f}s:none", f.flash);
        offsets += said;
        if (!f.beep || std::abs(*f.beep - f.flash) > tolerance) wrong += said;
    }
    EXPECT_GT(checked, 2u) << "too few flashes to measure";
    // A beep by a grey flash is a recorder's sound running into its silence
    // by part of a packet; anywhere else a beep is the sound out of place,
    // unless its flash may have been left out with its frame.
    for (const double b : flashes_dropped ? std::vector<double>{} : m.beeps) {
        if (within(b, ignored, 0.0)) continue;
        const bool by_white = std::any_of(m.white.begin(), m.white.end(),
                                          [&](const FlashOffset& f) { return std::abs(b - f.flash) <= tolerance; });
        const bool by_grey =
            std::any_of(m.grey.begin(), m.grey.end(), [&](double g) { return std::abs(b - g) <= tolerance; });
        if (!by_white && !by_grey) wrong += fmt::format(" beep at {:.3f}s by no flash", b);
    }
    EXPECT_EQ(wrong, "") << "flash:offset of the beep nearest to it:" << offsets;
}

FrameTimes frame_times(const fs::path& video) {
    FrameTimes t;
    auto tb = run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base",
                                      "-of", "csv=p=0", util::path_text(video)});
    EXPECT_EQ(tb.code, 0) << tb.err;
    // Only the first line of ffprobe's output is kept as the time base text.
    t.time_base = tb.out.substr(0, tb.out.find('\n'));
    auto r = run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts", "-of",
                                     "csv=p=0", util::path_text(video)});
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) t.pts.push_back(std::atoll(line.c_str()));
    }
    // Packets come in decode order, which B-frames reorder, so the pts are sorted into display
    // order.
    std::sort(t.pts.begin(), t.pts.end());
    return t;
}

}  // namespace testsupport
