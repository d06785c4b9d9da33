// Stitches kept ranges of a clip the way a story body is made, then prints the
// peak resident memory of the ffmpeg run. With --single-input the same ranges
// are cut by trim filters from one whole reading of the source instead, for
// comparison.
//
//   stitch_bench [--single-input] SOURCE OUTPUT START-END...
//
// Prints "peak_rss_kib N" and "seconds S" on standard output.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "edit.h"
#include "ffcmd.h"
#include "probe.h"

namespace {

// The ranges cut out of one whole input: ffmpeg decodes the source once, so
// the frames of a later range wait in memory while an earlier one is due.
std::vector<std::string> single_input_args(const std::vector<hook::Range>& ranges, bool audio,
                                           const fs::path& source, const fs::path& output) {
    std::string graph;
    std::string pads;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto [s, e] = ranges[i];
        graph += fmt::format("[0:v]trim=start={:.3f}:end={:.3f},setpts=PTS-STARTPTS[v{}];", s, e, i);
        pads += fmt::format("[v{}]", i);
        if (audio) {
            graph += fmt::format(
                "[0:a:0]atrim=start={:.3f}:end={:.3f},asetpts=PTS-STARTPTS,afade=t=in:d=0.03,"
                "afade=t=out:st={:.3f}:d=0.03[a{}];",
                s, e, std::max(e - s, 0.06) - 0.03, i);
            pads += fmt::format("[a{}]", i);
        }
    }
    graph += fmt::format("{}concat=n={}:v=1:a={}[v]{}", pads, ranges.size(), audio ? 1 : 0, audio ? "[a]" : "");
    std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error", "-i", util::path_text(source),
                               "-filter_complex", graph, "-map", "[v]"};
    if (audio) a.insert(a.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "256k"});
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p",
                       util::path_text(output)});
    return a;
}

bool parse_range(const std::string& text, hook::Range& out) {
    const auto dash = text.find('-', 1);
    if (dash == std::string::npos) return false;
    char* end = nullptr;
    out.first = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + dash) return false;
    out.second = std::strtod(text.c_str() + dash + 1, &end);
    return *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool single = false;
    if (!args.empty() && args[0] == "--single-input") {
        single = true;
        args.erase(args.begin());
    }
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: stitch_bench [--single-input] SOURCE OUTPUT START-END...\n");
        return 2;
    }
    const fs::path source = args[0];
    const fs::path output = args[1];
    std::vector<hook::Range> ranges;
    for (std::size_t i = 2; i < args.size(); ++i) {
        hook::Range r;
        if (!parse_range(args[i], r)) {
            std::fprintf(stderr, "not a range: %s\n", args[i].c_str());
            return 2;
        }
        ranges.push_back(r);
    }
    auto media = probe::probe_media(source);
    if (!media) {
        std::fprintf(stderr, "%s\n", media.error().joined().c_str());
        return 1;
    }

    const auto started = std::chrono::steady_clock::now();
    Status done;
    if (single) {
        auto run = ffcmd::run_tool(ffcmd::ffmpeg_program(),
                                   single_input_args(ranges, !media->audio_tracks.empty(), source, output));
        if (!run) done = tl::unexpected(std::move(run.error()));
    } else {
        done = edit::stitch_segments(tier::HardwareProfile{}, *media, source, ranges, output);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().joined().c_str());
        return 1;
    }
    // The largest of the waited-for children: ffprobe is small, so this is the
    // ffmpeg run that stitched.
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::printf("peak_rss_kib %ld\nseconds %.1f\n", usage.ru_maxrss, seconds);
    return 0;
}
