// The batch driver of `run`: every cheap per-clip stage over all clips, one
// speech-recognition run for the batch, the signals, one vision-model run and
// one text-model server for every clip's finishing.
#include "pipeline.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "ffcmd.h"
#include "progress.h"
#include "render_grid.h"
#include "worklock.h"

namespace pipeline {

namespace {

// A file name as the console shows it: a name holding a line break must not
// start a line of its own (the desktop app reads "@progress" lines here).
std::string file_name_text(const fs::path& p) { return util::printable(util::path_text(p.filename())); }

// A name as a quoted string literal, so odd characters stay visible.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

// The clip path is recorded in "probe.json" and "manifest.json", which is how
// a later run finds the clip's results folder again. Every path comes back
// absolute, so the stages never depend on the working folder; "probe.json"
// stores a clip inside the project relative to its root
// (util::stored_clip_text), so a moved or copied project finds its results,
// while the manifest names the clip as the run reached it, beside its cuts.
Result<std::vector<fs::path>> resolve_clips(const fs::path& root, const Config& cfg,
                                            const std::vector<std::string>& clips, bool all) {
    std::vector<fs::path> out;
    if (!clips.empty()) {
        for (const auto& name : clips) {
            const fs::path chosen = config::resolve_clip(cfg, root, name);
            if (is_missing(chosen)) return fail(fmt::format("clip not found: {}", util::path_text(chosen)));
            out.push_back(chosen);
        }
    } else if (!all) {
        return fail("give a clip name, or pass --all to process everything in clips_in");
    } else {
        auto listed = util::list_clips(config::clips_in_dir(cfg, root));
        if (!listed) return listed;
        out = std::move(*listed);
    }
    for (fs::path& clip : out) {
        std::error_code ec;
        fs::path whole = fs::absolute(clip, ec);
        if (!ec) clip = std::move(whole);
    }
    return out;
}

// Names given with --slugs: each usable, none twice (a folder holds one
// clip's results), and none whose folder already holds another clip's.
Result<std::vector<std::string>> check_slugs(const std::vector<std::string>& slugs,
                                             const std::vector<fs::path>& clips, const fs::path& work,
                                             const fs::path& root) {
    if (slugs.size() != clips.size()) {
        return fail(fmt::format("--slugs needs one name per clip ({} names, {} clips)", slugs.size(), clips.size()));
    }
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < slugs.size(); ++i) {
        if (!util::is_slug(slugs[i]) || worklock::is_work_folder_name(slugs[i]))
            return fail("not a usable results-folder name: " + quoted(slugs[i]));
        // Folder names compare without case: on Windows two spellings are one folder.
        auto [it, fresh] = seen.emplace(util::to_lower(slugs[i]), i);
        if (!fresh) {
            return fail(fmt::format("--slugs gives the name {} to two clips ({} and {}); each clip needs its own folder",
                                    quoted(slugs[i]), util::path_text(clips[it->second]), util::path_text(clips[i])));
        }
    }
    util::SourceCache cache;
    const auto existing = util::existing_folder_names(work);
    for (std::size_t i = 0; i < slugs.size(); ++i) {
        // What a link names is the user's, whatever it holds.
        const fs::path folder = work / util::path_from_utf8(slugs[i]);
        std::error_code ec;
        if (fs::symlink_status(folder, ec).type() == fs::file_type::symlink) {
            return fail(fmt::format("results folder {} is a link ({}); choose another name for {}", quoted(slugs[i]),
                                    util::printable(util::path_text(folder)), util::path_text(clips[i])));
        }
        auto recorded = util::clip_facts(cache, existing, work, slugs[i]);
        if (recorded && !recorded->text.empty() &&
            !util::is_recorded_clip(*recorded, clips[i], root, probe::measured_length)) {
            return fail(fmt::format("results folder {} already holds another clip ({}); choose another name for {}",
                                    quoted(slugs[i]), recorded->text, util::path_text(clips[i])));
        }
        if (!recorded && util::others_folder(work, slugs[i])) {
            return fail(fmt::format("folder {} holds files that are not this program's; choose another name for {}",
                                    quoted(slugs[i]), util::path_text(clips[i])));
        }
    }
    return slugs;
}

// Why a clip's results go to a new folder when a folder of its own name
// stands: that folder holds another clip's results, or records that no
// longer name their clip (its "probe.json" and "manifest.json" gone). Told
// once, when the new folder is given; empty when there is nothing to tell.
std::vector<std::string> passed_over_lines(const std::vector<fs::path>& clips, const std::vector<std::string>& names,
                                           const fs::path& work, const fs::path& root) {
    util::SourceCache cache;
    const auto existing = util::existing_folder_names(work);
    std::vector<std::string> lines(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const std::string own = util::clip_slug(clips[i]);
        if (names[i] == own || !existing.count(util::to_lower(own))) continue;
        if (auto given = util::clip_facts(cache, existing, work, names[i]);
            given && util::is_recorded_clip(*given, clips[i], root, probe::measured_length)) {
            continue;
        }
        const std::string folder = util::printable(util::path_text(work / util::path_from_utf8(own)));
        const std::string now = util::printable(util::path_text(work / util::path_from_utf8(names[i])));
        if (auto recorded = util::clip_facts(cache, existing, work, own)) {
            if (util::is_recorded_clip(*recorded, clips[i], root, probe::measured_length)) continue;
            lines[i] = fmt::format("{} holds the results of {}: it stays as it is, and this clip's results go to {}",
                                   folder, util::printable(recorded->text), now);
        } else if (util::others_folder(work, own)) {
            lines[i] = fmt::format("{} holds files but no probe.json or manifest.json naming their clip: it stays as "
                                   "it is, and this clip's results go to {}",
                                   folder, now);
        }
    }
    return lines;
}

// A header that states its clock (90000/1) is not shown as the frame rate:
// the frames' own is, read once and kept with the clip's measures. Whether
// the record has what it needs of it. Frames that could not be read are
// not kept as a rate of 0: the next run reads them again.
bool note_frames_fps(const fs::path& clip, probe::MediaInfo& media) {
    if (media.frames_fps) return true;
    const double shown = render::shown_fps(clip, media.fps);
    if (shown == media.fps || shown <= 0.0) return true;
    media.frames_fps = shown;
    return false;
}

Result<probe::MediaInfo> fresh_probe(const fs::path& clip) {
    auto probed = util::with_context(probe::probe_media(clip), [] { return "stage `probe` failed"; });
    if (probed) note_frames_fps(clip, *probed);
    return probed;
}

// Stores the facts with the clip as records name it.
Result<ProbeStep> store_probe(const fs::path& root, const fs::path& clip, const fs::path& probe_path,
                              probe::MediaInfo media, bool cached) {
    probe::MediaInfo stored = media;
    stored.source = util::stored_clip_text(clip, root);
    if (auto st = util::write_json(probe_path, probe::serialize_media_info(stored)); !st) {
        return tl::unexpected(std::move(st.error()));
    }
    return ProbeStep{std::move(media), cached};
}

Result<ProbeStep> probe_and_store(const fs::path& root, const fs::path& clip, const fs::path& probe_path) {
    auto probed = fresh_probe(clip);
    if (!probed) return tl::unexpected(std::move(probed.error()));
    return store_probe(root, clip, probe_path, std::move(*probed), false);
}

// The same media facts, wherever the file lies and whenever it was noted.
bool same_media(probe::MediaInfo a, probe::MediaInfo b) {
    a.source = b.source;
    a.source_facts = b.source_facts;
    a.frames_fps = b.frames_fps;  // read from the same frames, or not kept yet
    return a == b;
}

// Whether the entry is one this program wrote from the recording. Only its
// own names count: the folder may have been the user's before a clip was
// given its name, and a file the user keeps there is theirs; nor do the
// user's edited captions (kept aside once a new transcript is made) and the
// notes of the cuts' sizes, which tell a cut the user changed in the output
// folder from one this program wrote. What lies at one of its names in
// another kind (a folder at a record's name) was not written by it either; a
// link there goes itself, never what it points at.
bool written_from_the_recording(const fs::directory_entry& entry) {
    const worklock::ResultsEntry kind = worklock::results_entry(util::path_text(entry.path().filename()));
    if (kind == worklock::ResultsEntry::none) return false;
    std::error_code ec;
    const fs::file_type type = entry.symlink_status(ec).type();
    if (ec || type == fs::file_type::not_found || type == fs::file_type::none) return false;
    if (type == fs::file_type::symlink) return true;
    return (type == fs::file_type::directory) == (kind == worklock::ResultsEntry::folder);
}

// A replaced recording makes the clip new: a stored result that a stage
// would not make again (a hook plan while the text model is away, a framing
// plan after a failed analysis) must not outlive the recording it was made for.
// "probe.json" is left for the caller to replace: until then the folder
// still reads as this program's, should the run be stopped meanwhile.
Status forget_old_recording(const fs::path& wd) {
    if (auto st = util::check_not_link(wd); !st) return st;
    std::error_code ec;
    fs::directory_iterator it(wd, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "probe.json" || !written_from_the_recording(*it)) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (rm) return fail(AppError::from_os(rm).context("removing " + util::path_text(it->path())));
    }
    if (ec) return fail(AppError::from_os(ec).context("listing " + util::path_text(wd)));
    return {};
}

