// Links in the work folder, as a user makes them (to move a big folder to
// another disk) or an unpacked archive brings them: the built program, run
// over a tiny clip, writes and removes nothing through any of them. A folder
// of the user's outside the project is compared file by file before and after.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "hook.h"
#include "support.h"

namespace {

using testsupport::RunOutput;
using testsupport::TempDir;

enum class Command { run, run_slugs, still };
// What the program leaves at the link's place.
enum class Left { link, file, folder };

struct LinkPlace {
    const char* name;
    const char* place;   // under work/
    const char* target;  // in the user's folder; "" for the folder itself
    bool relative;
    Command command;
    bool hooked;          // a stored hook plan whose transition needs the two-pass join
    Left left;
    const char* refusal;  // the refused command's one line, "{link}" and "{clip}" standing for those paths
    const char* said;     // a part of a command's output that shows where its results went
};

void PrintTo(const LinkPlace& c, std::ostream* os) { *os << c.name; }

// Every entry under `dir` (links not followed): its kind and its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = util::path_text(it->path().lexically_relative(dir));
        const auto type = it->symlink_status().type();
        if (type == fs::file_type::regular) {
            out[rel] = "file: " + testsupport::read_file(it->path());
        } else {
            out[rel] = type == fs::file_type::directory ? "folder" : "other";
        }
    }
    return out;
}

// A project with the speech sidecar's and the face/motion sidecar's
// stand-ins, no text model and small frames, over a 2 s clip; beside it the
// user's folder, with files, a sub-folder, a stills folder, and files named
// as a killed run's temporary records would be.
class LinkProject : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "clips_in");
        testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=0x203060:s=160x90:r=5:d=2", "-f", "lavfi", "-i",
                             "sine=f=440:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                             util::path_text(clip())});
        testsupport::install_vision_standin(root());
        testsupport::write_file(
            root() / "config/local.toml",
            "[asr]\npython = \"/usr/bin/python3\"\nscript = \"" +
                util::path_text(testsupport::standins_dir() / "asr/transcribe.py") +
                "\"\n\n[llm]\nenabled = false\n\n[edit]\ntransition = \"fade\"\n\n[render]\nfps = 5\ncq = 51\n"
                "width = 270\nheight = 480\n\n[captions]\nmargin_v = 105\n");

        const std::string dead = std::to_string(testsupport::dead_pid());
        testsupport::write_file(users() / "notes.txt", "the user's notes");
        testsupport::write_file(users() / "voice.wav", "the user's recording");
        testsupport::write_file(users() / "sub/keep.txt", "kept");
        testsupport::write_file(users() / "frames/00001.jpg", "the user's picture");
        testsupport::write_file(users() / (".probe.json." + dead + "-0.tmp"), "the user's file");
        testsupport::write_file(users() / (".still.ass." + dead + "-0.tmp"), "the user's file");
    }

    fs::path root() const { return dir_ / "proj"; }
    fs::path users() const { return dir_ / "users"; }
    fs::path clip() const { return root() / "clips_in/clip_a.mp4"; }

    RunOutput command(Command c) const {
        std::vector<std::string> args{"--root", util::path_text(root())};
        switch (c) {
            case Command::run: args.insert(args.end(), {"run", "clip_a.mp4"}); break;
            case Command::run_slugs: args.insert(args.end(), {"run", "clip_a.mp4", "--slugs", "clip_a"}); break;
            case Command::still: args.insert(args.end(), {"preview", "clip_a.mp4", "--still", "--at", "0.5"}); break;
        }
        return testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}});
    }

    TempDir dir_{"links"};
};

class WorkLinks : public LinkProject, public ::testing::WithParamInterface<LinkPlace> {};

