// The moving and the still preview: a few seconds (or one frame) of a clip
// through the same audio, speech, vision, framing, caption and render steps
// as `run`, all inside one preview folder of the work folder.
#include "preview.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "asr.h"
#include "audio.h"
#include "ffcmd.h"
#include "probe.h"
#include "progress.h"
#include "reframe.h"
#include "render.h"
#include "render_grid.h"
#include "snap.h"
#include "subprocess.h"
#include "subtitle.h"
#include "tier.h"
#include "transcript.h"
#include "vision.h"
#include "worklock.h"

namespace preview {

namespace {

fs::path preview_dir(const fs::path& root, const Config& cfg) { return config::work_dir(cfg, root) / "_preview"; }

// The preview folder, emptied first when `emptied`. A link at its name is
// replaced by a folder of the preview's own, never written through: its
// files and the emptying of its stills folder would land wherever it leads.
// remove_all takes a link away as the link itself.
Status make_preview_dir(const fs::path& dir, bool emptied) {
    std::error_code ec;
    if (emptied || fs::symlink_status(dir, ec).type() == fs::file_type::symlink) fs::remove_all(dir, ec);
    return util::create_own_dir(dir);
}

// What ffmpeg writes for these extensions holds what the preview is: a
// picture for the still; an H.264 picture with AAC sound for the moving one.
constexpr std::string_view kPictureTypes[] = {"jpg", "jpeg", "png"};
constexpr std::string_view kVideoTypes[] = {"mp4", "mov", "mkv"};
// A still asked for at a moving preview's name (a caller that keeps one path
// for both) is the same JPEG picture, at exactly that name.
constexpr std::string_view kStillTypes[] = {"jpg", "jpeg", "png", "mp4"};

// The output's extension in lower case, without its dot.
std::string output_type(const fs::path& output) {
    std::string ext = util::to_lower(util::path_text(output.filename().extension()));
    if (!ext.empty()) ext.erase(0, 1);
    return ext;
}

// Whether `output`'s extension is one of `types`.
template <std::size_t N>
bool of_type(const fs::path& output, const std::string_view (&types)[N]) {
    return std::find(std::begin(types), std::end(types), output_type(output)) != std::end(types);
}

template <std::size_t N>
std::string listed(const std::string_view (&types)[N]) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) text += fmt::format("{}.{}", i == 0 ? "" : i + 1 == N ? " or " : ", ", types[i]);
    return text;
}

// The preview is made inside the preview folder, under a name of its own
// with the output's kind, so that nothing but the finished file ever lands
// beside the output.
fs::path made_path(const fs::path& dir, const fs::path& output, std::string_view name) {
    return dir / util::path_from_utf8(std::string(name) + "." + output_type(output));
}

// The finished file takes the output's place. Across file systems it is
// copied beside the output first, under this process's temporary name, noted
// in the work folder while it exists: outside the project a name alone cannot
// tell a killed preview's copy from a file of the user's.
Status move_into_place(const fs::path& work, const fs::path& made, const fs::path& output) {
    std::error_code ec;
    fs::rename(made, output, ec);
    if (!ec) return {};
    if (ec != std::errc::cross_device_link) return fail(AppError::from_os(ec));
    const fs::path temp = util::own_part_path(output);
    // A file already at the copy's name is not this preview's to remove. The
    // copy is noted as the file made here, before a byte goes into it.
    Status done = util::claim_temp_file(temp);
    if (done) {
        done = worklock::note_piece(work, temp, process::current_pid());
        if (done) done = util::copy_file(made, temp);
        if (done) done = render::replace_output(temp, output);
        if (!done) fs::remove(temp, ec);
    }
    worklock::drop_piece(work, temp);
    fs::remove(made, ec);
    return done;
}

// The output's missing folders are made only for a finished file, and go
// again when it cannot take its place: a preview that fails leaves none. One
// that takes its place leaves only the folders that hold it: "new/x/../y"
// makes "new/x" on the way, which goes again empty. A failure names the
// output as given, never a name of the program's.
Status place_output(const fs::path& work, const fs::path& made, const fs::path& output) {
    auto folders = worklock::make_folders(output.parent_path());
    Status done = folders ? move_into_place(work, made, output) : fail(std::move(folders.error()));
    if (folders) worklock::remove_empty_made(*folders);
    return util::with_context(std::move(done), [&] { return "writing " + util::path_text(output); });
}