// Whether the folder holds a result of an earlier run, not only a temporary
// file of one (a run stopped while writing its first record).
bool holds_records(const fs::path& wd) {
    std::error_code ec;
    fs::directory_iterator it(wd, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (worklock::read_temp_name(util::path_text(it->path().filename()))) continue;
        if (written_from_the_recording(*it)) return true;
    }
    return false;
}

// The clip taken for a recording its stored results were not made from:
// probed first (a clip that cannot be probed fails with its records kept),
// then everything stored for the old recording goes and the new facts are
// noted.
Result<ProbeStep> probe_as_new(const fs::path& root, const fs::path& clip, const fs::path& wd,
                               std::optional<probe::MediaInfo> fresh) {
    if (!fresh) {
        auto probed = fresh_probe(clip);
        if (!probed) return tl::unexpected(std::move(probed.error()));
        fresh = std::move(*probed);
    }
    if (auto st = forget_old_recording(wd); !st) return tl::unexpected(std::move(st.error()));
    return store_probe(root, clip, wd / "probe.json", std::move(*fresh), false);
}

}  // namespace

// "probe.json" is reused while the clip is the recording it describes. One
// whose size or modification time changed is another recording, unless
// ffprobe finds exactly the stored facts in a file of the same size: copying
// a project renews the times without changing a byte. A record stored before
// the facts were noted is read as it is and gains them now.
Result<ProbeStep> probe_stage(const fs::path& root, const fs::path& clip, const fs::path& wd, bool force,
                              std::optional<Stage> from) {
    const fs::path probe_path = wd / "probe.json";
    const bool due = stage_needs_run(probe_path, Stage::Probe, force, from);
    if (is_missing(probe_path) && !holds_records(wd)) return probe_and_store(root, clip, probe_path);
    auto stored = util::read_json(probe_path, probe::deserialize_media_info);
    if (!stored) {
        // A record damaged by an edit or a crash, or deleted beside the
        // others, no longer tells the recording they were made from: the
        // clip may have been replaced meanwhile, and they would stand in for
        // the new one.
        say("    {}; the clip may not be the recording its stored results were made from; every stage runs "
            "again\n",
            util::printable(stored.error().joined()));
        return probe_as_new(root, clip, wd, std::nullopt);
    }
    const auto now = util::file_facts(clip);
    // A clip whose facts cannot be read is probed, and ffprobe names the fault.
    if (!now) return probe_and_store(root, clip, probe_path);
    if (!stored->source_facts || *stored->source_facts == *now) {
        if (due) return probe_and_store(root, clip, probe_path);
        // A record stored before the frames' pace was kept gains it now.
        const bool paced = note_frames_fps(clip, *stored);
        if (stored->source_facts && paced) return ProbeStep{std::move(*stored), true};
        stored->source_facts = now;
        return store_probe(root, clip, probe_path, std::move(*stored), true);
    }
    std::optional<probe::MediaInfo> fresh;
    if (now->size == stored->source_facts->size) {
        auto probed = fresh_probe(clip);
        if (!probed) return tl::unexpected(std::move(probed.error()));
        if (same_media(*probed, *stored)) return store_probe(root, clip, probe_path, std::move(*probed), false);
        fresh = std::move(*probed);
    }
    say("    the clip is not the recording its stored results were made from (its size or modification time "
        "changed); every stage runs again\n");
    return probe_as_new(root, clip, wd, std::move(fresh));
}

