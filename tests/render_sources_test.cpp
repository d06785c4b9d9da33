// The segmented render over every container the clips folder takes, as
// recorders write them: stream copies of one tiny recording (B-frames, a
// keyframe every half second, AAC sound that starts before the picture) and
// an encode where the container wants its own codecs. The cut is encoded
// losslessly, so the segmented cut and the one-call cut must hold the very
// same pictures, captions included, frame for frame. Sources the segments
// cannot be placed on keep the one call and say why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "render.h"
#include "render_hook.h"
#include "render_segments.h"
#include "support.h"

namespace {

using testsupport::expect_same_pictures;
using testsupport::picture_hashes;
using testsupport::six_threads;
using Tuning = testsupport::SegmentLengths;

// The sources, each made the first time a test asks for it: a 4 s recording
// at 30 fps copied into each container; the others encoded where the
// container wants its own codecs or the point is the source's own oddity.
class RenderSources : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = new testsupport::TempDir("sources"); }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path source(std::string_view name) {
        const fs::path path = dir_->path() / fmt::format("src.{}", name);
        if (!fs::exists(path)) make_source(name, util::path_text(path));
        return path;
    }

    static void make_source(std::string_view name, const std::string& out) {
        const std::string lavfi = "testsrc2=s=160x90:r=30:d=4";
        const std::string tone = "sine=f=330:sample_rate=48000:d=4";
        if (name == "mp4") {
            testsupport::ffmpeg({"-f", "lavfi", "-i", lavfi, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-preset",
                                 "ultrafast", "-bf", "2", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                                 out});
            return;
        }
        const std::string mp4 = util::path_text(source("mp4"));
        if (name == "frag.mp4") {
            testsupport::ffmpeg({"-i", mp4, "-map", "0", "-c", "copy", "-movflags", "frag_keyframe+empty_moov", out});
        } else if (name == "avi") {
            // AVI keeps no presentation times: its H.264 comes without B-frames.
            testsupport::ffmpeg({"-f", "lavfi", "-i", lavfi, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-preset",
                                 "ultrafast", "-bf", "0", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                                 out});
        } else if (name == "webm") {
            testsupport::ffmpeg({"-f", "lavfi", "-i", lavfi, "-f", "lavfi", "-i", tone, "-c:v", "libvpx-vp9",
                                 "-deadline", "realtime", "-cpu-used", "8", "-g", "15", "-c:a", "libopus", "-shortest",
                                 out});
        } else if (name == "edit.mp4") {
            // Cut with -ss ... -c copy: an edit list hides the frames before the cut.
            testsupport::ffmpeg({"-ss", "1.3", "-i", mp4, "-c", "copy", out});
        } else if (name == "vfr.mp4") {
            // 30 fps on average, its frames pulled off their ticks by two
            // cycles at once (of 2 and of 5 frames): no grid a recorder
            // uses holds them, however fine. One cycle alone would still lie
            // on a grid, jittering.
            testsupport::ffmpeg({"-f", "lavfi", "-i", lavfi, "-f", "lavfi", "-i", tone, "-vf",
                                 "settb=1/3000,setpts='(N+0.4*mod(N,2)+0.2*mod(N,5))/30/TB'", "-fps_mode", "vfr", "-enc_time_base:v",
                                 "1/3000", "-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-pix_fmt", "yuv420p",
                                 "-c:a", "aac", "-shortest", out});
        } else if (name == "mpg") {
            // A container whose seeks are not known.
            testsupport::ffmpeg({"-i", mp4, "-c:v", "mpeg2video", "-g", "15", "-c:a", "mp2", "-f", "mpeg", out});
        } else {
            // mkv, flv, ts, mov, and b.avi: the recording's B-frames copied
            // into AVI, whose frame times are the decoder's guesses, not the file's.
            testsupport::ffmpeg({"-i", mp4, "-map", "0", "-c", "copy", out});
        }
    }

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
        testsupport::write_blinking_captions(work / "captions.ass", seconds);
        const Config cfg = testsupport::lossless_config();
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

// A test name from a source's file name: letters, digits and underscores.
std::string name_of(std::string_view file) {
    std::string out(file);
    std::replace(out.begin(), out.end(), '.', '_');
    return out;
}