// Whether the output's missing folders can be made, told before any work by
// making them and taking them away again at once: they are made for good only
// where the finished file takes its place. Only trying tells: the folder
// above and its file system may say yes where, as in /proc, no new folder is
// taken.
Status try_making_folders(const fs::path& dir) {
    auto made = worklock::make_folders(dir);
    if (!made) return fail(std::move(made.error()));
    worklock::remove_empty_made(*made);
    return {};
}

// How long the picture of `read` lasts: its length, or up to the clip's end.
double picture_seconds(const render::SourceReading& reading, const render::MomentRead& read) {
    const double length = read.read.to ? std::strtod(read.read.to->c_str(), nullptr) : 0.0;
    return reading.seconds > 0.0 ? std::min(length, reading.seconds - read.from) : length;
}

// How an excerpt whose picture lasts the seconds given is written.
using Encoding = std::function<std::vector<std::string>(double)>;

// ffmpeg writes `seconds` of the clip from `start` to the excerpt, encoded
// as `encoding` says. The read starts on the clip's frame at `start`, where
// ffmpeg's own seek there would land elsewhere too (render::read_from).
Status cut(const fs::path& clip, double start, double seconds, const Encoding& encoding, const fs::path& excerpt) {
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
    const render::SourceReading reading = render::probe_reading(clip);
    const render::MomentRead read = render::read_from(reading, clip, start, seconds);
    const auto input = read.read.args();
    args.insert(args.end(), input.begin(), input.end());
    const auto encoded = encoding(picture_seconds(reading, read));
    args.insert(args.end(), encoded.begin(), encoded.end());
    // Made new and renamed into place: a link at the excerpt's name (a hard
    // one too) is replaced, never written through.
    const auto write = [&](const fs::path& part) -> Status {
        args.push_back(ffcmd::media_path_arg(part));
        return ffcmd::run_tool(ffcmd::ffmpeg_program(), args).map([](auto&&) {});
    };
    return util::with_context(util::make_new_file(excerpt, write), [] { return "cutting the preview excerpt"; });
}

// How the moving preview's excerpt is written. Its sound is put on its own
// clock first, silence written where the recording has no packets (the
// mixed sounds of a hooked cut take the same head): an MP4 keeps such a
// stretch only as one long sample time, which players and the render that
// reads the excerpt pass over, so every later sound would come early.
// A sound that stops before the picture's end (the stretch ends where the
// recording has no sound packets) is held with silence to there.
// Its pictures keep the recording's own times: at a constant rate ffmpeg
// would repeat a frame wherever the recording misses one or its clock steps
// back (a recorder's dropped frame, a loop's join), and the excerpt would
// hold more frames than its seconds do. They are written on the recording's
// own clock: the encoder's default, one tick a frame of the rate the header
// states, would move the frames of a piece at a higher rate onto its ticks.
std::vector<std::string> excerpt_encoding(double picture_seconds) {
    return {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "16", "-pix_fmt", "yuv420p", "-fps_mode", "vfr",
            "-enc_time_base:v", "-1",
            "-af", std::string(render::kSoundResyncAlone) + render::silence_until(picture_seconds), "-c:a", "aac"};
}

// The planner's copy of the configuration: a drawn facecam box is fitted to
// the overlay's edges in frames of the whole clip; the gameplay box stays as
// drawn.
Config planning_config(const Config& cfg, const fs::path& clip, const probe::MediaInfo& clip_media) {
    Config planned = config::clone_config(cfg);
    if (cfg.layout.cam_box) planned.layout.cam_box = snap::snap_box(clip, clip_media, *cfg.layout.cam_box);
    return planned;
}

PreviewResult result_of(fs::path output, const reframe::ReframePlan& plan) {
    PreviewResult r;
    r.output = std::move(output);
    r.layout = std::string(reframe::layout_name(plan.layout));
    r.reason = plan.reason;
    r.caption_reason = plan.caption_reason;
    if (plan.scene) r.scene_layout = std::string(reframe::layout_name(*plan.scene));
    return r;
}