Result<ProbeStep> probe_into(const fs::path& root, const fs::path& clip, const fs::path& wd, bool force,
                             std::optional<Stage> from) {
    if (auto st = util::check_not_link(wd); !st) return tl::unexpected(std::move(st.error()));
    auto made = worklock::make_folders(wd);
    if (!made) return tl::unexpected(std::move(made.error()));
    if (auto st = util::check_not_link(wd); !st) return tl::unexpected(std::move(st.error()));
    auto probed = probe_stage(root, clip, wd, force, from);
    if (!probed) worklock::remove_empty_made(*made);
    return probed;
}

namespace {

// A folder at a cut's name is found before the clip's work, not after its
// render.
Status cut_names_free(const fs::path& root, const Config& cfg, const fs::path& clip, const std::string& slug,
                      std::size_t variants) {
    return util::with_context(no_folder_at_cut_names(config::out_dir(cfg, root), slug, variants),
                        [&] { return file_name_text(clip); });
}

// Whether a stored speech WAV holds the sound it was made with. Its header
// alone cannot tell: one damaged to promise less than the file holds reads
// as a shorter clip (no signals past it), and a whole file may hold chunks
// after its data. A record stored before the samples were noted is held
// against the clip's length; a sound track that ends early is then made
// once more, and noted.
Status speech_sound_whole(const audio::AudioResult& stored, const probe::MediaInfo& media, const fs::path& wav) {
    auto sound = signals::check_wav(wav);
    if (!sound) return tl::unexpected(std::move(sound.error()));
    const double promised = sound->seconds();
    std::string short_of;
    if (stored.asr_samples && sound->samples != *stored.asr_samples) {
        short_of = fmt::format("the {:.2f} s it was made with",
                               static_cast<double>(*stored.asr_samples) / sound->sample_rate);
    } else if (!stored.asr_samples && promised < media.duration - 1.0) {
        short_of = fmt::format("the clip's {:.2f} s", media.duration);
    }
    if (short_of.empty()) return {};
    return fail(AppError(fmt::format("WAV header promises {:.2f} s of sound, not {}", promised, short_of))
                    .context("reading " + util::path_text(wav)));
}

// First pass of one clip: folders, probe, audio, face/motion analysis.
Result<ClipJob> first_pass(const fs::path& root, const Config& cfg, const fs::path& clip, const std::string& slug,
                           bool force, std::optional<Stage> from, std::size_t variants, Clock::time_point started) {
    if (auto st = names_fit(clip, slug, variants, true); !st) return tl::unexpected(std::move(st.error()));
    if (auto st = cut_names_free(root, cfg, clip, slug, variants); !st) return tl::unexpected(std::move(st.error()));
    ClipJob job;
    job.clip = clip;
    job.slug = slug;
    job.started = started;
    job.work_dir = config::work_dir(cfg, root) / util::path_from_utf8(slug);
    const fs::path& wd = job.work_dir;

    // Probe.
    auto clock = Clock::now();
    auto probed = probe_into(root, clip, wd, force, from);
    if (!probed) return tl::unexpected(std::move(probed.error()));
    if (auto st = util::create_dirs(config::out_dir(cfg, root)); !st) return tl::unexpected(std::move(st.error()));
    job.media = std::move(probed->media);
    bool cached = probed->cached;
    // This run's stages read the clip where it is now.
    job.media.source = util::path_text(clip);
    job.timings.push_back(StageTiming{"probe", seconds_since(clock), cached});
    say("    {}x{} @ {:.2f}fps, {}, {} audio track(s)\n", job.media.width, job.media.height,
        job.media.frames_fps ? *job.media.frames_fps : render::shown_fps(clip, job.media.fps),
        format_duration(job.media.duration), job.media.audio_tracks.size());

    // Audio.
    clock = Clock::now();
    const fs::path audio_path = wd / "audio.json";
    cached = !(stage_needs_run(audio_path, Stage::Audio, force, from) || is_missing(speech_wav(wd)));
    if (cached) {
        // Damaged records are made again, not a reason to fail the clip for
        // good; so is a speech WAV the loudness reading would refuse on
        // every run.
        auto stored = util::read_json(audio_path, audio::deserialize_audio_result);
        Status whole = stored ? speech_sound_whole(*stored, job.media, speech_wav(wd))
                              : Status(tl::unexpected(stored.error()));
        if (whole) {
            job.audio = std::move(*stored);
            // Recorded before the project was moved, the paths name the old
            // folders; the files are this folder's.
            audio::place_wavs(job.audio, wd);
        } else {
            say_made_again(whole.error().joined(), "preparing the audio");
            cached = false;
        }
    }
    if (!cached) {
        auto made = util::with_context(audio::prepare_audio(cfg, job.media, clip, wd),
                                       [] { return "stage `audio` failed"; });
        if (!made) return tl::unexpected(std::move(made.error()));
        job.audio = std::move(*made);
        if (auto st = util::write_json(audio_path, audio::serialize_audio_result(job.audio)); !st) {
            return tl::unexpected(std::move(st.error()));
        }
    }
    job.timings.push_back(new_stage_timing(Stage::Audio, seconds_since(clock), cached));
    say("    {}\n", util::printable(job.audio.note));

    // Face/motion analysis: a failure only costs the framing its data.
    clock = Clock::now();
    const fs::path vision_path = wd / "vision.json";
    bool analyse = stage_needs_run(vision_path, Stage::Reframe, force, from);
    if (!analyse) {
        if (auto v = vision::read_vision(vision_path)) {
            job.vision = std::move(*v);
        } else {
            // A damaged record must not leave the clip without face data on
            // every later run: it is named and the clip analysed again.
            say_made_again(v.error().joined(), "analysing the clip");
            analyse = true;
        }
    }
    if (analyse) {
        auto v = vision::analyze_clip(root, cfg, clip, wd, vision_path);
        if (v) {
            job.vision = std::move(*v);
        } else if (ffcmd::reports_full_disk(v.error())) {
            // A full disk is no clip without faces: a cut framed as if it
            // were would stand on later runs. The clip stops here, as at any
            // write that finds the disk full, in one line with the cause.
            const std::string cause = util::printable(ffcmd::failure_line(v.error().joined()));
            return fail(AppError(cause).context("vision analysis failed"));
        } else {
            // One line: the error may carry ffmpeg's output tail and paths
            // from outside, which must not start lines of their own. Only
            // the missing face model's own two lines are shown as they are
            // (its path is escaped in them). The framing takes the plan an
            // earlier run stored when one reads, so the centre crop is
            // announced only when nothing else frames.
            const AppError& e = v.error();
            const bool no_model = e.chain().size() == 1 &&
                                  e.outermost() == vision::missing_model_text(vision::face_model_path(root, cfg));
            const bool stored = reframe::read_plan(wd / "reframe.json", job.media, cfg).has_value();
            say("    vision analysis failed ({}); {}\n", no_model ? e.outermost() : util::printable(e.joined()),
                stored ? "using the stored framing plan" : "falling back to centre crop");
        }
    }
    job.timings.push_back(new_stage_timing(Stage::Reframe, seconds_since(clock), !analyse));

    job.transcript_json = wd / "transcript.json";
    // A transcript that does not read (the sidecar died while writing it, the
    // disk was full) counts as missing: otherwise every later run would fail
    // the clip on it until the user thought of --from transcribe.
    if (!stage_needs_run(job.transcript_json, Stage::Transcribe, force, from)) {
        if (auto t = transcript::read_transcript(job.transcript_json)) {
            job.transcript = std::move(*t);
        } else {
            say_made_again(t.error().joined(), "transcribing the clip");
        }
    }
    job.needs_transcript = !job.transcript;
    return job;
}

// Moves the user's edited captions to the first free "transcript_edited.old.json",
// "transcript_edited.old2.json", ...
Result<std::optional<fs::path>> keep_edited_aside(const fs::path& wd) {
    return move_to_free_name(wd / "transcript_edited.json", [&](int n) {
        return wd / (n == 1 ? std::string("transcript_edited.old.json") : fmt::format("transcript_edited.old{}.json", n));
    });
}

// A new transcript makes everything derived from the old one stale: its
// corrections are dropped and the user's edit of it is kept aside (never
// deleted: it is the user's work), so none of them overrides the new words.
void retire_old_transcript_files(ClipJob& job) {
    std::error_code ec;
    fs::remove(job.work_dir / "transcript_corrected.json", ec);
    fs::remove(job.work_dir / "corrections.json", ec);
    if (is_missing(job.work_dir / "transcript_edited.json")) return;
    auto backup = keep_edited_aside(job.work_dir);
    if (!backup || !*backup) {
        job.ignore_edited = true;
        say("{}: your edited captions belong to the old transcript and could not be moved aside ({}); "
            "they are not used this time\n",
            job.slug, backup ? "every name for them is taken" : backup.error().joined());
    } else {
        say("{}: your edited captions belong to the old transcript; kept as {}\n", job.slug,
            file_name_text(**backup));
    }
}

// The same tests run_clip makes before it asks the model anything.
bool text_model_needed(const Config& cfg, const std::vector<ClipJob>& jobs, bool force, std::optional<Stage> from,
                       std::size_t variants) {
    const hook::MadeFor wanted = hook::made_for(cfg, variants);
    for (const auto& job : jobs) {
        const auto plans = stored_hooks(job.work_dir / "hook.json", force, from, job.media.duration, wanted).plans;
        if (!plans) return true;
        if (cfg.edit.body_mode == "context") {
            for (const auto& p : *plans) {
                if (p.segments_for != "context") return true;
            }
        }
        if (cfg.llm.correct_enabled && correction_due(job, force, from)) return true;
    }
    return false;
}

}  // namespace

