// The segmented render over every container the clips folder takes, as
// recorders write them: stream copies of one tiny recording (B-frames, a
// keyframe every half second, AAC sound that starts before the picture) and
// an encode where the container wants its own codecs. The cut is encoded
// losslessly, so the segmented cut and the one-call cut must hold the very
// same pictures, captions included, frame for frame. Sources the segments
// cannot be placed on keep the one call and say why.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "render.h"
#include "render_hook.h"
#include "render_segments.h"
#include "support.h"

namespace {

using testsupport::six_threads;
using Tuning = testsupport::SegmentLengths;

constexpr int kW = 90, kH = 160;

// Lossless, so decoded frames are exactly what the filter graph made.
Config lossless_config() {
    Config cfg;
    cfg.render.width = kW;
    cfg.render.height = kH;
    cfg.render.encoder = "libx264";
    cfg.render.cq = 0;
    return cfg;
}

// Captions that come and go every 70 ms, a rhythm the frames (33 ms apart)
// never share: a frame shown a tick off its one-call time shows or hides one.
void write_blinking_ass(const fs::path& path, double seconds) {
    std::vector<std::pair<double, double>> shown;
    for (int cs = 0; cs < static_cast<int>(seconds * 100); cs += 14) shown.push_back({cs / 100.0, (cs + 7) / 100.0});
    testsupport::write_ass_captions(path, kW, kH, shown);
}

// The md5 of every decoded picture, in order.
std::vector<std::string> picture_hashes(const fs::path& video) {
    auto r = testsupport::run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                 util::path_text(video), "-map", "0:v:0", "-f", "framemd5", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> out;
    std::regex hash("([0-9a-f]{32})\n");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), hash); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

void expect_same_pictures(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    EXPECT_EQ(got.size(), want.size());
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i < got.size() || i < want.size()) ADD_FAILURE() << "the pictures differ from frame " << i;
}