// Vision data handed in by the caller, else the analysis of `media_path`.
Result<vision::Vision> vision_of(const fs::path& root, const Config& cfg, const fs::path& media_path,
                                 const fs::path& dir, const std::optional<vision::Vision>& given) {
    if (given) return *given;
    return vision::analyze_clip(root, cfg, media_path, dir, dir / "vision.json");
}

// Seconds to the millisecond, as ffmpeg is given them.
double to_ms(double s) { return std::abs(s) < 1e12 ? std::round(s * 1000.0) / 1000.0 : s; }

// The length of one of the clip's frames, to the millisecond, and never below
// it: "-t 0.000" is no limit at all to ffmpeg. A length of that many
// milliseconds still holds the frame at its start, and the messages show the
// value compared.
double frame_seconds(double fps) {
    return fps > 0.0 ? std::max(to_ms(1.0 / fps), 0.001) : 0.001;
}

// Seconds as the messages show them: to the millisecond, no trailing zeros.
std::string seconds_text(double s) { return util::format_f64(to_ms(s)); }

// The shortest excerpt a moving preview can frame: one frame, and a still for
// the face/motion analysis.
double shortest_preview(double fps) { return std::max(frame_seconds(fps), 0.5 / vision::kStillsPerSecond); }

}  // namespace

Status check_output(const fs::path& clip, const fs::path& output, bool still) {
    const std::string given = util::path_text(output);
    std::error_code ec;
    // The same file by any path: a link or another spelling is the clip too.
    if (fs::equivalent(output, clip, ec) && !ec)
        return fail(fmt::format("the {} would replace its own clip: {}", still ? "still" : "preview", given));
    if (fs::is_directory(output, ec)) return fail(fmt::format("--out {} is a folder, not a file", given));
    if (still && !of_type(output, kStillTypes))
        return fail(fmt::format("--out {} is not a picture: a still is written as {}", given, listed(kStillTypes)));
    if (!still && !of_type(output, kVideoTypes))
        return fail(fmt::format("--out {} is not a video: a preview is written as {}", given, listed(kVideoTypes)));
    if (auto st = try_making_folders(output.parent_path()); !st) return st;
    // What would fail only where the finished file takes its place, after the
    // whole preview: a name the file system cannot hold (the copy put beside
    // it from another file system has the longest), a folder that takes no
    // file.
    Status place = util::check_writable_folder(output.parent_path());
    if (place && util::own_part_path(output, util::kWidestPid).filename().native().size() > util::kNameLimit)
        place = fail(AppError::from_errno(ENAMETOOLONG));
    if (!place) return fail(fmt::format("--out {} cannot be written: {}", given, place.error().joined()));
    return {};
}

double default_start(double duration) {
    return std::min(std::max(duration - 9.0, 0.0), std::max(0.35 * duration, 0.0));
}

Status check_times(double duration, double fps, std::optional<double> at, std::optional<double> seconds) {
    if (at && !(*at >= 0.0 && *at < duration))
        return fail(fmt::format("--at {} is outside the clip, which is {:.1f}s long", util::format_f64(*at), duration));
    // The still is the frame 0.3 s after the start (render_still's inner
    // seek), and ffmpeg writes none past the last frame's start. The seeks
    // reach ffmpeg in milliseconds: they are compared so, against the last
    // start's millisecond at or before it.
    const double last_frame = duration - (fps > 0.0 ? 1.0 / fps : 0.001);
    const double last_ms = std::floor(last_frame * 1000.0 + 1e-6);
    if (at && !seconds && !(std::round(*at * 1000.0) + 300.0 <= last_ms))
        return fail(fmt::format(
            "--at {} leaves no frame for the still, taken 0.3s later: the clip's last frame starts at {:.3f}s",
            util::format_f64(*at), last_ms / 1000.0));
    if (seconds && !(*seconds > 0.0))
        return fail(fmt::format("--seconds must be above 0, got {} (the clip is {:.1f}s long)",
                                util::format_f64(*seconds), duration));
    if (seconds && *seconds < frame_seconds(fps))
        return fail(fmt::format("--seconds {} is shorter than one frame of the clip ({:.3f}s)",
                                util::format_f64(*seconds), frame_seconds(fps)));
    if (seconds && *seconds < shortest_preview(fps))
        return fail(fmt::format("--seconds {} is too short to frame (it needs {:.3f}s)", util::format_f64(*seconds),
                                shortest_preview(fps)));
    // A huge length reached ffmpeg as a number of hundreds of digits, which it
    // cannot read.
    if (seconds && *seconds > std::max(duration, kDefaultSeconds))
        return fail(fmt::format("--seconds {} is longer than the clip, which is {:.1f}s long",
                                util::format_f64(*seconds), duration));
    return {};
}