Status vision_model_pass(const fs::path& root, const Config& cfg, std::vector<ClipJob>& jobs, bool force,
                         std::optional<Stage> from) {
    const bool vision_on = cfg.llm.enabled && !util::trim(cfg.llm.vision_mmproj).empty();
    std::vector<bool> needs_screen(jobs.size(), false);
    std::size_t screen_count = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const fs::path screen_path = jobs[j].work_dir / "screen.json";
        if (stage_needs_run(screen_path, Stage::Hook, force, from)) {
            needs_screen[j] = true;
            ++screen_count;
        } else if (auto stored = screen::read_result(screen_path)) {
            jobs[j].screen_events = std::move(stored->events);
        } else {
            // A damaged file must not leave the clip without screen events
            // for good: the stills are looked at again.
            say("  {}: {}; {}\n", jobs[j].slug, util::printable(stored.error().joined()),
                vision_on ? "looking at the clip again" : "continuing without screen events");
            needs_screen[j] = true;
            ++screen_count;
        }
    }
    if (screen_count == 0 || !vision_on) return {};

    say("\nstarting vision model ({})...\n", util::printable(cfg.llm.vision_model));
    progress::stage(0.22, 0.70, "Loading the vision model");
    auto server = llm::start_vision_server(root, cfg);
    if (!server) {
        say("  vision model unavailable, continuing without it: {}\n", server.error().joined());
        return {};
    }
    progress::set_label("Watching for big moments");
    say("  ready\n");
    const std::size_t K = std::max<std::size_t>(screen_count, 1);
    std::size_t k = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        auto& job = jobs[j];
        if (!needs_screen[j] || !job.signals) continue;
        const double lo = 0.22 + 0.48 * static_cast<double>(k) / static_cast<double>(K);
        const double hi = 0.22 + 0.48 * static_cast<double>(k + 1) / static_cast<double>(K);
        progress::stage(lo, hi,
                        K > 1 ? fmt::format("Clip {} of {} - Watching for big moments", k + 1, K)
                              : std::string("Watching for big moments"));
        std::optional<reframe::CropSpec> cam_crop;
        if (job.vision) {
            Config planning = config::clone_config(cfg);
            if (planning.style.cam_game_split == "game_only") planning.style.cam_game_split = "auto";
            auto plan = reframe::plan_layout(planning, job.media, *job.vision, std::nullopt, std::nullopt);
            cam_crop = plan.cam;
        }
        const std::size_t frames = vision_frame_count(job.media.duration, cfg.llm);
        auto result = screen::run_vision_pass(*server, job.clip, *job.signals, job.media.duration, job.work_dir,
                                              frames, cfg.llm.vision_frame_width, cam_crop,
                                              cfg.layout.use_vision_cam_box);
        if (!result) {
            say("  {}: vision pass failed: {}\n", job.slug, util::printable(ffcmd::failure_line(result.error().joined())));
        } else if (result->events.empty()) {
            say("  {}: the vision pass saw nothing; continuing without it\n", job.slug);
        } else {
            say("  {}: looked at {} frames in {:.0f}s\n", job.slug, result->events.size(), result->seconds);
            for (const auto& e : result->events) {
                say("    {:>6.1f}s  {}/10  {} | {}\n", e.t, e.clip_worthy, util::printable(e.description),
                    util::printable(e.person_action));
            }
            if (auto st = screen::write_result(job.work_dir / "screen.json", *result); !st) {
                return st;  // the server handle dies with the scope
            }
            job.screen_events = result->events;
        }
        ++k;
    }
    // The vision server ends here, before the text model may start: both
    // would share the one port, and only one model fits in memory.
    return {};
}