struct SourceCase {
    const char* name;
    std::optional<render::Span> span;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class EveryContainer : public RenderSources, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(EveryContainer, SplitsIntoTheOneCallsFrames) {
    const auto& c = GetParam();
    const auto [one, split] = render_both(c.name, c.span);
    EXPECT_EQ(split.printed, "");
    EXPECT_TRUE(split.segmented);
    ASSERT_GT(one.size(), 80u);
    expect_same_pictures(split.pictures, one);
}

// The span starts between frames, so the one call shows its first frame
// twice (ffmpeg's constant-rate output) and ends its input by the first
// frame's time; whole clips start where each container's clock says.
constexpr render::Span kSpan{0.61, 3.77};
INSTANTIATE_TEST_SUITE_P(
    Sources, EveryContainer,
    ::testing::Values(SourceCase{"mp4", kSpan}, SourceCase{"mkv", kSpan}, SourceCase{"flv", kSpan},
                      SourceCase{"ts", kSpan}, SourceCase{"mov", kSpan}, SourceCase{"avi", kSpan},
                      SourceCase{"webm", kSpan}, SourceCase{"frag.mp4", kSpan}, SourceCase{"ts", std::nullopt},
                      SourceCase{"mkv", std::nullopt}, SourceCase{"frag.mp4", std::nullopt},
                      // An even split puts the first seam a frame before a keyframe, which
                      // a fragmented MP4's seek (by decoding time) would jump to.
                      SourceCase{"frag.mp4", render::Span{0.45, 3.64}}),
    [](const ::testing::TestParamInfo<SourceCase>& info) {
        const auto& span = info.param.span;
        return name_of(info.param.name) +
               (span ? fmt::format("_from_{}", static_cast<int>(std::lround(span->first * 100))) : "_whole");
    });

// The body and the hook come from the same file, each placed on its own
// frames; later segments seek in the body.
class HookedSources : public RenderSources, public ::testing::WithParamInterface<const char*> {};

TEST_P(HookedSources, SplitIntoTheOneCallsFramesToo) {
    const char* name = GetParam();
    render::HookJoin join;
    join.transition = "fadeblack";
    join.hook_start = 2.0;
    join.hook_seconds = 0.8;
    join.hook_offset = 1.39;
    join.hold_secs = 0.3;
    join.fade_secs = 0.22;
    join.audio_fade_secs = 0.12;
    const Config cfg = testsupport::lossless_config();
    const fs::path work = dir_->path() / fmt::format("hooked_{}", name);
    fs::create_directories(work);
    testsupport::write_blinking_captions(work / "captions.ass", 5.0);
    const render::MediaInput body{source(name), kSpan};
    const fs::path one = work / "one.mp4", split = work / "split.mp4";
    {
        Tuning never(true);
        auto r = render::render_with_hook(dir_->path(), cfg, six_threads(), body, source(name), 4.0,
                                          work / "captions.ass", work, one, std::nullopt, join);
        ASSERT_TRUE(r) << r.error().error.joined();
    }
    Tuning low;
    testing::internal::CaptureStdout();
    auto r = render::render_with_hook(dir_->path(), cfg, six_threads(), body, source(name), 4.0, work / "captions.ass",
                                      work, split, std::nullopt, join);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(r) << r.error().error.joined();
    std::error_code ec;
    EXPECT_TRUE(fs::exists(render::segments_command_file(work), ec));
    const auto want = picture_hashes(one);
    ASSERT_GT(want.size(), 90u);
    expect_same_pictures(picture_hashes(split), want);
}

INSTANTIATE_TEST_SUITE_P(Sources, HookedSources, ::testing::Values("mkv", "ts", "webm"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return name_of(info.param); });

struct KeptCase {
    const char* name;
    const char* line;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class UnplacedSources : public RenderSources, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(UnplacedSources, KeepTheOneCallAndSayWhy) {
    const auto& c = GetParam();
    const auto [one, split] = render_both(c.name, std::nullopt);
    EXPECT_EQ(split.printed, c.line);
    EXPECT_FALSE(split.segmented);
    expect_same_pictures(split.pictures, one);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, UnplacedSources,
    ::testing::Values(
        KeptCase{"edit.mp4", "    rendering in one call: the source has frames its edit list hides\n"},
        KeptCase{"vfr.mp4", "    rendering in one call: the source's frame rate varies\n"},
        KeptCase{"b.avi", "    rendering in one call: the cut's first frames could not be placed on the source's frames\n"},
        KeptCase{"mpg", "    rendering in one call: segments cannot be sought in a mpeg file\n"}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return name_of(info.param.name); });

}  // namespace