class RenderSources : public ::testing::Test {
protected:
    // A 4 s recording at 30 fps, copied into each container; the others
    // encoded where the container wants its own codecs or the point is the
    // source's own oddity.
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir("sources");
        const std::string lavfi = "testsrc2=s=160x90:r=30:d=4";
        const std::string tone = "sine=f=330:sample_rate=48000:d=4";
        const std::string mp4 = util::path_text(source("mp4"));
        testsupport::ffmpeg({"-f", "lavfi", "-i", lavfi, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-preset", "ultrafast",
                "-bf", "2", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", mp4});
        for (const char* ext : {"mkv", "flv", "ts", "mov"}) {
            testsupport::ffmpeg({"-i", mp4, "-map", "0", "-c", "copy", util::path_text(source(ext))});
        }
        testsupport::ffmpeg({"-i", mp4, "-map", "0", "-c", "copy", "-movflags", "frag_keyframe+empty_moov",
                util::path_text(source("frag.mp4"))});
        // AVI keeps no presentation times: its H.264 comes without B-frames.
        testsupport::ffmpeg({"-f", "lavfi", "-i", lavfi, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-preset", "ultrafast",
                "-bf", "0", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                util::path_text(source("avi"))});
        testsupport::ffmpeg({"-f", "lavfi", "-i", lavfi, "-f", "lavfi", "-i", tone, "-c:v", "libvpx-vp9", "-deadline", "realtime",
                "-cpu-used", "8", "-g", "15", "-c:a", "libopus", "-shortest", util::path_text(source("webm"))});
        // Cut with -ss ... -c copy: an edit list hides the frames before the cut.
        testsupport::ffmpeg({"-ss", "1.3", "-i", mp4, "-c", "copy", util::path_text(source("edit.mp4"))});
        // Frames 20 and 47 ms apart in turn: 30 fps on average, never steady.
        testsupport::ffmpeg({"-f", "lavfi", "-i", lavfi, "-f", "lavfi", "-i", tone, "-vf", "settb=1/3000,setpts='(N+0.4*mod(N,2))/30/TB'",
                "-fps_mode", "vfr", "-enc_time_base:v", "1/3000", "-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-shortest", util::path_text(source("vfr.mp4"))});
        // The recording's B-frames copied into AVI: its frame times are the
        // decoder's guesses, not the file's.
        testsupport::ffmpeg({"-i", mp4, "-map", "0", "-c", "copy", util::path_text(source("b.avi"))});
        // A container whose seeks are not known.
        testsupport::ffmpeg({"-i", mp4, "-c:v", "mpeg2video", "-g", "15", "-c:a", "mp2", "-f", "mpeg",
                util::path_text(source("mpg"))});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path source(std::string_view name) { return dir_->path() / fmt::format("src.{}", name); }

    struct Rendered {
        std::string printed;
        bool segmented = false;
        std::vector<std::string> pictures;
    };

    // Renders the cut of `name` once in one call and once with segments
    // allowed; returns what the second printed and made.
    static std::pair<std::vector<std::string>, Rendered> render_both(std::string_view name,
                                                                     std::optional<render::Span> span) {
        const fs::path work =
            dir_->path() / fmt::format("work_{}_{}", name, span ? fmt::format("{:.2f}", span->first) : "whole");
        fs::create_directories(work);
        const double seconds = span ? span->second - span->first : 4.0;
        write_blinking_ass(work / "captions.ass", seconds);
        const Config cfg = lossless_config();
        const fs::path one = work / "one.mp4", split = work / "split.mp4";
        {
            Tuning never(true);
            auto r = render::render_clip(dir_->path(), cfg, six_threads(), source(name), work / "captions.ass", work,
                                         one, std::nullopt, span);
            EXPECT_TRUE(r) << r.error().joined();
        }
        Tuning low;
        Rendered out;
        testing::internal::CaptureStdout();
        auto r = render::render_clip(dir_->path(), cfg, six_threads(), source(name), work / "captions.ass", work, split,
                                     std::nullopt, span);
        out.printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r) << r.error().joined();
        std::error_code ec;
        out.segmented = fs::exists(render::segments_command_file(work), ec);
        out.pictures = picture_hashes(split);
        return {picture_hashes(one), out};
    }

    static testsupport::TempDir* dir_;
};
testsupport::TempDir* RenderSources::dir_ = nullptr;

struct SourceCase {
    const char* name;
    std::optional<render::Span> span;
};

TEST_F(RenderSources, EveryContainerSplitsIntoTheOneCallsFrames) {
    // The span starts between frames, so the one call shows its first frame
    // twice (ffmpeg's constant-rate output) and ends its input by the first
    // frame's time; whole clips start where each container's clock says.
    const render::Span span{0.61, 3.77};
    const std::vector<SourceCase> cases{
        {"mp4", span},  {"mkv", span},      {"flv", span},        {"ts", span},          {"mov", span},
        {"avi", span},  {"webm", span},     {"frag.mp4", span},   {"ts", std::nullopt},  {"mkv", std::nullopt},
        {"frag.mp4", std::nullopt},
        // An even split puts the first seam a frame before a keyframe, which
        // a fragmented MP4's seek (by decoding time) would jump to.
        {"frag.mp4", render::Span{0.45, 3.64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.name, c.span ? fmt::format("from {:.2f}", c.span->first) : "whole"));
        const auto [one, split] = render_both(c.name, c.span);
        EXPECT_EQ(split.printed, "");
        EXPECT_TRUE(split.segmented);
        ASSERT_GT(one.size(), 80u);
        expect_same_pictures(split.pictures, one);
    }
}

TEST_F(RenderSources, HookedCutsSplitIntoTheOneCallsFramesToo) {
    // The body and the hook come from the same file, each placed on its own
    // frames; later segments seek in the body.
    render::HookJoin join;
    join.transition = "fadeblack";
    join.hook_start = 2.0;
    join.hook_seconds = 0.8;
    join.hook_offset = 1.39;
    join.hold_secs = 0.3;
    join.fade_secs = 0.22;
    join.audio_fade_secs = 0.12;
    const render::Span span{0.61, 3.77};
    const Config cfg = lossless_config();
    for (const char* name : {"mkv", "ts", "webm"}) {
        SCOPED_TRACE(name);
        const fs::path work = dir_->path() / fmt::format("hooked_{}", name);
        fs::create_directories(work);
        write_blinking_ass(work / "captions.ass", 5.0);
        const render::MediaInput body{source(name), span};
        const fs::path one = work / "one.mp4", split = work / "split.mp4";
        {
            Tuning never(true);
            auto r = render::render_with_hook(dir_->path(), cfg, six_threads(), body, source(name), 4.0,
                                              work / "captions.ass", work, one, std::nullopt, join);
            ASSERT_TRUE(r) << r.error().error.joined();
        }
        Tuning low;
        testing::internal::CaptureStdout();
        auto r = render::render_with_hook(dir_->path(), cfg, six_threads(), body, source(name), 4.0,
                                          work / "captions.ass", work, split, std::nullopt, join);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(r) << r.error().error.joined();
        std::error_code ec;
        EXPECT_TRUE(fs::exists(render::segments_command_file(work), ec));
        const auto want = picture_hashes(one);
        ASSERT_GT(want.size(), 90u);
        expect_same_pictures(picture_hashes(split), want);
    }
}

TEST_F(RenderSources, SourcesTheSegmentsCannotBePlacedOnKeepTheOneCallAndSayWhy) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"edit.mp4", "    rendering in one call: the source has frames its edit list hides\n"},
        {"vfr.mp4", "    rendering in one call: the source's frame rate varies\n"},
        {"b.avi", "    rendering in one call: the cut's first frames could not be placed on the source's frames\n"},
        {"mpg", "    rendering in one call: segments cannot be sought in a mpeg file\n"},
    };
    for (const auto& [name, line] : cases) {
        SCOPED_TRACE(name);
        const auto [one, split] = render_both(name, std::nullopt);
        EXPECT_EQ(split.printed, line);
        EXPECT_FALSE(split.segmented);
        expect_same_pictures(split.pictures, one);
    }
}

}  // namespace