namespace {

// A clip named twice is processed once, under the first of its names (and
// the first of its --slugs names).
std::pair<std::vector<fs::path>, std::vector<std::string>> unique_clips(const std::vector<fs::path>& resolved,
                                                                        const std::vector<std::string>& slugs) {
    std::vector<fs::path> clip_list;
    std::vector<std::string> slug_list;
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        const fs::path& clip = resolved[i];
        if (std::any_of(clip_list.begin(), clip_list.end(), [&](const fs::path& c) { return util::same_path(c, clip); }))
            continue;
        clip_list.push_back(clip);
        if (slugs.size() == resolved.size()) slug_list.push_back(slugs[i]);
    }
    if (slugs.size() != resolved.size()) slug_list = slugs;
    return {std::move(clip_list), std::move(slug_list)};
}

// Speech batch: one recogniser run for every clip that needs a transcript.
Status transcribe_all(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw,
                      std::vector<ClipJob>& jobs, const fs::path& work) {
    auto asr_list = collect_asr_jobs(jobs);
    if (asr_list.empty()) {
        for (auto& job : jobs) job.timings.push_back(StageTiming{"transcribe", 0.0, true});
        return {};
    }
    say("\n");
    auto clock = Clock::now();
    progress::stage(0.04, 0.21, "Loading the speech model");
    if (asr_list.size() > 1) progress::set_label(fmt::format("Transcribing {} clips", asr_list.size()));
    if (auto st = asr::transcribe_batch(root, cfg, hw, asr_list, work / "_asr_batch.json"); !st) {
        return tl::unexpected(std::move(st.error()));
    }
    const double share = seconds_since(clock) / static_cast<double>(asr_list.size());
    for (auto& job : jobs) {
        if (!job.needs_transcript) continue;
        job.fresh_transcript = true;
        retire_old_transcript_files(job);
        job.timings.push_back(StageTiming{"transcribe", share, false});
    }
    return {};
}