Status check_start(double duration, double fps, double start) {
    if (duration - start >= shortest_preview(fps)) return {};
    return fail(fmt::format("the clip ends at {}s: a preview from {}s is too short to frame (it needs {:.3f}s)",
                            seconds_text(duration), util::format_f64(start), shortest_preview(fps)));
}

std::optional<std::string> cut_short_note(double duration, double fps, double start, double seconds) {
    const double left = duration - start;
    if (!(seconds - left >= frame_seconds(fps))) return std::nullopt;
    // The same digits as check_start's refusal: a preview kept there is never
    // shown shorter than what it needs. The length is the difference of the
    // times as shown, so the three figures add up.
    return fmt::format("the clip ends at {}s: the preview from {}s is {}s long, not {}s", seconds_text(duration),
                       seconds_text(start), seconds_text(to_ms(duration) - to_ms(start)), seconds_text(seconds));
}

fs::path previews_dir(const fs::path& root, const Config& cfg) {
    return config::out_dir(cfg, root) / "previews";
}

std::vector<transcript::Word> sample_caption_words(const std::vector<std::string>& texts) {
    std::vector<transcript::Word> words;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const double k = static_cast<double>(i);
        words.push_back(transcript::Word{0.25 * k, 0.25 * (k + 1.0), texts[i], 1.0});
    }
    return words;
}

Result<PreviewResult> run_preview(const fs::path& root, const Config& cfg, const fs::path& clip, double start,
                                  double seconds, const fs::path& output,
                                  const std::optional<vision::Vision>& precomputed) {
    const tier::HardwareProfile hw = tier::detect_hardware();

    if (auto st = check_output(clip, output, false); !st) return tl::unexpected(std::move(st.error()));
    // Every preview starts from an empty folder, so nothing of an earlier
    // preview (or still preview) is taken for this one.
    const fs::path dir = preview_dir(root, cfg);
    if (auto st = make_preview_dir(dir, true); !st) return tl::unexpected(std::move(st.error()));

    progress::reset();
    progress::stage(0.0, 0.06, "Cutting a few seconds of your clip");
    const fs::path excerpt = dir / "excerpt.mp4";
    if (auto st = cut(clip, start, seconds, excerpt_encoding, excerpt); !st)
        return tl::unexpected(std::move(st.error()));
    auto media = probe::probe_media(excerpt);
    if (!media) return tl::unexpected(std::move(media.error()));

    progress::stage(0.06, 0.09, "Reading the audio");
    auto audio = audio::prepare_audio(cfg, *media, excerpt, dir);
    if (!audio) return tl::unexpected(std::move(audio.error()));

    const fs::path transcript_path = dir / "transcript.json";
    progress::stage(0.09, 0.62, "Transcribing");
    const std::vector<asr::AsrJob> jobs = {{audio->asr_wav, util::path_text(transcript_path)}};
    if (auto st = asr::transcribe_batch(root, cfg, hw, jobs, dir / "_asr_batch.json"); !st)
        return tl::unexpected(std::move(st.error()).context("transcribing the preview excerpt"));
    auto words = transcript::read_transcript(transcript_path);
    if (!words) return tl::unexpected(std::move(words.error()));

    progress::stage(0.62, 0.74, "Finding your face and the game");
    auto vis = vision_of(root, cfg, excerpt, dir, precomputed);
    if (!vis) return tl::unexpected(std::move(vis.error()));

    // The snap reads frames spread over the whole clip, with the clip's own
    // length: the excerpt's facts would confine it to the clip's first seconds.
    Config planned = config::clone_config(cfg);
    if (cfg.layout.cam_box) {
        auto clip_media = probe::probe_media(clip);
        if (!clip_media) return tl::unexpected(std::move(clip_media.error()));
        planned = planning_config(cfg, clip, *clip_media);
    }
    const reframe::ReframePlan plan = reframe::plan_layout(planned, *media, *vis, std::nullopt, std::nullopt);

    const fs::path captions = dir / "captions.ass";
    const subtitle::CaptionPlacement placement{plan.caption_align, plan.caption_margin};
    if (auto sub = subtitle::write_ass(cfg, *words, placement, 0.0, {}, captions); !sub)
        return tl::unexpected(std::move(sub.error()));

    progress::stage(0.75, 1.0, "Rendering");
    progress::set_timed(true, media->duration);
    const fs::path made = made_path(dir, output, "preview");
    auto rendered = render::render_clip(root, cfg, hw, excerpt, captions, dir, made, plan, std::nullopt);
    progress::set_timed(false, 0.0);
    if (!rendered) return tl::unexpected(std::move(rendered.error()));
    if (auto st = place_output(config::work_dir(cfg, root), made, output); !st)
        return tl::unexpected(std::move(st.error()));
    return result_of(output, plan);
}

