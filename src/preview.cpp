// The moving and the still preview: a few seconds (or one frame) of a clip
// through the same audio, speech, vision, framing, caption and render steps
// as `run`, all inside one preview folder of the work folder.
#include "preview.h"

#include <algorithm>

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
#include "subtitle.h"
#include "tier.h"
#include "transcript.h"
#include "vision.h"

namespace preview {

namespace {

fs::path preview_dir(const fs::path& root, const Config& cfg) { return config::work_dir(cfg, root) / "_preview"; }

Status create_output_parent(const fs::path& output) {
    if (!output.has_parent_path()) return {};
    return util::create_dirs(output.parent_path());
}

// ffmpeg writes `seconds` of the clip from `start` to the excerpt, encoded
// as `encoding` says. The read starts at its own frame where the seek there
// would skip ahead (FLV and AVI near their start).
Status cut(const fs::path& clip, double start, double seconds, const std::vector<std::string>& encoding,
           const fs::path& excerpt) {
    if (auto cleared = util::remove_special_file(excerpt); !cleared) return cleared;
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
    const auto read = render::stretch_args(render::probe_reading(clip), clip, start, seconds);
    args.insert(args.end(), read.begin(), read.end());
    args.insert(args.end(), encoding.begin(), encoding.end());
    args.push_back(ffcmd::media_path_arg(excerpt));
    return util::with_context(ffcmd::run_tool(ffcmd::ffmpeg_program(), args),
                              [] { return "cutting the preview excerpt"; })
        .map([](auto&&) {});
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

// The length of one of the clip's frames, and never below the millisecond
// ffmpeg is given lengths in: "-t 0.000" is no limit at all to ffmpeg.
double frame_seconds(double fps) {
    return fps > 0.0 ? std::max(1.0 / fps, 0.001) : 0.001;
}

// The shortest excerpt a moving preview can frame: one frame, and a still for
// the face/motion analysis.
double shortest_preview(double fps) { return std::max(frame_seconds(fps), 0.5 / vision::kStillsPerSecond); }

}  // namespace

double default_start(double duration) {
    return std::min(std::max(duration - 9.0, 0.0), std::max(0.35 * duration, 0.0));
}

Status check_times(double duration, double fps, std::optional<double> at, std::optional<double> seconds) {
    if (at && !(*at >= 0.0 && *at < duration))
        return fail(fmt::format("--at {} is outside the clip, which is {:.1f}s long", util::format_f64(*at), duration));
    // The still is the frame 0.3 s after the start (render_still's inner seek).
    if (at && !seconds && !(*at + 0.3 < duration))
        return fail(fmt::format("--at {} leaves no frame for the still, taken 0.3s later: the clip is {:.1f}s long",
                                util::format_f64(*at), duration));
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
                            util::format_fixed(duration, 1), util::format_f64(start), shortest_preview(fps)));
}

std::optional<std::string> cut_short_note(double duration, double fps, double start, double seconds) {
    const double left = duration - start;
    if (!(seconds - left >= frame_seconds(fps))) return std::nullopt;
    return fmt::format("the clip ends at {}s: the preview from {}s is {}s long, not {}s",
                       util::format_fixed(duration, 1), util::format_fixed(start, 1), util::format_fixed(left, 1),
                       util::format_fixed(seconds, 1));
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

    // Every preview starts from an empty folder, so nothing of an earlier
    // preview (or still preview) is taken for this one.
    const fs::path dir = preview_dir(root, cfg);
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    if (auto st = util::create_dirs(dir); !st) return tl::unexpected(std::move(st.error()));
    if (auto st = create_output_parent(output); !st) return tl::unexpected(std::move(st.error()));

    progress::reset();
    progress::stage(0.0, 0.06, "Cutting a few seconds of your clip");
    const fs::path excerpt = dir / "excerpt.mp4";
    if (auto st = cut(clip, start, seconds,
                      {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "16", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                      excerpt);
        !st)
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
    auto rendered = render::render_clip(root, cfg, hw, excerpt, captions, dir, output, plan, std::nullopt);
    progress::set_timed(false, 0.0);
    if (!rendered) return tl::unexpected(std::move(rendered.error()));
    return result_of(util::path_from_utf8(rendered->output), plan);
}

Result<PreviewResult> run_still_preview(const fs::path& root, const Config& cfg, const fs::path& clip,
                                        double start, const fs::path& output,
                                        const std::optional<vision::Vision>& precomputed) {
    progress::reset();
    // Not emptied: a moving preview's files stay beside the still's.
    const fs::path dir = preview_dir(root, cfg);
    if (auto st = util::create_dirs(dir); !st) return tl::unexpected(std::move(st.error()));
    if (auto st = create_output_parent(output); !st) return tl::unexpected(std::move(st.error()));
    auto media = probe::probe_media(clip);
    if (!media) return tl::unexpected(std::move(media.error()));

    progress::stage(0.0, 0.7, "Finding your face and the game");
    const fs::path excerpt = dir / "still_excerpt.mp4";
    if (auto st = cut(clip, start, 6.0,
                      {"-an", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "20", "-pix_fmt", "yuv420p"}, excerpt);
        !st)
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

    if (auto st = render::render_still(root, cfg, clip, start, 0.3, captions, output, plan); !st)
        return tl::unexpected(std::move(st.error()));
    return result_of(output, plan);
}

}  // namespace preview