// Signals of every clip; a clip whose analysis fails goes on without them.
Status measure_signals(std::vector<ClipJob>& jobs) {
    progress::stage(0.21, 0.22, "Measuring the action");
    say("\n");
    for (auto& job : jobs) {
        // A fresh transcript is read here, once; the finishing uses the same copy.
        if (!job.transcript) {
            if (auto t = transcript::read_transcript(job.transcript_json)) job.transcript = std::move(*t);
        }
        auto sig = signals::analyze_clip(speech_wav(job.work_dir), job.vision, job.transcript, job.work_dir);
        if (!sig) {
            say("{}: signal analysis failed: {}\n", job.slug, util::printable(ffcmd::failure_line(sig.error().joined())));
            continue;
        }
        const fs::path signals_path = job.work_dir / "signals.json";
        if (auto damage = record_damage(signals_path, signals::read_signals)) {
            say_made_again(damage->joined(), "measuring the signals", job.slug + ": ");
        }
        if (auto st = util::write_json(signals_path, signals::serialize_signals(*sig)); !st) {
            return tl::unexpected(std::move(st.error()));
        }
        say("{}: {} loudness peaks, {} motion peaks, {} excitement burst(s)\n", job.slug, sig->audio_peaks.size(),
            sig->motion_peaks.size(), sig->excitement.size());
        for (std::size_t k = 0; k < sig->excitement.size() && k < 4; ++k) {
            const auto& e = sig->excitement[k];
            say("    {:>6.1f}s  {} {} ({:+.1f} sd loud)\n", e.start, util::printable(e.kind),
                util::printable(e.detail), e.loudness_z);
        }
        job.signals = std::move(*sig);
    }
    return {};
}

