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
class LinkedProject : public ::testing::Test {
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

class WorkLinks : public LinkedProject, public ::testing::WithParamInterface<LinkPlace> {};

TEST_P(WorkLinks, NothingIsWrittenOrRemovedThroughALink) {
    const LinkPlace& c = GetParam();
    const fs::path link = root() / "work" / c.place;
    fs::create_directories(link.parent_path());
    // A link inside the clip's results folder, as an earlier run made it.
    if (std::string_view(c.place).starts_with("clip_a/")) {
        testsupport::own_results_folder(root() / "work/clip_a", clip(), root());
    }
    if (c.hooked) {
        ASSERT_TRUE(testsupport::store_hook_choice(root() / "work/clip_a/hook.json",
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

// Hard links at the names where the run's children (ffmpeg, the speech
// sidecar) and the still preview write, each to a file of the user's outside
// the project: a hard link is a plain file that shares its bytes, so what is
// written "into" it lands in the user's file. Each is replaced by a file of
// the run's own, and the user's file keeps every byte.
struct HardLinkPlace {
    const char* name;
    const char* place;   // under work/
    const char* target;  // in the user's folder
    Command command;
    bool hooked;
    const char* said;
};

void PrintTo(const HardLinkPlace& c, std::ostream* os) { *os << c.name; }

class HardLinks : public LinkedProject, public ::testing::WithParamInterface<HardLinkPlace> {};

TEST_P(HardLinks, NothingIsWrittenThroughAHardLink) {
    const HardLinkPlace& c = GetParam();
    const fs::path link = root() / "work" / c.place;
    if (std::string_view(c.place).starts_with("clip_a/")) {
        testsupport::own_results_folder(root() / "work/clip_a", clip(), root());
    }
    fs::create_directories(link.parent_path());
    if (c.hooked) {
        ASSERT_TRUE(testsupport::store_hook_choice(root() / "work/clip_a/hook.json",
                                      {{0.0, 2.0, 0.5, 1.5, "verbal", "One", "r1", {}, {}, ""}}));
    }
    fs::create_hard_link(users() / c.target, link);
    const auto before = snapshot(users());

    const RunOutput r = command(c.command);

    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(users()), before);
    std::error_code ec;
    EXPECT_EQ(fs::symlink_status(link, ec).type(), fs::file_type::regular);
    EXPECT_EQ(fs::hard_link_count(link, ec), 1u);
    EXPECT_EQ(fs::hard_link_count(users() / c.target, ec), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Places, HardLinks,
    ::testing::Values(
        HardLinkPlace{"SpeechWav", "clip_a/audio_speech.wav", "voice.wav", Command::run, false, "-> clip_a_9x16.mp4\n"},
        HardLinkPlace{"Transcript", "clip_a/transcript.json", "notes.txt", Command::run, false, "-> clip_a_9x16.mp4\n"},
        HardLinkPlace{"HookClip", "clip_a/hook.mp4", "voice.wav", Command::run, true, "-> clip_a_9x16.mp4\n"},
        HardLinkPlace{"StillExcerpt", "_preview/still_excerpt.mp4", "voice.wav", Command::still, false, "layout "}),
    [](const auto& info) { return std::string(info.param.name); });

// A link that appears at a later clip's results-folder name after the
// names were given, while an earlier clip of the run is worked on (here the
// face/motion sidecar of the first clip makes it), is refused when that clip
// comes to it: the clip fails in one line, the first is made, and nothing
// lands in the folder the link leads to.
TEST_F(LinkedProject, ALinkMadeAtALaterClipsFolderMidRunIsNeverWrittenThrough) {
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

// A file of the user's at the name a hooked cut is written through (an
// export saved under it, or a stopped run's file the next run cannot claim):
// one pass, two passes and the body standing in would each meet it. It is
// told once, the clip stops there, and the file keeps every byte.
TEST_F(LinkedProject, AFileAtTheCutsTemporaryNameIsToldOnceAndStopsTheClip) {
    testsupport::own_results_folder(root() / "work/clip_a", clip(), root());
    ASSERT_TRUE(testsupport::store_hook_choice(root() / "work/clip_a/hook.json",
                                  {{0.0, 2.0, 0.5, 1.5, "verbal", "One", "r1", {}, {}, ""}}));
    // The join through white may be made in one pass.
    const fs::path config = root() / "config/local.toml";
    std::string text = testsupport::read_file(config);
    text.replace(text.find("transition = \"fade\""), 19, "transition = \"fadewhite\"");
    testsupport::write_file(config, text);
    // The name holds the run's process id: the first ffmpeg the run starts
    // (its sound, long before any cut) puts the file there.
    const fs::path out = root() / "out";
    const fs::path ffmpeg = testsupport::write_script(
        dir_ / "bin/ffmpeg",
        fmt::format("if [ ! -e '{0}/placed' ]; then : > '{0}/placed'; mkdir -p '{1}'; "
                    "printf 'the user'\\''s export' > '{1}/clip_a_9x16.'$PPID'.part.mp4'; fi\nexec ffmpeg \"$@\"\n",
                    util::path_text(dir_.path()), util::path_text(out)));

    const RunOutput r = testsupport::run_morvencal({"--root", util::path_text(root()), "run", "clip_a.mp4"},
                                                   {{"MORVENCAL_PROGRESS", "0"}, {"MORVENCAL_FFMPEG", util::path_text(ffmpeg)}});

    EXPECT_EQ(r.code, 1) << r.out << r.err;
    fs::path piece;
    for (const auto& e : fs::directory_iterator(out)) piece = e.path();
    ASSERT_NE(piece, fs::path()) << r.out;
    const std::string told = util::path_text(piece) +
                             " is in the way of a temporary file and was not made by this run: it stays as it is - "
                             "move it away and run again";
    EXPECT_NE(r.out.find("  FAILED: " + told + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" is in the way of a temporary file"), r.out.rfind(" is in the way of a temporary file"))
        << r.out;
    EXPECT_TRUE(r.err.ends_with("Error: 1 clip(s) failed\n")) << r.err;
    EXPECT_EQ(testsupport::read_file(piece), "the user's export");
    std::vector<fs::path> in_out;
    for (const auto& e : fs::directory_iterator(out)) in_out.push_back(e.path());
    EXPECT_EQ(in_out, std::vector<fs::path>{piece});
}

// Links at the names of a run's temporary files: its records' hidden
// temporary copies, the pieces of its audio, cuts and stills, and a preview's
// copy beside an --out on another disk. The names hold the run's process id,
// known only once it runs: ffmpeg and ffprobe are wrapped by a script that,
// the first time one of them starts after a folder is made, puts links at
// every temporary name its parent could give a file there, then runs the
// real tool.
enum class Outside { none, link, file };

struct TempPlace {
    const char* name;
    std::vector<std::string> args;  // after --root; "{shot}" stands for the --out file on another disk
    bool hooked;
    Outside outside;  // what is put at the --out file's temporary name
    const char* said;     // a part of the output of a command that ends well
    const char* refusal;  // the refused command's report, "{shot}" and "{piece}" standing for those paths
};

void PrintTo(const TempPlace& c, std::ostream* os) { *os << c.name; }

// The names of the entries that came, went or changed between two snapshots.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> names;
    for (const auto& [name, what] : after) {
        const auto was = before.find(name);
        if (was == before.end() || was->second != what) names.push_back(name);
    }
    for (const auto& [name, what] : before) {
        if (!after.contains(name)) names.push_back(name);
    }
    return names;
}

constexpr const char* kPlanter = R"(import os, sys
pid, root, users, outside, state, mode = sys.argv[1:7]
RECORDS = ["probe.json", "audio.json", "transcript_corrected.json", "corrections.json", "signals.json",
           "screen.json", "reframe.json", "hook.json", "hook.for.json", "manifest.json", "look.txt",
           "captions.ass", "captions.edited.txt", "captions.placement.txt", "subtitle.json", "render.json",
           "render.plan.txt", "body.ranges.json", "edit_0.json", "edit_1.json", "ffmpeg_cmd.txt",
           "ffmpeg_edit_cmd.txt", "render.size.txt", "edit_1.size.txt", "clip_a_9x16.mp4.size.txt",
           "_asr_batch.json", "still.ass"]
MEDIA = ["audio_mix.wav", "audio_asr.wav", "body.mp4", "stitched.mp4", "clip_a_9x16.mp4", "still.jpg",
         "preview.mp4"]
def part(name):
    stem, ext = name.rsplit(".", 1)
    return "%s.%s.part.%s" % (stem, pid, ext)
def plant(folder, link, target):
    try:
        os.symlink(target, os.path.join(folder, link))
    except FileExistsError:
        pass
for place in ["work/clip_a", "work", "work/_preview", "out", "out/previews"]:
    folder = os.path.join(root, place)
    done = os.path.join(state, place.replace("/", "_"))
    if not os.path.isdir(folder) or os.path.exists(done):
        continue
    open(done, "w").close()
    for name in RECORDS:
        for k in range(200):
            link = ".%s.%s-%d.tmp" % (name, pid, k)
            plant(folder, link, os.path.join(users, "notes.txt" if k % 2 == 0 else "made-" + link))
    for name in MEDIA:
        plant(folder, part(name), os.path.join(users, "voice.wav"))
done = os.path.join(state, "outside")
if mode != "none" and not os.path.exists(done):
    open(done, "w").close()
    piece = os.path.join(outside, part("shot.jpg"))
    if mode == "link":
        os.symlink(os.path.join(users, "sub", "keep.txt"), piece)
    else:
        with open(piece, "w") as f:
            f.write("the user's shot")
)";

class TempNameLinks : public LinkedProject, public ::testing::WithParamInterface<TempPlace> {
protected:
    // The wrapped tools, as the environment that names them to the program.
    std::vector<std::pair<std::string, std::string>> wrapped_tools(const fs::path& outside, Outside mode) const {
        const fs::path bin = dir_ / "bin";
        fs::create_directories(bin / "state");
        testsupport::write_file(bin / "plant.py", kPlanter);
        const char* modes[] = {"none", "link", "file"};
        std::vector<std::pair<std::string, std::string>> env{{"MORVENCAL_PROGRESS", "0"}};
        for (const char* tool : {"ffmpeg", "ffprobe"}) {
            testsupport::write_script(
                bin / tool, fmt::format("{} '{}' \"$PPID\" '{}' '{}' '{}' '{}' {} || exit 99\nexec {} \"$@\"\n",
                                        testsupport::kSystemPython, util::path_text(bin / "plant.py"),
                                        util::path_text(root()), util::path_text(users()), util::path_text(outside),
                                        util::path_text(bin / "state"), modes[static_cast<int>(mode)], tool));
            env.emplace_back(std::string("MORVENCAL_") + (tool[2] == 'm' ? "FFMPEG" : "FFPROBE"),
                             util::path_text(bin / tool));
        }
        return env;
    }
};

TEST_P(TempNameLinks, TemporaryFilesAreNeverWrittenThroughALink) {
    const TempPlace& c = GetParam();
    std::optional<testsupport::TinyDisk> disk;
    if (c.outside != Outside::none) {
        disk.emplace(4096);
        if (disk->skip_reason()) GTEST_SKIP() << *disk->skip_reason();
    }
    const fs::path outside = disk ? disk->path() : users();
    const fs::path shot = outside / "shot.jpg";
    if (c.hooked) {
        testsupport::own_results_folder(root() / "work/clip_a", clip(), root());
        ASSERT_TRUE(testsupport::store_hook_choice(root() / "work/clip_a/hook.json",
                                      {{0.0, 2.0, 0.5, 1.5, "verbal", "One", "r1", {}, {}, ""}}));
    }
    std::vector<std::string> args{"--root", util::path_text(root())};
    for (const auto& a : c.args) args.push_back(a == "{shot}" ? util::path_text(shot) : a);
    const auto before = snapshot(users());

    const RunOutput r = testsupport::run_morvencal(args, wrapped_tools(outside, c.outside));

    if (*c.refusal) {
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        std::string line = c.refusal;
        const auto piece_at = [&] {
            for (const auto& e : fs::directory_iterator(outside)) {
                const std::string n = util::path_text(e.path().filename());
                if (n != "shot.jpg") return e.path();
            }
            return fs::path();
        };
        for (const auto& [slot, path] : {std::pair{std::string("{shot}"), shot}, {"{piece}", piece_at()}}) {
            const auto at = line.find(slot);
            if (at != std::string::npos) line.replace(at, slot.size(), util::path_text(path));
        }
        EXPECT_EQ(r.err, "Error: " + line + "\n") << r.out;
        EXPECT_EQ(testsupport::read_file(piece_at()), "the user's shot");
        EXPECT_FALSE(fs::exists(shot));
    } else {
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
    EXPECT_EQ(changed(before, snapshot(users())), std::vector<std::string>{});
    // No record or cut of the project became a link: the links left are
    // those at names this run did not come to.
    for (const fs::path& folder : {root() / "work", root() / "out", outside}) {
        if (!fs::exists(folder)) continue;
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_symlink()) continue;
            const std::string n = util::path_text(it->path().filename());
            EXPECT_TRUE(n.find(".part.") != std::string::npos || n.ends_with(".tmp")) << it->path();
        }
    }
    if (c.outside == Outside::link) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shot)));
        EXPECT_EQ(testsupport::read_file(shot).substr(0, 3), "\xFF\xD8\xFF");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, TempNameLinks,
    ::testing::Values(
        // The records' temporary copies, the sound's, the body's, the
        // hook's join's and the cut's pieces.
        TempPlace{"Run", {"run", "clip_a.mp4"}, true, Outside::none, "-> clip_a_9x16.mp4\n", ""},
        // The preview folder's records, sound and still, and the preview's render.
        TempPlace{"Still", {"preview", "clip_a.mp4", "--still", "--at", "0.5"}, false, Outside::none, "layout ", ""},
        TempPlace{"Preview", {"preview", "clip_a.mp4", "--seconds", "1"}, false, Outside::none, "layout ", ""},
        // The copy beside an --out on another disk.
        TempPlace{"CopyOnAnotherDisk", {"preview", "clip_a.mp4", "--still", "--at", "0.5", "--out", "{shot}"},
                  false, Outside::link, "layout ", ""},
        TempPlace{"FileAtTheCopysName",
                  {"preview", "clip_a.mp4", "--still", "--at", "0.5", "--out", "{shot}"},
                  false, Outside::file, "",
                  "writing {shot}\n\nCaused by:\n    {piece} is in the way of a temporary file and was not made by this run: it "
                  "stays as it is - move it away and run again"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