Result<PreviewResult> run_still_preview(const fs::path& root, const Config& cfg, const fs::path& clip,
                                        double start, const fs::path& output,
                                        const std::optional<vision::Vision>& precomputed) {
    progress::reset();
    if (auto st = check_output(clip, output, true); !st) return tl::unexpected(std::move(st.error()));
    // Not emptied: a moving preview's files stay beside the still's.
    const fs::path dir = preview_dir(root, cfg);
    if (auto st = make_preview_dir(dir, false); !st) return tl::unexpected(std::move(st.error()));
    auto media = probe::probe_media(clip);
    if (!media) return tl::unexpected(std::move(media.error()));

    progress::stage(0.0, 0.7, "Finding your face and the game");
    const fs::path excerpt = dir / "still_excerpt.mp4";
    const Encoding picture_only = [](double) -> std::vector<std::string> {
        return {"-an", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "20", "-pix_fmt", "yuv420p"};
    };
    if (auto st = cut(clip, start, 6.0, picture_only, excerpt); !st)
        return tl::unexpected(std::move(st.error()));
    auto vis = vision_of(root, cfg, excerpt, dir, precomputed);
    if (!vis) return tl::unexpected(std::move(vis.error()));
    const Config planned = planning_config(cfg, clip, *media);
    const reframe::ReframePlan plan = reframe::plan_layout(planned, *media, *vis, std::nullopt, std::nullopt);

    progress::stage(0.7, 1.0, "Rendering one frame");
    transcript::Transcript sample;
    sample.language = "en";
    sample.language_probability = 1.0;
    sample.duration = 2.0;
    transcript::Segment seg;
    seg.id = 0;
    seg.start = 0.0;
    seg.end = 1.25;
    seg.text = "Your words look like this";
    seg.words = sample_caption_words({"Your", "words", "look", "like", "this"});
    sample.segments.push_back(std::move(seg));
    const fs::path captions = dir / "still.ass";
    const subtitle::CaptionPlacement placement{plan.caption_align, plan.caption_margin};
    if (auto sub = subtitle::write_ass(cfg, sample, placement, 0.0, {}, captions); !sub)
        return tl::unexpected(std::move(sub.error()));

    // Made under a picture's name, so ffmpeg writes a JPEG whatever name the
    // still then takes.
    const fs::path made = of_type(output, kPictureTypes) ? made_path(dir, output, "still") : dir / "still.jpg";
    if (auto st = render::render_still(root, cfg, clip, start, 0.3, captions, made, plan); !st)
        return tl::unexpected(std::move(st.error()));
    if (auto st = place_output(config::work_dir(cfg, root), made, output); !st)
        return tl::unexpected(std::move(st.error()));
    return result_of(output, plan);
}

}  // namespace preview