// The text model, when it is enabled and some clip needs it; a server that
// does not start leaves the run without correction and hooks.
std::optional<llm::LlamaServer> start_text_model(const fs::path& root, const Config& cfg,
                                                 const std::vector<ClipJob>& jobs, bool force,
                                                 std::optional<Stage> from, std::size_t variants) {
    say("\n");
    std::optional<llm::LlamaServer> text_server;
    if (cfg.llm.enabled && text_model_needed(cfg, jobs, force, from, variants)) {
        progress::stage(0.70, 0.74, "Loading the hook model");
        say("starting text model ({})...\n", util::printable(cfg.llm.model));
        auto started = llm::start_server(root, cfg, cfg.llm.model, "", cfg.llm.context);
        if (!started) {
            say("  unavailable, continuing without correction or hooks: {}\n\n", started.error().joined());
        } else {
            text_server.emplace(std::move(*started));
            say("  ready\n\n");
        }
    }
    return text_server;
}

// The text of a clip's "FAILED" line. A full disk is its one line, the
// tool's first line and the cause: the tail of ffmpeg's output that other
// failures carry would put its progress reports between the two.
std::string failed_text(const AppError& error) {
    const std::string text = error.joined();
    return ffcmd::reports_full_disk(error) ? util::printable(ffcmd::failure_line(text)) : text;
}

