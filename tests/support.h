// Shared test helpers: temporary folders, running the built program, small
// media generated with ffmpeg's lavfi sources, scoped environment variables,
// stand-in scripts and golden-file comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hook.h"
#include "render_segments.h"
#include "tier.h"
#include "util.h"

namespace testsupport {

// A fresh folder under the system temp dir, removed when the object dies.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "mc");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

struct RunOutput {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the built morvencal with the given arguments (argument vector, no
// shell), optional extra environment and working folder.
RunOutput run_morvencal(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {},
                        const std::optional<fs::path>& cwd = std::nullopt);

// Runs any program to its end and returns its exit code and output.
RunOutput run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env = {});

// The id of a process that has ended (a child started and reaped here).
std::int64_t dead_pid();

// Runs ffmpeg with "-hide_banner -loglevel error -y" and the given arguments;
// fails the current test when ffmpeg fails.
void ffmpeg(const std::vector<std::string>& args);

// Sets an environment variable (or removes it, for nullopt) for one scope,
// so children started meanwhile inherit it, and puts the old state back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Writes "#!/bin/sh\n" + body to path (and its parent folders) with mode 0755,
// or 0644 when not executable: a stand-in for a tool that must fail or
// misbehave in a way the real one cannot be made to.
fs::path write_script(const fs::path& path, const std::string& body, bool executable = true);

// Writes a small file and its parent folders.
void write_file(const fs::path& path, std::string_view text);
std::string read_file(const fs::path& path);
// How many times `part` stands in `text`, overlapping ones too.
std::size_t count_of(const std::string& text, const std::string& part);

// Compares with tests/golden/<name>; MORVENCAL_UPDATE_GOLDEN=1 rewrites the
// file instead (review the diff before keeping it).
void expect_golden(const std::string& name, const std::string& actual);

// Debian's interpreter, which sees python3-opencv (a python3 earlier on PATH may not).
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Puts the face/motion sidecar stand-in where the program looks for the
// sidecar under `root`, and a placeholder file at the face-model path the
// program checks (the stand-in needs no model).
void install_vision_standin(const fs::path& root);

// Makes `work_dir` the results folder of `clip` as a run's first write does:
// its "probe.json", naming the clip as the project under `root` stores it.
// Records put there ahead of a run are then this clip's; a folder without
// one is a folder of the user's. Fails the current test when it cannot.
void own_results_folder(const fs::path& work_dir, const fs::path& clip, const fs::path& root);

// Stores `plans` in "hook.json" as a run's hook choice leaves them: beside
// the record of the settings they were chosen for (the default edit settings
// and `variants` cuts), without which a run chooses the hooks again.
Status store_hook_choice(const fs::path& hook_json, const std::vector<hook::HookPlan>& plans,
                         std::size_t variants = 1);

// Writes a PNG of a cartoon face (found by OpenCV's Haar cascade) filling a
// width x height picture; fails the current test when that does not work.
void draw_face(const fs::path& png, int width, int height);

// Runs `fn` to its end on a thread whose stack is as small as the main
// thread's on Windows (1 MB), so a deep recursion shows up here as a crash.
void run_on_small_stack(const std::function<void()>& fn);
template <class F>
auto on_small_stack(F&& fn) {
    std::optional<decltype(fn())> out;
    run_on_small_stack([&] { out.emplace(fn()); });
    return std::move(*out);
}

// A tmpfs of `kib` KiB mounted on a fresh folder for one scope: a real full
// disk, another file system than the temp dir's, or (`read_only`) one that
// refuses every write, root's too. With `type` "ramfs" it is a file system
// that keeps no making time of its files (as ext2/ext3 with small inodes),
// and no size limit. Mounting needs root; where it cannot be done,
// `skip_reason()` says why and the test skips with it.
class TinyDisk {
public:
    explicit TinyDisk(std::size_t kib, bool read_only = false, const std::string& type = "tmpfs");
    ~TinyDisk();
    TinyDisk(const TinyDisk&) = delete;
    TinyDisk& operator=(const TinyDisk&) = delete;
    const std::optional<std::string>& skip_reason() const { return skip_; }
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_{"disk"};
    bool mounted_ = false;
    std::optional<std::string> skip_;
};

// A machine of six logical processors: a cut long enough for segments is
// rendered in three.
tier::HardwareProfile six_threads();

// Lowers the segmented render's lengths for one scope, so a few seconds split
// into segments; `never` keeps every cut in one call.
class SegmentLengths {
public:
    explicit SegmentLengths(bool never = false);
    ~SegmentLengths();
    SegmentLengths(const SegmentLengths&) = delete;
    SegmentLengths& operator=(const SegmentLengths&) = delete;

private:
    render::SegmentTuning old_;
};

// Captions as a layout burns them, for a width x height frame: one style of
// big white words in the middle, and the events with `text` shown from each
// pair's first to its second time (seconds).
void write_ass_captions(const fs::path& path, int width, int height,
                        const std::vector<std::pair<double, double>>& shown, const std::string& text = "WWW");

// ---- what a rendered cut holds, to compare the segmented cut with the one call's

// A tiny lossless render (90x160, libx264 at quality 0): its decoded
// pictures are exactly what the filter graph made.
Config lossless_config();

// A hook of `seconds` from `start` of the source, joined to the body's
// start by `transition`, with the default hold and fades.
render::HookJoin default_hook_join(const std::string& transition, double start, double seconds);

// Captions for a 90x160 frame that come and go every 70 ms, a rhythm no
// frame rate shares: a frame shown a tick off its time shows or hides one.
void write_blinking_captions(const fs::path& path, double seconds);

// The md5 of every decoded picture of the first video stream, in order.
std::vector<std::string> picture_hashes(const fs::path& video);
// The hashes of ffmpeg's framemd5 output, in order.
std::vector<std::string> framemd5_hashes(const std::string& text);
// Fails the current test where two lists of picture hashes part, naming the first frame that differs.
void expect_same_pictures(const std::vector<std::string>& got, const std::vector<std::string>& want);
// The md5 of the first sound stream, decoded.
std::string sound_md5(const fs::path& video);
// The first sound packet's time as ffprobe writes it ("-0.021333").
std::string first_sound_packet(const fs::path& video);
// The first sound stream decoded to 16-bit mono samples at 48 kHz from the
// file's start, silence standing in before a late first packet.
std::vector<std::int16_t> sound_samples(const fs::path& video);
// Fails the current test unless the video's sound starts with it (its first
// packet within 0.1 s of 0 s), is silent until `sound_at` seconds and
// heard after it (or, without `heard`, never), and ends no later than its
// picture: a cut hooked where the source has no sound, its body's sound
// coming in after the hook.
void expect_silent_until(const fs::path& video, double sound_at, bool heard);

// ---- sound against picture, measured on the recording itself

// A recording of one-frame flashes on a dark picture, a short beep starting
// on each flash, at irregular steps so that no shift of the sound lines the
// beeps up with other flashes. Where the recorder wrote no sound (`silent`,
// seconds of the picture) its packets are left out, as a late device or a
// dropped microphone leaves them; the flashes there are grey, not white.
struct FlashBeepSource {
    std::string rate = "30";  // frames per second, "num" or "num/den"
    double seconds = 8.0;
    std::vector<std::pair<double, double>> silent;
    // MPEG-4 pictures in order and PCM sound, as an older camera's AVI
    // holds them (not H.264 with B-frames and AAC, as a recorder writes).
    bool older_codecs = false;
    // Frames from one keyframe to the next, exactly: none at the flashes,
    // which x264 would take for scene cuts. 0: every 15 frames, and at the flashes.
    int keyframe_frames = 0;
    // Keyframes at these seconds only, as a recorder that waits for a scene
    // change writes them far apart (with `keyframe_frames` 0).
    std::vector<double> keyframes;
    // Every frame also tells its number, below the flashes' strip (as
    // moment_reads_test reads it); the strip is dark but at the flashes.
    bool numbered = false;
    // Each flash, with its beep, moved 0, 1 or 2 frames later in turn: the
    // flashes fall on every phase of a third of the recording's rate, so a
    // cut that keeps one frame in three keeps about a third of them
    // wherever its frames start.
    bool phased = false;
};
// The ffmpeg arguments (after "-hide_banner -loglevel error -y") that write it to `out`.
std::vector<std::string> flash_beep_args(const FlashBeepSource& source, const std::string& out);

// Each white flash of a cut against the beep that starts nearest to it, in
// seconds of the cut; a flash with no beep at all has none.
struct FlashOffset {
    double flash = 0.0;
    std::optional<double> beep;
};
struct SyncMeasure {
    std::vector<FlashOffset> white;
    std::vector<double> grey;   // flashes of a stretch without sound
    std::vector<double> beeps;  // every beep's onset
};
// Where a sound starts to be heard after a tenth of a second of quiet, in
// seconds from the file's start (as sound_samples decodes it).
std::vector<double> sound_onsets(const fs::path& video);
// Measures a cut of a flash-and-beep source: its flashes from the decoded
// picture's top strip (clear of the captions), its beeps from the decoded
// sound.
SyncMeasure measure_sync(const fs::path& video);
// Fails the current test unless every white flash of the cut has a beep
// starting within `tolerance` seconds of it, and every beep a white flash,
// leaving out what lies in `ignored` (the join's fades). The failure lists
// every flash with its beep's offset (beep minus flash). A cut at a lower
// rate than the recording's keeps only some of its one-frame flashes
// (`flashes_dropped`): a beep then needs no flash, but every flash kept
// still needs its beep.
void expect_in_step(const fs::path& video, const std::vector<std::pair<double, double>>& ignored,
                    double tolerance = 0.045, bool flashes_dropped = false);

// The video with its sound as a player plays it, written into `dir`: sample
// after sample from the sound's start, whatever the times of its packets say
// (an MP4 keeps a stretch without packets only as one long sample time).
fs::path as_played(const fs::path& video, const fs::path& dir);

// The presentation times of the first video stream's frames, in order, in its time base.
struct FrameTimes {
    std::string time_base;
    std::vector<std::int64_t> pts;
    bool operator==(const FrameTimes&) const = default;
};
FrameTimes frame_times(const fs::path& video);

// The folder of stand-ins for outside programs.
fs::path standins_dir();
fs::path source_dir();

}  // namespace testsupport
