// The per-clip finishing driver: transcript, correction, the user's edited
// captions, framing, hook choice and context edit, then the bodies and cuts
// and the clip's manifest.
#include "pipeline.h"

#include <cmath>

#include <fmt/format.h>

#include "correct.h"
#include "progress.h"
#include "snap.h"

namespace pipeline {

namespace {

template <class T>
tl::unexpected<AppError> pass_on(Result<T>& r) {
    return tl::unexpected<AppError>(std::move(r.error()));
}

// Model text and stored plan text are shown on our console: make sure none
// of it can forge a line of its own.
std::string shown(const std::string& text) { return util::printable(text); }

// 1. The transcript the batch passes read, or "transcript.json" now.
Result<transcript::Transcript> read_working_transcript(ClipJob& job) {
    if (!job.transcript) {
        auto raw = util::with_context(transcript::read_transcript(job.transcript_json),
                                      [] { return "reading transcript.json - did the ASR stage run?"; });
        if (!raw) return pass_on(raw);
        job.transcript = std::move(*raw);
    }
    return std::move(*job.transcript);
}

// 2. Correction by the text model, or the stored corrected transcript.
Status correct_words(const Config& cfg, const llm::LlamaServer* server, ClipJob& job, bool force,
                     std::optional<Stage> from, transcript::Transcript& working, Clock::time_point correct_clock) {
    const fs::path& wd = job.work_dir;
    auto stored = stored_correction(job, force, from);
    const bool can_correct = server && cfg.llm.correct_enabled;
    bool correct_cached = false;
    // A damaged file is named as any other damaged record; it is made again
    // where the text model corrects, else the recognised words stand in.
    if (!stored.damage.empty()) {
        say("    {}; {}\n", shown(stored.damage),
            can_correct ? "correcting the words again" : "using the words as recognised");
    }
    if (stored.words) {
        working = std::move(*stored.words);
        correct_cached = true;
    } else if (can_correct) {
        auto [corrected, report] = correct::correct_transcript(cfg, *server, working);
        if (auto st = correct::write_results(wd, corrected, report); !st) return tl::unexpected(std::move(st.error()));
        say("{}", correct::summary_text(report));
        working = std::move(corrected);
    }
    job.timings.push_back(new_stage_timing(Stage::Correct, seconds_since(correct_clock), correct_cached));
    return {};
}

// 3. The user's edited captions; gives the fingerprint of what they owe to
// "transcript_edited.json", empty when it is not in use.
Result<std::string> take_edited_captions(const ClipJob& job, transcript::Transcript& working) {
    const fs::path edited_path = job.work_dir / "transcript_edited.json";
    std::string edited_from;
    if (!job.ignore_edited && !is_missing(edited_path)) {
        // The user's own file: never made again nor removed here. Read
        // before it is announced, so one that does not read is named in its
        // one line only, not said to be in use first.
        auto edited = util::with_context(transcript::read_transcript(edited_path), [] {
            return "your edited captions do not read - correct them, or delete transcript_edited.json";
        });
        if (!edited) return pass_on(edited);
        say("    using your edited captions\n");
        working = std::move(*edited);
        edited_from = edited_fingerprint(working);
    }
    return edited_from;
}

// 4. Language line; gives the word count and the mean confidence.
std::pair<std::uint64_t, double> print_language_lines(const transcript::Transcript& working) {
    const auto [word_count, mean_conf] = word_stats(working);
    say("    language {} ({:.0f}%), {} words, mean confidence {:.2f}\n", shown(working.language),
        working.language_probability * 100.0, word_count, mean_conf);
    if (word_count == 0) {
        say("    no speech detected - rendering without captions\n");
    } else if (mean_conf < 0.55) {
        say("    low confidence: noisy audio, captions need review\n");
    }
    return {word_count, mean_conf};
}

// 6, with vision data: the focus point, the webcam box and the snapped
// facecam box feed the planner.
reframe::ReframePlan plan_from_vision(const Config& cfg, const ClipJob& job) {
    auto focus = screen::action_focus(job.screen_events, 3);
    if (focus) say("    gameplay framed on the action at {:.0f}% across\n", focus->x * 100.0);
    const double face_width = median_face_width(job.vision->samples);
    std::optional<NormBox> cam_box;
    if (cfg.layout.use_vision_cam_box) {
        cam_box = screen::consensus_cam_box(job.screen_events, 5, face_width);
        if (!cam_box && face_width > 0.0) {
            say("    vision model's webcam box rejected as implausible; using the estimate\n");
        }
    }
    if (cam_box) {
        const double W = job.media.width, H = job.media.height;
        say("    webcam overlay located by the vision model: {:.0f}x{:.0f} at ({:.0f},{:.0f})\n", cam_box->w * W,
            cam_box->h * H, cam_box->x * W, cam_box->y * H);
    }
    if (cfg.layout.cam_box) {
        const NormBox drawn = *cfg.layout.cam_box;
        const NormBox snapped = snap::snap_box(job.clip, job.media, drawn);
        if (snapped.x != drawn.x || snapped.y != drawn.y || snapped.w != drawn.w || snapped.h != drawn.h) {
            say("    facecam box fitted to the overlay's edge\n");
        }
        Config planned = config::clone_config(cfg);
        planned.layout.cam_box = snapped;
        return reframe::plan_layout(planned, job.media, *job.vision, focus, cam_box);
    }
    return reframe::plan_layout(cfg, job.media, *job.vision, focus, cam_box);
}

// 6. Framing: planned afresh from vision data, else the stored plan or none.
Result<std::optional<reframe::ReframePlan>> plan_framing(const Config& cfg, ClipJob& job,
                                                         Clock::time_point frame_clock) {
    std::optional<reframe::ReframePlan> plan;
    const fs::path reframe_path = job.work_dir / "reframe.json";
    if (!job.vision) {
        // The plan of an earlier run with vision data still frames the clip;
        // only without one does the render fall back to its centre crop.
        if (auto stored = reframe::read_plan(reframe_path, job.media, cfg)) {
            plan = std::move(*stored);
        } else {
            say("    no vision data; using centre crop\n");
        }
    } else {
        const auto stored_plan = [](const fs::path& path) {
            return util::read_json(path, reframe::deserialize_reframe_plan);
        };
        if (auto damage = record_damage(reframe_path, stored_plan)) {
            say_made_again(damage->joined(), "planning the framing");
        }
        plan = plan_from_vision(cfg, job);
        if (auto st = reframe::write_plan(reframe_path, *plan); !st) return tl::unexpected(std::move(st.error()));
    }
    job.timings.push_back(new_stage_timing(Stage::Reframe, seconds_since(frame_clock), false));
    return plan;
}

void print_layout_lines(const std::optional<reframe::ReframePlan>& plan) {
    if (!plan) return;
    const auto layout = reframe::layout_name(plan->layout);
    say("    layout {}: {}\n", layout, shown(plan->reason));
    if (plan->scene && reframe::layout_name(*plan->scene) != layout) {
        say("    scene {}\n", reframe::layout_name(*plan->scene));
    }
    if (plan->moving) say("    crop follows the subject\n");
    say("    captions: {}\n", shown(plan->caption_reason));
}

// 7. Hook choice by the text model, or the stored plans.
Result<std::vector<hook::HookPlan>> choose_hooks(const Config& cfg, const llm::LlamaServer* server, ClipJob& job,
                                                 const transcript::Transcript& working, bool force,
                                                 std::optional<Stage> from, std::size_t variants) {
    progress::stage(0.0, 0.19, "Picking the hook");
    auto hook_clock = Clock::now();
    const fs::path hook_path = job.work_dir / "hook.json";
    const hook::MadeFor wanted = hook::made_for(cfg, variants);
    auto stored = stored_hooks(hook_path, force, from, job.media.duration, wanted);
    std::vector<hook::HookPlan> hooks;
    bool hook_cached = false;
    const double duration = job.media.duration;
    const bool can_choose = server && job.signals;
    // A damaged list, or one whose settings are lost, is named as any other
    // damaged record: the user sees why the hooks change or go.
    if (!stored.damage.empty()) {
        say("    {}; {}\n", shown(stored.damage), can_choose ? "choosing the hooks again" : "keeping the full clip");
    }
    if (!stored.plans) {
        if (can_choose) {
            auto picked = hook::pick_hooks(cfg, *server, working, *job.signals, job.screen_events, duration,
                                          hook::hook_count(variants));
            if (picked) {
                if (auto st = hook::write_plans(hook_path, *picked); !st) return tl::unexpected(std::move(st.error()));
                if (auto st = hook::write_made_for(hook_path, wanted); !st) return tl::unexpected(std::move(st.error()));
                hooks = std::move(*picked);
            } else {
                // The error may quote the server's answer: shown, never obeyed.
                say("    hook selection failed, keeping the full clip: {}\n", shown(picked.error().joined()));
            }
        }
    } else {
        hooks = std::move(*stored.plans);
        hook_cached = true;
    }
    job.timings.push_back(new_stage_timing(Stage::Hook, seconds_since(hook_clock), hook_cached));
    return hooks;
}

// 8. Context edit: the story around each hook, when the body mode asks for it.
Status find_stories(const Config& cfg, const llm::LlamaServer* server, const ClipJob& job,
                    const transcript::Transcript& working, std::vector<hook::HookPlan>& hooks) {
    if (cfg.edit.body_mode != "context") {
        for (auto& p : hooks) {
            p.segments.clear();
            p.segments_for.clear();
        }
        return {};
    }
    bool edited_any = false;
    for (auto& p : hooks) {
        if (p.segments_for == "context") continue;
        progress::set_label("Finding the story around the hook");
        if (!server || !job.signals) {
            say("    context edit needs the text model; keeping the whole clip\n");
            continue;
        }
        auto ctx = hook::context_edit(cfg, *server, working, *job.signals, job.screen_events, job.media.duration, p);
        if (!ctx) {
            say("    context edit failed, keeping the whole clip: {}\n", shown(ctx.error().joined()));
            continue;
        }
        p.segments = ctx->segments;
        p.segments_for = "context";
        for (auto& note : ctx->notes) p.adjustments.push_back(note);
        edited_any = true;
    }
    if (edited_any) {
        if (auto st = hook::write_plans(job.work_dir / "hook.json", hooks); !st) {
            return tl::unexpected(std::move(st.error()));
        }
    }
    return {};
}

// 9. Plan lines.
void print_hook_plans(const std::vector<hook::HookPlan>& hooks) {
    for (std::size_t i = 0; i < hooks.size(); ++i) {
        const auto& p = hooks[i];
        const std::string label = hooks.size() > 1 ? fmt::format("hook {}/{}", i + 1, hooks.size()) : "hook";
        say("    {} [{:.1f}-{:.1f}s] {} | \"{}\"\n", label, p.hook_start, p.hook_end, shown(p.hook_style),
            shown(p.title));
        if (!p.segments.empty()) {
            say("      story: {} ({:.0f}s)\n", fmt::join(format_spans(p.segments), " + "), hook::kept_seconds(p));
        } else if (i == 0) {
            say("      body [{:.1f}-{:.1f}s]\n", p.trim_start, p.trim_end);
        }
        say("      why: {}\n", shown(p.reasoning));
        for (const auto& a : p.adjustments) say("      adjusted: {}\n", shown(a));
    }
}

// 11. The clip's manifest, then the look file.
Result<Manifest> write_manifest(const tier::HardwareProfile& hw, ClipJob& job,
                                const transcript::Transcript& working, std::pair<std::uint64_t, double> stats,
                                const std::vector<hook::HookPlan>& hooks, const CutsOutcome& cuts,
                                const std::string& fingerprint) {
    const auto [word_count, mean_conf] = stats;
    std::optional<hook::HookPlan> main_plan;
    if (!hooks.empty()) main_plan = hooks.front();
    Manifest m;
    for (const auto& o : cuts.outputs) {
        if (o) m.outputs.push_back(*o);
    }
    if (!m.outputs.empty()) {
        m.output = m.outputs.front();
    } else if (hooks.empty()) {
        m.output = cuts.render.output;
    }
    // The clip as this run reached it, like the cuts' paths beside it: a
    // reader finds both from the same folder.
    m.clip = util::path_text(job.clip);
    m.slug = job.slug;
    m.created = rfc3339_local_now();
    m.tier = std::string(tier::tier_text(hw.tier));
    m.media = std::move(job.media);
    m.media.source = m.clip;
    m.audio = std::move(job.audio);
    m.transcript_summary = TranscriptSummary{working.language, working.language_probability, word_count, mean_conf,
                                             transcript::full_text(working)};
    m.subtitle = cuts.subtitle;
    m.render = cuts.render;
    m.hook = main_plan;
    m.hooks = hooks;
    m.timings = std::move(job.timings);
    m.total_seconds = seconds_since(job.started);
    // A cut that could not be put in place fails the clip: it must not be
    // reported as done while one is missing, and, like any failed clip, it
    // keeps the manifest and the look of its last finished run.
    if (cuts.failed_cuts > 0) {
        return fail(fmt::format("{} of {} cut(s) could not be written", cuts.failed_cuts, hooks.size()));
    }
    const fs::path manifest_path = job.work_dir / "manifest.json";
    if (auto damage = record_damage(manifest_path, read_manifest_head)) {
        say_made_again(damage->joined(), "writing the manifest");
    }
    if (auto st = util::write_json(manifest_path, serialize_manifest(m)); !st) {
        return tl::unexpected(std::move(st.error()));
    }
    // A failed write only means the next run compares against an older look.
    (void)util::write_file_atomic(job.work_dir / "look.txt", fingerprint);
    return m;
}

}  // namespace

Result<Manifest> run_clip(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw,
                          const llm::LlamaServer* server, ClipJob job, bool force, std::optional<Stage> from,
                          std::size_t variants) {
    // 1. Transcript.
    auto read = read_working_transcript(job);
    if (!read) return pass_on(read);
    transcript::Transcript working = std::move(*read);

    // 2. Correction.
    if (auto st = correct_words(cfg, server, job, force, from, working, Clock::now()); !st) return pass_on(st);

    // 3. The user's edited captions.
    auto edited_from = take_edited_captions(job, working);
    if (!edited_from) return pass_on(edited_from);

    // 4. Language line.
    const auto stats = print_language_lines(working);

    // 5. Look check.
    const std::string fingerprint = look_fingerprint(cfg);
    const bool changed = look_changed(job.work_dir, fingerprint);

    // 6. Framing.
    auto plan = plan_framing(cfg, job, Clock::now());
    if (!plan) return pass_on(plan);
    print_layout_lines(*plan);

    // 7. Hook choice.
    auto hooks = choose_hooks(cfg, server, job, working, force, from, variants);
    if (!hooks) return pass_on(hooks);

    // 8. Context edit.
    if (auto st = find_stories(cfg, server, job, working, *hooks); !st) return pass_on(st);

    // 9. Plan lines.
    print_hook_plans(*hooks);

    // 10. Bodies and cuts.
    CutsInput in{root, cfg, hw, job, force, from, working, *plan, *hooks, changed, fingerprint, *edited_from};
    auto cuts = make_cuts(in, job.timings);
    if (!cuts) return pass_on(cuts);

    // 11. Manifest, then the look file.
    return write_manifest(hw, job, working, stats, *hooks, *cuts, fingerprint);
}

}  // namespace pipeline