// Finishing, clip by clip, each in its share of the progress display;
// gives the number of clips that failed.
int finish_clips(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw,
                 const llm::LlamaServer* server, std::vector<ClipJob>& jobs, bool force, std::optional<Stage> from,
                 std::size_t variants) {
    int failed = 0;
    progress::stage(0.74, 0.74, "Finishing");
    const std::size_t jn = std::max<std::size_t>(jobs.size(), 1);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        progress::set_span(0.74 + 0.26 * static_cast<double>(i) / static_cast<double>(jn),
                           0.74 + 0.26 * static_cast<double>(i + 1) / static_cast<double>(jn));
        progress::set_clip(jobs.size() > 1 ? fmt::format("Clip {} of {} - ", i + 1, jobs.size()) : std::string());
        say("{}\n", file_name_text(jobs[i].clip));
        auto m = run_clip(root, cfg, hw, server, std::move(jobs[i]), force, from, variants);
        if (m) {
            say("  done in {:.1f}s -> {}\n\n", m->total_seconds,
                file_name_text(util::path_from_utf8(m->output)));
        } else {
            ++failed;
            say("  FAILED: {}\n\n", failed_text(m.error()));
        }
    }
    return failed;
}

}  // namespace

Status run_clips(const fs::path& root, const std::vector<std::string>& clips, bool all, bool force,
                 std::optional<Stage> from, std::size_t variants, const std::vector<std::string>& slugs) {
    auto loaded = config::load_config(root);
    if (!loaded) return tl::unexpected(std::move(loaded.error()));
    const Config& cfg = *loaded;
    const tier::HardwareProfile hw = tier::detect_hardware();

    auto resolved = resolve_clips(root, cfg, clips, all);
    if (!resolved) return tl::unexpected(std::move(resolved.error()));
    auto [clip_list, slug_list] = unique_clips(*resolved, slugs);
    if (clip_list.empty()) {
        say("Nothing to do - clips_in is empty.\n");
        return {};
    }
    const fs::path work = config::work_dir(cfg, root);
    std::vector<std::string> names;
    std::vector<std::string> passed_over(clip_list.size());
    if (!slug_list.empty()) {
        auto checked = check_slugs(slug_list, clip_list, work, root);
        if (!checked) return tl::unexpected(std::move(checked.error()));
        names = std::move(*checked);
    } else {
        names = util::assign_result_folders(clip_list, work, root, probe::measured_length);
        passed_over = passed_over_lines(clip_list, names, work, root);
    }

    say("hardware: {}\n\n", tier::describe_hardware(hw));
    const auto run_clock = Clock::now();
    progress::reset();
    progress::stage(0.0, 0.04, "Looking at your clip");

    // First pass.
    const std::size_t n = clip_list.size();
    std::vector<ClipJob> jobs;
    int failed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        progress::fraction(static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n, 1)));
        say("[{}/{}] {}\n", i + 1, n, file_name_text(clip_list[i]));
        if (!passed_over[i].empty()) say("    {}\n", passed_over[i]);
        auto started = Clock::now();
        auto job = first_pass(root, cfg, clip_list[i], names[i], force, from, variants, started);
        if (!job) {
            ++failed;
            say("  FAILED: {}\n\n", failed_text(job.error()));
            continue;
        }
        jobs.push_back(std::move(*job));
    }

    // Speech batch.
    if (auto st = transcribe_all(root, cfg, hw, jobs, work); !st) return st;

    // Signals.
    if (auto st = measure_signals(jobs); !st) return st;

    // Vision-model pass.
    if (auto st = vision_model_pass(root, cfg, jobs, force, from); !st) return st;

    // Text model.
    std::optional<llm::LlamaServer> text_server = start_text_model(root, cfg, jobs, force, from, variants);

    // Finishing.
    failed += finish_clips(root, cfg, hw, text_server ? &*text_server : nullptr, jobs, force, from, variants);

    progress::set_span(0.0, 1.0);
    progress::stage(1.0, 1.0, "Done");
    say("run finished in {:.1f}s\n", seconds_since(run_clock));
    text_server.reset();
    if (failed > 0) return fail(fmt::format("{} clip(s) failed", failed));
    return {};
}

}  // namespace pipeline