TEST_P(WorkLinks, NothingIsWrittenOrRemovedThroughALink) {
    const LinkPlace& c = GetParam();
    const fs::path link = root() / "work" / c.place;
    fs::create_directories(link.parent_path());
    // A link inside the clip's results folder, as an earlier run made it.
    if (std::string_view(c.place).starts_with("clip_a/")) {
        testsupport::own_results_folder(root() / "work/clip_a", clip(), root());
    }
    if (c.hooked) {
        ASSERT_TRUE(hook::write_plans(root() / "work/clip_a/hook.json",
                                      {{0.0, 2.0, 0.5, 1.5, "verbal", "One", "r1", {}, {}, ""}}));
    }
    const fs::path target = *c.target ? users() / c.target : users();
    fs::create_symlink(c.relative ? target.lexically_relative(link.parent_path()) : target, link);
    const auto before = snapshot(users());

    const RunOutput r = command(c.command);

    if (*c.refusal) {
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        std::string line = c.refusal;
        for (const auto& [slot, path] : {std::pair{std::string("{link}"), link}, {"{clip}", clip()}}) {
            const auto at = line.find(slot);
            if (at != std::string::npos) line.replace(at, slot.size(), util::path_text(path));
        }
        EXPECT_EQ(r.err, "Error: " + line + "\n") << r.out;
    } else {
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
    EXPECT_EQ(snapshot(users()), before);
    std::error_code ec;
    const auto left = fs::symlink_status(link, ec).type();
    switch (c.left) {
        case Left::link: EXPECT_EQ(left, fs::file_type::symlink); break;
        case Left::file: EXPECT_EQ(left, fs::file_type::regular); break;
        case Left::folder: EXPECT_EQ(left, fs::file_type::directory); break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, WorkLinks,
    ::testing::Values(
        // A link at the clip's results-folder name: the clip takes its next name.
        LinkPlace{"ResultsFolder", "clip_a", "", false, Command::run, false, Left::link, "",
                  "-> clips_in_clip_a_9x16.mp4\n"},
        LinkPlace{"ResultsFolderNamedBySlugs", "clip_a", "", true, Command::run_slugs, false, Left::link,
                  "results folder \"clip_a\" is a link ({link}); choose another name for {clip}", ""},
        // A lock that is a link is refused, never followed.
        LinkPlace{"Lock", "morvencal.lock", "notes.txt", false, Command::run, false, Left::link,
                  "{link} is a link or a special file, not a lock file - remove it and run again", ""},
        LinkPlace{"DanglingLock", "morvencal.lock", "made_here.txt", true, Command::run, false, Left::link,
                  "{link} is a link or a special file, not a lock file - remove it and run again", ""},
        // Records and work files under fixed names: the link is replaced.
        LinkPlace{"SpeechWav", "clip_a/audio_speech.wav", "voice.wav", false, Command::run, false, Left::file, "",
                  "-> clip_a_9x16.mp4\n"},
        LinkPlace{"SpeechWavRelative", "clip_a/audio_speech.wav", "voice.wav", true, Command::run, false,
                  Left::file, "", "-> clip_a_9x16.mp4\n"},
        LinkPlace{"Transcript", "clip_a/transcript.json", "notes.txt", true, Command::run, false, Left::file, "",
                  "-> clip_a_9x16.mp4\n"},
        LinkPlace{"HookClip", "clip_a/hook.mp4", "voice.wav", false, Command::run, true, Left::file, "",
                  "-> clip_a_9x16.mp4\n"},
        // The still preview's folder is replaced by one of its own.
        LinkPlace{"PreviewFolder", "_preview", "", false, Command::still, false, Left::folder, "", "layout "},
        LinkPlace{"StillExcerpt", "_preview/still_excerpt.mp4", "voice.wav", false, Command::still, false,
                  Left::file, "", "layout "}),
    [](const auto& info) { return std::string(info.param.name); });

// A link that appears at a later clip's results-folder name after the
// names were given, while an earlier clip of the run is worked on (here the
// face/motion sidecar of the first clip makes it), is refused when that clip
// comes to it: the clip fails in one line, the first is made, and nothing
// lands in the folder the link leads to.
TEST_F(LinkProject, ALinkMadeAtALaterClipsFolderMidRunIsNeverWrittenThrough) {
    fs::copy_file(clip(), root() / "clips_in/clip_b.mp4");
    const fs::path later = root() / "work/clip_b";
    const fs::path sidecar = root() / "sidecars/vision/analyze.py";
    fs::rename(sidecar, root() / "sidecars/vision/real_analyze.py");
    testsupport::write_file(
        sidecar, "import os, sys\n"
                 "out = sys.argv[sys.argv.index('--out') + 1]\n"
                 "if os.path.basename(os.path.dirname(out)) == 'clip_a' and not os.path.lexists(" +
                     util::json_text(util::path_text(later)) + "):\n"
                     "    os.symlink(" + util::json_text(util::path_text(users())) + ", " +
                     util::json_text(util::path_text(later)) + ")\n"
                     "real = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'real_analyze.py')\n"
                     "os.execv(sys.executable, [sys.executable, real] + sys.argv[1:])\n");
    const auto before = snapshot(users());

    const RunOutput r = testsupport::run_morvencal({"--root", util::path_text(root()), "run", "--all"},
                                                   {{"MORVENCAL_PROGRESS", "0"}});

    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[2/2] clip_b.mp4\n  FAILED: " + util::path_text(later) +
                         " is a link: nothing is written or removed through it\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("-> clip_a_9x16.mp4\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.ends_with("\nError: 1 clip(s) failed\n")) << r.err;
    EXPECT_EQ(snapshot(users()), before);
    EXPECT_TRUE(fs::is_symlink(later));
}

}  // namespace
