// The styles command: the four compositions of one clip at one moment, each
// through the real planner, caption writer and layout graph.
#include "styles.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "config.h"
#include "pipeline.h"
#include "preview.h"
#include "probe.h"
#include "reframe.h"
#include "render.h"
#include "render_grid.h"
#include "subtitle.h"
#include "transcript.h"
#include "vision.h"

namespace styles {

namespace {

struct StyleOption {
    const char* id;
    const char* description;
    const char* composition;       // style.face_fill
    const char* caption_position;  // style.caption_position
};

constexpr StyleOption kOptions[] = {
    {"fullbleed_auto", "Full-bleed, captions in the empty space", "full_bleed", "auto"},
    {"fullbleed_top", "Full-bleed, captions above the subject", "full_bleed", "top"},
    {"fullbleed_bottom", "Full-bleed, captions at the bottom", "full_bleed", "bottom"},
    {"band", "Wide crop with a background band", "band", "bottom"},
};

// Flushed at once: the desktop app reads our output through a pipe.
void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string shown(const fs::path& p) { return util::printable(util::path_text(p)); }

}  // namespace

bool is_option_id(std::string_view id) {
    return std::any_of(std::begin(kOptions), std::end(kOptions),
                       [&](const StyleOption& option) { return id == option.id; });
}

Status run_styles(const fs::path& root, const std::string& clip_text, std::optional<double> at) {
    auto loaded = config::load_config(root);
    if (!loaded) return tl::unexpected(std::move(loaded.error()));
    const Config& cfg = *loaded;

    const fs::path clip = config::resolve_clip(cfg, root, clip_text);
    if (!util::path_exists(clip)) return fail("clip not found: " + util::path_text(clip));

    const fs::path work = config::work_dir(cfg, root);
    const std::string slug = util::assign_result_folders({clip}, work, root, probe::measured_length).front();
    // A name `run` refuses is refused before any work; the stills' names are
    // shorter than the cuts', so the same limit covers them.
    if (auto st = pipeline::names_fit(clip, slug, 1, false); !st) return st;
    const fs::path work_dir = work / slug;

    // The stored records below are the clip's only while it is the
    // recording they were made from; `run` asks the same first.
    auto probed = pipeline::probe_into(root, clip, work_dir, false, std::nullopt);
    if (!probed) return tl::unexpected(std::move(probed.error()));
    probe::MediaInfo* const media = &probed->media;
    media->source = util::path_text(clip);
    // ffmpeg seeks to the moment written out in full: a time far past the
    // clip would become hundreds of digits on its command line.
    if (at && !(*at >= 0.0 && *at < media->duration))
        return fail(fmt::format("--at {} is outside the clip, which is {:.1f}s long", util::format_f64(*at),
                                media->duration));
    const double t = at ? *at : media->duration * 0.25;

    // The face/motion analysis is the slow step; it is shared with `run`
    // through the clip's work folder.
    const fs::path vision_path = work_dir / "vision.json";
    Result<vision::Vision> vis = [&]() -> Result<vision::Vision> {
        if (!util::path_exists(vision_path)) {
            say("analysing frames (first run only)...\n");
            return vision::analyze_clip(root, cfg, clip, work_dir, vision_path);
        }
        auto stored = vision::read_vision(vision_path);
        if (stored) return stored;
        // A damaged record is named and made again, as `run` does.
        say(util::printable(stored.error().joined()) + "; analysing the clip again\n");
        return vision::analyze_clip(root, cfg, clip, work_dir, vision_path);
    }();
    if (!vis) return tl::unexpected(std::move(vis.error()));

    // Only the recogniser's own transcript; one that does not read counts as
    // none, but is named: "no transcript yet" would send the user to wait
    // for a run that already happened.
    std::optional<transcript::Transcript> words;
    const fs::path transcript_path = work_dir / "transcript.json";
    if (!util::path_exists(transcript_path)) {
        say("no transcript yet - previews will show framing only\n");
    } else if (auto read = transcript::read_transcript(transcript_path)) {
        words = std::move(*read);
    } else {
        say(util::printable(read.error().joined()) +
            "; previews will show framing only until `run` transcribes the clip again\n");
    }

    const fs::path previews = preview::previews_dir(root, cfg);
    if (auto st = util::create_dirs(previews); !st) return st;
    say(fmt::format("\npreviews at t={:.1f}s -> {}\n\n", t, shown(previews)));

    // Every still shows the same frame: its read is placed once.
    const render::MomentRead read = render::read_from(render::probe_reading(clip), clip, t);
    for (const StyleOption& option : kOptions) {
        Config look = config::clone_config(cfg);
        look.style.face_fill = option.composition;
        look.style.caption_position = option.caption_position;
        const reframe::ReframePlan plan = reframe::plan_layout(look, *media, *vis, std::nullopt, std::nullopt);

        // Without a transcript the file still carries the full header: libass
        // refuses a caption file that holds nothing but its events heading.
        const fs::path ass = previews / fmt::format("preview_{}.ass", option.id);
        const subtitle::CaptionPlacement placement{plan.caption_align, plan.caption_margin};
        const transcript::Transcript none;
        if (auto sub = subtitle::write_ass(look, words ? *words : none, placement, t, {}, ass); !sub)
            return tl::unexpected(std::move(sub.error()));

        const fs::path jpeg = previews / util::path_from_utf8(fmt::format("{}__{}.jpg", slug, option.id));
        if (auto st = render::render_style_stills(root, look, clip, ass, plan, t, read, jpeg); !st)
            return tl::unexpected(std::move(st.error()).context(fmt::format("rendering preview `{}`", option.id)));

        say(fmt::format("  [{}] {}\n      {}\n      {}\n", option.id, option.description,
                        util::printable(plan.caption_reason), shown(jpeg)));
    }

    say("\n"
        "To keep one for every clip of this kind, set it in config/local.toml:\n"
        "\n"
        "[style]\n"
        "face_fill        = \"full_bleed\"   # or \"band\"\n"
        "caption_position = \"top\"          # or \"bottom\" / \"auto\"\n"
        "\n");
    return {};
}

}  // namespace styles
