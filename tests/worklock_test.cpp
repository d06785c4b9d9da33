// The work-folder lock: one holder at a time, the holder named in the
// refusal, never inherited by a child, and a busy project left untouched by
// every command that would write under it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "subprocess.h"
#include "support.h"
#include "worklock.h"

using testsupport::TempDir;

namespace {

std::string busy_text(const fs::path& work, const std::string& who) {
    return who + " is working in " + util::path_text(work) + " - wait for it to finish, or close it and run again";
}

// Every file under the folder with its size and contents' time stamp.
std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& root) {
    std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        out[e.path()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
    }
    return out;
}

// The names under the folder, from it: what is there, whatever its times.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(util::path_text(e.path().lexically_relative(root)));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(WorkLock, OneHolderAtATimeNamedInTheRefusal) {
    TempDir dir("lock");
    const fs::path work = dir / "work";
    {
        auto first = worklock::lock_work_folder(work);
        ASSERT_TRUE(first) << first.error().joined();
        auto second = worklock::lock_work_folder(work);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().joined(), busy_text(work, fmt::format("another morvencal (process {})", ::getpid())));

        // A child started meanwhile does not carry the lock on.
        process::Launch sleeper;
        sleeper.program = "sleep";
        sleeper.args = {"5"};
        auto child = process::Child::spawn(sleeper);
        ASSERT_TRUE(child);
        first = worklock::WorkLock{};  // released
        EXPECT_TRUE(worklock::lock_work_folder(work));
    }
    // Released with its holder.
    EXPECT_TRUE(worklock::lock_work_folder(work));

    // Only a plain process id is quoted from the file.
    EXPECT_EQ(worklock::busy_message(work, "42\n"), busy_text(work, "another morvencal (process 42)"));
    EXPECT_EQ(worklock::busy_message(work, "\x1b[2Jrm -rf\n"), busy_text(work, "another morvencal"));
    EXPECT_EQ(worklock::busy_message(work, ""), busy_text(work, "another morvencal"));
}

// A named pipe at the lock's name is no lock file: it is refused, and left
// as it is. (A link there is refused the same way: see work_links_test.)
TEST(WorkLock, ALockThatIsNotARegularFileIsRefused) {
    TempDir dir("lock");
    const fs::path work = dir / "work";
    fs::create_directories(work);
    ASSERT_EQ(::mkfifo((work / "morvencal.lock").c_str(), 0644), 0);
    auto lock = worklock::lock_work_folder(work);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().joined(), util::path_text(work / "morvencal.lock") +
                                         " is a link or a special file, not a lock file - remove it and run again");
    EXPECT_TRUE(fs::is_fifo(work / "morvencal.lock"));
}

TEST(WorkLock, BusyProjectStopsEveryWritingCommandBeforeItWrites) {
    TempDir dir("lock");
    fs::create_directories(dir / "clips_in");
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=160x90:r=10:d=1", "-f", "lavfi", "-i", "sine=d=1",
                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                         util::path_text(dir / "clips_in/a.mp4")});
    const fs::path work = dir / "work";
    auto held = worklock::lock_work_folder(work);
    ASSERT_TRUE(held) << held.error().joined();
    const auto before = snapshot(dir.path());

    const std::vector<std::vector<std::string>> commands = {
        {"run", "--all"}, {"run", "a.mp4"}, {"styles", "a.mp4"}, {"preview", "a.mp4", "--seconds", "1"}};
    for (const auto& command : commands) {
        std::vector<std::string> args{"--root", util::path_text(dir.path())};
        args.insert(args.end(), command.begin(), command.end());
        auto r = testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}});
        EXPECT_EQ(r.code, 1) << command[0];
        EXPECT_EQ(r.err, "Error: " + busy_text(work, fmt::format("another morvencal (process {})", ::getpid())) +
                             "\n")
            << command[0];
        EXPECT_EQ(r.out, "") << command[0];
        EXPECT_EQ(snapshot(dir.path()), before) << command[0] << " wrote into a busy project";
    }
}

// The lock is held for the whole of a command, not only while it starts: a
// run kept busy by an ffmpeg that waits for a release file refuses both a
// lock attempt and a second command until it ends.
TEST(WorkLock, RunningCommandHoldsTheLockUntilItEnds) {
    TempDir dir("lock");
    fs::create_directories(dir / "clips_in");
    testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x36:r=5:d=1", "-f", "lavfi", "-i", "sine=d=1",
                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                         util::path_text(dir / "clips_in/a.mp4")});
    const fs::path started = dir / "ffmpeg.started", release = dir / "ffmpeg.release";
    const fs::path slow = testsupport::write_script(
        dir / "tools/ffmpeg-held", "echo $$ >> '" + util::path_text(started) + "'\ni=0\nwhile [ ! -e '" +
                                       util::path_text(release) +
                                       "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nexec ffmpeg \"$@\"\n");
    process::Launch launch;
    launch.program = MORVENCAL_BINARY;
    launch.args = {"--root", util::path_text(dir.path()), "run", "a.mp4"};
    launch.env = {{"MORVENCAL_FFMPEG", util::path_text(slow)}, {"MORVENCAL_PROGRESS", "0"}};
    launch.out = process::Stdio::Null;
    launch.err = process::Stdio::Null;
    auto first = process::Child::spawn(launch);
    ASSERT_TRUE(first) << first.error().joined();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(started) && first->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(started)) << "the run never reached ffmpeg";

    const fs::path work = dir / "work";
    const std::string holder = fmt::format("another morvencal (process {})", first->pid());
    auto attempt = worklock::lock_work_folder(work);
    EXPECT_FALSE(attempt) << "a running command let go of its lock";
    if (!attempt) EXPECT_EQ(attempt.error().joined(), busy_text(work, holder));
    auto second = testsupport::run_morvencal({"--root", util::path_text(dir.path()), "styles", "a.mp4"},
                                             {{"MORVENCAL_PROGRESS", "0"}});
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "Error: " + busy_text(work, holder) + "\n");

    testsupport::write_file(release, "");
    ASSERT_TRUE(first->wait());
    EXPECT_TRUE(worklock::lock_work_folder(work));
}

// Only an ended process's temporary files go: the cut folder may be shared
// with another project whose run is writing its own right now.
TEST(WorkLock, LeftoverPartsOfEndedProcessesAreRemoved) {
    TempDir dir("lock");
    const std::string self = std::to_string(::getpid());
    const std::string dead = std::to_string(testsupport::dead_pid());
    process::Launch sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"600"};
    auto other = process::Child::spawn(sleeper);  // killed when it goes out of scope
    ASSERT_TRUE(other) << other.error().joined();
    const std::string live = std::to_string(other->pid());
    struct Case {
        std::string name;
        bool kept;
    } cases[] = {
        {"a_9x16." + dead + ".part.mp4", false},
        {"audio_mix." + dead + ".part.wav", false},
        {"a_9x16." + self + ".part.mp4", true},  // this process's own work in progress
        {"b_9x16." + live + ".part.mp4", true},  // another running process's
        {"b_9x16." + live + ".part.seg0.mp4", true},
        {"b_9x16." + live + ".part.concat.txt", true},
        // The atomic writer's temporary files, named by their writer.
        {".probe.json." + dead + "-0.tmp", false},
        {".b_9x16." + dead + ".part.concat.txt." + dead + "-12.tmp", false},
        {".probe.json." + live + "-3.tmp", true},
        {".probe.json.1a2b3c4d-3.tmp", true},
        {".probe.json." + dead + ".tmp", true},
        {".probe.json." + dead + "-.tmp", true},
        {"probe.json." + dead + "-0.tmp", true},
        {"." + dead + "-0.tmp", true},
        {".probe.json." + dead + "-0.tmp.bak", true},
        {"a_9x16.part.mp4", true},
        {"a_9x16.mp4", true},
        {"notes.12.part.txt.bak", true},
        {"take.x12.part.mp4", true},
        // A killed segmented render's pieces beside its temporary file.
        {"a_9x16." + dead + ".part.seg0.mp4", false},
        {"a_9x16." + dead + ".part.seg12.mp4", false},
        {"a_9x16." + dead + ".part.audio.mp4", false},
        {"a_9x16." + dead + ".part.concat.txt", false},
        {"a_9x16." + self + ".part.seg1.mp4", true},
        {"a_9x16." + self + ".part.concat.txt", true},
        {"a_9x16." + dead + ".part.seg.mp4", true},
        {"a_9x16." + dead + ".part.segx.mp4", true},
        {"a_9x16." + dead + ".part.seg0.mp4.bak", true},
        {"a_9x16." + dead + ".part.video.mp4", true},
        {"a_9x16.part.seg0.mp4", true},
        // Only the pieces' own extensions, and numbers as the program writes them.
        {"a_9x16." + dead + ".part.seg0.mkv", true},
        {"a_9x16." + dead + ".part.audio.wav", true},
        {"a_9x16." + dead + ".part.concat.mp4", true},
        {"a_9x16.0" + dead + ".part.mp4", true},
        {"a_9x16." + dead + ".part.seg01.mp4", true},
    };
    for (const auto& c : cases) testsupport::write_file(dir / c.name, "x");
    fs::create_directories(dir / ("folder." + dead + ".part.mp4"));
    worklock::remove_leftover_parts(dir.path(), [](const worklock::TempName&) { return true; });
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(dir / ("folder." + dead + ".part.mp4")));
}

// A project's folders may hold anything of the user's (`[paths] out` is often
// the folder they keep their videos in) and another project's work: only a
// temporary name this project's runs give, of a file they write in that
// folder, goes with a dead writer. Here the work folder holds the results
// folders "a" and "clip_v2"; "b" and "gone" are clips of other projects.
TEST(WorkLock, LeftoversGoOnlyWhereTheirNameCouldOnlyBeThisProjects) {
    TempDir dir("lock");
    const std::string dead = std::to_string(testsupport::dead_pid());
    const std::string self = std::to_string(::getpid());
    for (const char* folder : {"work/a", "work/clip_v2", "work/_preview", "work/Holiday", "out/previews"})
        fs::create_directories(dir / folder);
    // A results folder is known by the clip its records name.
    testsupport::write_file(dir / "work/a/probe.json", R"({"source": "clips_in/a.mp4"})");
    testsupport::write_file(dir / "work/clip_v2/manifest.json", R"({"clip": "clips_in/clip_v2.mp4"})");
    struct Case {
        std::string path;
        bool kept;
    } cases[] = {
        // The user's own files, as found in out/, and their like with a pid that has ended.
        {"out/notes.54321.part.txt", true},
        {"out/holiday.2019.part.mp4", true},
        {"out/stream highlights.2019.part.mp4", true},
        {"out/finale.98765.part.mkv", true},
        {"out/.budget.77777-1.tmp", true},
        {"out/notes." + dead + ".part.txt", true},
        {"out/holiday." + dead + ".part.mp4", true},
        {"out/.budget." + dead + "-1.tmp", true},
        {"out/a_9x16." + dead + ".part.mkv", true},
        {"out/a_9x16x." + dead + ".part.mp4", true},
        {"out/.probe.json." + dead + "-0.tmp", true},
        // Another project's cut names: its own to remove.
        {"out/b_9x16." + dead + ".part.mp4", true},
        {"out/gone_v2_9x16." + dead + ".part.seg0.mp4", true},
        // This project's cuts, a killed render's pieces, and its list's temporary file.
        {"out/a_9x16." + dead + ".part.mp4", false},
        {"out/a_v2_9x16." + dead + ".part.mp4", false},
        {"out/clip_v2_9x16." + dead + ".part.mp4", false},
        {"out/a_9x16." + dead + ".part.seg3.mp4", false},
        {"out/a_9x16." + dead + ".part.audio.mp4", false},
        {"out/a_9x16." + dead + ".part.concat.txt", false},
        {"out/.a_9x16." + dead + ".part.concat.txt." + dead + "-4.tmp", false},
        {"out/a_9x16." + self + ".part.mp4", true},
        // Previews and stills.
        {"out/previews/preview_cli." + dead + ".part.mp4", false},
        {"out/previews/preview_cli." + dead + ".part.seg1.mp4", false},
        {"out/previews/preview_cli." + dead + ".part.jpg", false},
        {"out/previews/a__band." + dead + ".part.jpg", false},
        {"out/previews/.preview_fullbleed_top.ass." + dead + "-0.tmp", false},
        {"out/previews/b__band." + dead + ".part.jpg", true},
        {"out/previews/a__sepia." + dead + ".part.jpg", true},
        {"out/previews/.preview_sepia.ass." + dead + "-0.tmp", true},
        {"out/previews/notes." + dead + ".part.txt", true},
        // The work folder: the speech batch there, the records in the results
        // folders and the preview folder.
        {"work/._asr_batch.json." + dead + "-1.tmp", false},
        {"work/.probe.json." + dead + "-0.tmp", true},
        {"work/.budget." + dead + "-1.tmp", true},
        {"work/a/.probe.json." + dead + "-0.tmp", false},
        {"work/a/audio_mix." + dead + ".part.wav", false},
        {"work/a/body_g2." + dead + ".part.mp4", false},
        {"work/a/body_g2." + dead + ".part.seg1.mp4", false},
        {"work/a/.captions_g1.ass." + dead + "-2.tmp", false},
        {"work/a/.edit_3.json." + dead + "-7.tmp", false},
        {"work/a/.a_v2_9x16.mp4.size.txt." + dead + "-3.tmp", false},
        {"work/a/.holiday.mp4.size.txt." + dead + "-3.tmp", true},
        {"work/clip_v2/stitched." + dead + ".part.mp4", false},
        {"work/a/notes." + dead + ".part.txt", true},
        {"work/a/holiday." + dead + ".part.mp4", true},
        {"work/a/.budget." + dead + "-1.tmp", true},
        {"work/a/body_gx." + dead + ".part.mp4", true},
        {"work/_preview/audio_asr." + dead + ".part.wav", false},
        // What ffmpeg makes new under a temporary name beside the records.
        {"work/a/audio_speech." + dead + ".part.wav", false},
        {"work/a/hook." + dead + ".part.mp4", false},
        {"work/_preview/excerpt." + dead + ".part.mp4", false},
        {"work/_preview/still_excerpt." + dead + ".part.mp4", false},
        {"work/_preview/.still.ass." + dead + "-0.tmp", false},
        {"work/Holiday/.probe.json." + dead + "-0.tmp", true},
    };
    for (const auto& c : cases) testsupport::write_file(dir / c.path, "x");
    worklock::remove_project_leftovers(dir / "out", dir / "out/previews", dir / "work");
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.path), c.kept) << c.path;
}

// Outside the project's folders a name cannot tell a killed preview's piece
// from a file of the user's: only a piece noted in the work folder goes, once
// its writer has ended, and its note with it.
TEST(WorkLock, OutsideTheProjectOnlyNotedPiecesOfEndedWritersGo) {
    TempDir dir("lock");
    const std::int64_t dead = testsupport::dead_pid();
    process::Launch sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"600"};
    auto other = process::Child::spawn(sleeper);  // killed when it goes out of scope
    ASSERT_TRUE(other) << other.error().joined();
    const std::int64_t live = other->pid();
    const fs::path work = dir / "proj/work", outside = dir / "outside";
    fs::create_directories(work);
    enum class Note { none, noted, dropped };
    struct Case {
        std::string name;
        Note note;
        std::int64_t writer;
        bool kept;
    } cases[] = {
        {fmt::format("clip.{}.part.mp4", dead), Note::noted, dead, false},
        {fmt::format("clip.{}.part.mp4", live), Note::noted, live, true},  // still being written
        {fmt::format("placed.{}.part.mp4", dead), Note::dropped, dead, true},
        // The user's files, whatever their names hold.
        {fmt::format("holiday.{}.part.mp4", dead), Note::none, dead, true},
        {fmt::format("clip.{}.part.seg0.mp4", dead), Note::none, dead, true},
        {"holiday.2019.part.mp4", Note::none, dead, true},
        {fmt::format("notes.{}.part.txt", dead), Note::none, dead, true},
    };
    for (const auto& c : cases) {
        testsupport::write_file(outside / c.name, "x");
        if (c.note == Note::none) continue;
        ASSERT_TRUE(worklock::note_piece(work, outside / c.name, c.writer));
        if (c.note == Note::dropped) worklock::drop_piece(work, outside / c.name);
    }
    // A noted piece that has since gone, and a folder made at a noted name.
    ASSERT_TRUE(worklock::note_piece(work, outside / fmt::format("gone.{}.part.mp4", dead), dead));
    fs::create_directories(outside / fmt::format("folder.{}.part.mp4", dead));
    ASSERT_TRUE(worklock::note_piece(work, outside / fmt::format("folder.{}.part.mp4", dead), dead));

    worklock::remove_project_leftovers(dir / "proj/out", dir / "proj/out/previews", work);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(outside / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::is_directory(outside / fmt::format("folder.{}.part.mp4", dead)));

    // The notes went with their pieces: a file made later at a removed
    // piece's name is nobody's piece.
    testsupport::write_file(outside / fmt::format("clip.{}.part.mp4", dead), "the user's");
    worklock::remove_noted_pieces(work);
    EXPECT_EQ(testsupport::read_file(outside / fmt::format("clip.{}.part.mp4", dead)), "the user's");
    EXPECT_TRUE(fs::exists(outside / fmt::format("clip.{}.part.mp4", live)));
}

// A project may come from anyone: a note is trusted only with a regular file
// under the name its writer gave it. Any other note goes, with a line that
// the file it names stays.
TEST(WorkLock, ForgedNotesNeverRemoveTheFilesTheyName) {
    TempDir dir("lock");
    testsupport::TinyDisk disk(64);
    const fs::path proj = dir / "proj", outside = dir / "outside";
    fs::create_directories(proj / "clips_in");
    const std::int64_t dead = testsupport::dead_pid();
    enum class Kind { file, link, folder };
    struct Case {
        fs::path path;
        Kind kind;
    };
    std::vector<Case> forged = {
        {dir / "home/thesis.docx", Kind::file},
        {proj / "config/local.toml.bak", Kind::file},
        {outside / fmt::format("clip.{}.part.mp4", ::getpid()), Kind::file},  // another process's name
        {outside / fmt::format("clip.{}.part.mov", dead), Kind::link},
        {outside / fmt::format("shot.{}.part.jpg", dead), Kind::folder},
    };
    if (!disk.skip_reason()) forged.push_back({disk.path() / "data.bin", Kind::file});
    testsupport::write_file(dir / "home/holiday.mp4", "my holiday");
    for (const auto& c : forged) {
        if (c.kind == Kind::file) testsupport::write_file(c.path, "mine");
        if (c.kind == Kind::link) fs::create_symlink(dir / "home/holiday.mp4", c.path);
        if (c.kind == Kind::folder) testsupport::write_file(c.path / "mine.txt", "mine");
        ASSERT_TRUE(worklock::note_piece(proj / "work", c.path, dead));
    }
    const fs::path genuine = outside / fmt::format("clip.{}.part.mp4", dead);
    testsupport::write_file(genuine, "half a preview");
    ASSERT_TRUE(worklock::note_piece(proj / "work", genuine, dead));

    const fs::path notes = proj / "work/outside_pieces.json";
    std::string said;
    for (const auto& c : forged)
        said += util::path_text(c.path) + " is noted in " + util::path_text(notes) +
                " as the copy of a stopped preview, which it is not: it stays, and the note goes\n";
    const std::vector<std::string> args = {"--root", util::path_text(proj), "run", "--all"};
    auto r = testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, said + "Nothing to do - clips_in is empty.\n");
    for (const auto& c : forged) {
        const fs::path mine = c.kind == Kind::folder ? c.path / "mine.txt" : c.path;
        EXPECT_EQ(testsupport::read_file(mine), c.kind == Kind::link ? "my holiday" : "mine") << c.path;
    }
    EXPECT_TRUE(fs::is_symlink(forged[3].path));
    EXPECT_FALSE(fs::exists(genuine));
    EXPECT_FALSE(fs::exists(notes)) << "every note went";

    auto again = testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}});
    EXPECT_EQ(again.out, "Nothing to do - clips_in is empty.\n");
}

// The program notes a piece by its whole path: a relative note would name a
// file wherever the command is started, and goes with the line of any other
// foreign note, the file it names staying.
TEST(WorkLock, ARelativeNoteNeverRemovesAFileOfTheCurrentFolder) {
    TempDir dir("lock");
    const fs::path proj = dir / "proj", here = dir / "here";
    fs::create_directories(proj / "clips_in");
    const std::int64_t dead = testsupport::dead_pid();
    const std::string name = fmt::format("clip.{}.part.mp4", dead);
    testsupport::write_file(here / name, "mine");
    const fs::path notes = proj / "work/outside_pieces.json";
    testsupport::write_file(notes, fmt::format("[{{\"piece\": \"{}\", \"writer\": {}}}]", name, dead));

    auto r = testsupport::run_morvencal({"--root", util::path_text(proj), "run", "--all"},
                                        {{"MORVENCAL_PROGRESS", "0"}}, here);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, name + " is noted in " + util::path_text(notes) +
                         " as the copy of a stopped preview, which it is not: it stays, and the note goes\n"
                         "Nothing to do - clips_in is empty.\n");
    EXPECT_EQ(testsupport::read_file(here / name), "mine");
    EXPECT_FALSE(fs::exists(notes)) << "the note went";
}

// A command that did no work leaves no folder behind: not the work folder it
// locked, nor a root that did not exist (a mistyped --root), nor a folder
// made only on the way to it ("typo/x/..", "typo/../typo2"), nor the results
// folder of a file that is no video. A folder that was there stays.
TEST(WorkLock, ACommandThatDidNoWorkLeavesNoFolderItMade) {
    TempDir dir("lock");
    testsupport::write_file(dir / "proj/config/local.toml", "[render]\nfps = 5\n");
    const std::string text = util::path_text(dir / "notes.mp4");
    testsupport::write_file(text, "a text file, not a video");
    const std::vector<std::vector<std::string>> commands = {
        {"run", "--all"},   {"run", "nope.mp4"}, {"styles", "nope.mp4"}, {"preview", "nope.mp4"},
        {"preview", "nope.mp4", "--still"}, {"run", text}, {"styles", text}};
    // The entries under the test's folder (a folder made and taken away
    // again changes its parent's time, not its entries).
    const auto entries = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const auto& command : commands) {
        const std::string what = fmt::format("{}", fmt::join(command, " "));
        for (const fs::path& root :
             {dir / "typo", dir / "typo/deeper", dir / "typo/x/..", dir / "typo/../typo2", dir / "proj"}) {
            const auto before = entries();
            std::vector<std::string> args{"--root", util::path_text(root)};
            args.insert(args.end(), command.begin(), command.end());
            auto r = testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}});
            EXPECT_EQ(r.code, command[1] == "--all" ? 0 : 1) << what << r.out << r.err;
            if (command[1] == "--all") EXPECT_EQ(r.out, "Nothing to do - clips_in is empty.\n") << what;
            EXPECT_EQ(entries(), before) << what << " in " << util::path_text(root);
            EXPECT_FALSE(fs::exists(dir / "typo")) << what;
            EXPECT_FALSE(fs::exists(dir / "typo2")) << what;
        }
    }
    // A work folder that was there stays as it was: without a lock file
    // where it had none, with its own where a command that worked left it.
    fs::create_directories(dir / "proj/work");
    for (const auto& command : commands) {
        const std::string what = fmt::format("{}", fmt::join(command, " "));
        for (const bool had_lock : {false, true}) {
            if (had_lock) testsupport::write_file(dir / "proj/work/morvencal.lock", "12345\n");
            const auto before = entries();
            std::vector<std::string> args{"--root", util::path_text(dir / "proj")};
            args.insert(args.end(), command.begin(), command.end());
            auto r = testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}});
            EXPECT_EQ(r.code, command[1] == "--all" ? 0 : 1) << what << r.out << r.err;
            EXPECT_EQ(entries(), before) << what << (had_lock ? " with a lock file" : "");
        }
        fs::remove(dir / "proj/work/morvencal.lock");
    }
}

// A command killed while it placed or took away the folders for its lock
// leaves them under a hidden name beside them; the next command that makes
// its own there takes them away: only a folder under such a name, of a
// process of this boot's process-number space that has ended, and only when
// all it holds is folders and lock files. One holding anything else is left
// whole, untouched; so is one named by a container that shares the folder
// (its numbers are not this system's), or with no space in its name.
TEST(WorkLock, HiddenFoldersOfAKilledCommandGoWithTheNextCommandThere) {
    const auto space = worklock::process_space();
    if (!space) GTEST_SKIP() << "this system does not tell its process-number space";
    TempDir dir("lock");
    const std::string dead = std::to_string(testsupport::dead_pid());
    const fs::path at = dir / "NEW";
    const auto name = [&](const std::string& pid, int n, const char* what, const std::string& in) {
        return fmt::format(".morvencal.{}-{}{}.{}", pid, n, in.empty() ? "" : "-" + in, what);
    };
    const auto hidden = [&](const std::string& pid, int n, const char* what) { return at / name(pid, n, what, *space); };
    // What killed commands left.
    testsupport::write_file(hidden(dead, 2, "gone") / "work/morvencal.lock", dead + "\n");
    fs::create_directories(hidden(dead, 1, "new") / "work");
    fs::create_directories(hidden(dead, 1, "new") / "x");
    fs::create_directories(hidden(dead, 5, "new") / "r1/x");
    testsupport::write_file(hidden(dead, 5, "new") / "r1/work/morvencal.lock", dead + "\n");
    // What stays: a running process's, a link, a file, a name of another
    // shape, one of another process-number space or of none; and each one
    // that holds anything but folders and lock files, whole.
    fs::create_directories(hidden("1", 3, "new") / "work");
    testsupport::write_file(hidden(dead, 4, "new") / "work/notes.txt", "the user's notes");
    fs::create_directories(dir / "elsewhere/work");
    testsupport::write_file(dir / "elsewhere/work/morvencal.lock", "1\n");
    fs::create_directory_symlink(dir / "elsewhere", hidden(dead, 6, "gone"));
    testsupport::write_file(hidden(dead, 7, "new"), "a file");
    fs::create_directories(at / fmt::format(".morvencal.{}-8.old", dead));
    fs::create_directories(at / name(dead, 9, "new", "0p1") / "work");
    fs::create_directories(at / name(dead, 10, "new", "") / "work");
    // A folder of the user's under such a name: empty folders, a small
    // lock file, and a file of notes beside them.
    const fs::path users = hidden(dead, 11, "new");
    testsupport::write_file(users / "notes.txt", "the user's notes");
    fs::create_directories(users / "photos/2024/empty");
    testsupport::write_file(users / "backup/morvencal.lock", "12345\n");
    // A file of that name that no lock holds.
    testsupport::write_file(hidden(dead, 12, "new") / "work/morvencal.lock", "remember the milk\n");
    std::vector<std::string> stays = {
        name("1", 3, "new", *space), name("1", 3, "new", *space) + "/work", name(dead, 4, "new", *space),
        name(dead, 4, "new", *space) + "/work", name(dead, 4, "new", *space) + "/work/notes.txt",
        name(dead, 6, "gone", *space), name(dead, 7, "new", *space), ".morvencal." + dead + "-8.old",
        name(dead, 9, "new", "0p1"), name(dead, 9, "new", "0p1") + "/work", name(dead, 10, "new", ""),
        name(dead, 10, "new", "") + "/work", name(dead, 12, "new", *space),
        name(dead, 12, "new", *space) + "/work", name(dead, 12, "new", *space) + "/work/morvencal.lock"};
    for (const char* entry : {"", "/notes.txt", "/photos", "/photos/2024", "/photos/2024/empty", "/backup",
                              "/backup/morvencal.lock"})
        stays.push_back(name(dead, 11, "new", *space) + entry);

    auto r = testsupport::run_morvencal({"--root", util::path_text(at / "r1/x/.."), "run", "--all"},
                                        {{"MORVENCAL_PROGRESS", "0"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Nothing to do - clips_in is empty.\n");
    std::vector<std::string> left;
    for (auto it = fs::recursive_directory_iterator(at); it != fs::recursive_directory_iterator(); ++it)
        left.push_back(util::path_text(it->path().lexically_relative(at)));
    std::sort(left.begin(), left.end());
    std::sort(stays.begin(), stays.end());
    EXPECT_EQ(left, stays);
    EXPECT_EQ(testsupport::read_file(hidden(dead, 4, "new") / "work/notes.txt"), "the user's notes");
    EXPECT_EQ(testsupport::read_file(users / "notes.txt"), "the user's notes");
    EXPECT_EQ(testsupport::read_file(users / "backup/morvencal.lock"), "12345\n");
    EXPECT_EQ(testsupport::read_file(dir / "elsewhere/work/morvencal.lock"), "1\n");
}

// The folders a lock made go at its release only as it made them: empty,
// and still the folder made. A file of the user's saved into one keeps it,
// and every folder above it; a folder made anew at a made name stays.
TEST(WorkLock, ItsReleaseRemovesOnlyTheEmptyFoldersItMade) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> meanwhile;
        std::vector<std::string> left;
    };
    const auto save = [](const char* where) {
        return [where](const fs::path& at) { testsupport::write_file(at / where, "the user's notes"); };
    };
    const std::vector<Case> cases = {
        {"nothing added", [](const fs::path&) {}, {}},
        // The work folder stays for the user's file; the lock file and the
        // folder made only on the way go.
        {"a file in the work folder", save("new/work/mine.txt"), {"new", "new/work", "new/work/mine.txt"}},
        {"a folder in the work folder", [](const fs::path& at) { fs::create_directory(at / "new/work/mine"); },
         {"new", "new/work", "new/work/mine"}},
        {"a file in a folder on the way", save("new/x/mine.txt"), {"new", "new/x", "new/x/mine.txt"}},
        {"a file in the new root", save("new/mine.txt"), {"new", "new/mine.txt"}},
        {"a folder made anew",
         [](const fs::path& at) {
             fs::remove(at / "new/x");
             fs::create_directory(at / "new/x");
         },
         {"new", "new/x"}},
    };
    for (const auto& c : cases) {
        TempDir dir("lock");
        {
            auto lock = worklock::lock_work_folder(dir / "new/x/../work");
            ASSERT_TRUE(lock) << c.name;
            ASSERT_TRUE(fs::is_directory(dir / "new/x")) << c.name;
            c.meanwhile(dir.path());
        }
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            left.push_back(util::path_text(e.path().lexically_relative(dir.path())));
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left) << c.name;
        for (const auto& name : left) {
            if (name.ends_with("mine.txt")) EXPECT_EQ(testsupport::read_file(dir / name), "the user's notes") << c.name;
        }
    }
}

// Two commands started together on a new root, each taking the lock and
// letting it go with no work done, as `run --all` on an empty project does:
// whatever the order of their steps, nothing is left once both have ended,
// and one that finds the other holding the lock says so. Two threads are
// two commands to the lock (each opens the file anew). Within a few rounds
// they meet the moments where one makes or takes away the folders while the
// other opens its lock file, which left the lock file and folders behind.
TEST(WorkLock, CommandsStartedTogetherOnANewRootLeaveNothing) {
    TempDir dir("lock");
    const fs::path work = dir / "new/work";
    const std::string busy_end = " is working in " + util::path_text(work) +
                                 " - wait for it to finish, or close it and run again";
    // A fixed number of rounds, not a time: on a busy machine a deadline
    // left too few to meet the moments that matter.
    for (int rounds = 0; rounds < 300; ++rounds) {
        std::atomic<int> ready{0};
        std::string errors[2];
        const auto command = [&](int k) {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            auto lock = worklock::lock_work_folder(work);
            if (!lock && !lock.error().joined().ends_with(busy_end)) errors[k] = lock.error().joined();
        };
        std::thread a(command, 0), b(command, 1);
        a.join();
        b.join();
        ASSERT_EQ(errors[0] + errors[1], "") << "round " << rounds;
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            left.push_back(util::path_text(e.path().lexically_relative(dir.path())));
        ASSERT_EQ(left, std::vector<std::string>{}) << "round " << rounds;
    }
}

// The same through the program: two `run --all` started together on a new
// root, over and over. Each says there is nothing to do, or that the other
// is working there; no folder stays. (One pair in a dozen left the lock file
// or a folder here.)
TEST(WorkLock, TwoRunsStartedTogetherOnANewRootLeaveNoFolder) {
    TempDir dir("lock");
    const fs::path root = dir / "new";
    const std::vector<std::string> args{"--root", util::path_text(root), "run", "--all"};
    const std::string busy_end = " is working in " + util::path_text(root / "work") +
                                 " - wait for it to finish, or close it and run again\n";
    for (int rounds = 0; rounds < 40; ++rounds) {
        testsupport::RunOutput r[2];
        std::thread other([&] { r[1] = testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}}); });
        r[0] = testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}});
        other.join();
        for (const auto& one : r) {
            const bool told = one.code == 0 ? one.out == "Nothing to do - clips_in is empty.\n"
                                            : one.code == 1 && one.err.starts_with("Error: another morvencal") &&
                                                  one.err.ends_with(busy_end);
            ASSERT_TRUE(told) << "round " << rounds << ": " << one.code << " " << one.out << one.err;
        }
        ASSERT_FALSE(fs::exists(root)) << "round " << rounds;
    }
}

// Where no-work commands started together meet: a work folder that was
// there with no lock file, and a new root named through a folder on the way
// ("new/x/.."). Each round starts on the place as it was.
struct Meeting {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string root;  // under the test's folder
    std::string work;  // as the commands name it
};
const Meeting kMeetings[] = {
    {"a work folder that was there", [](const fs::path& at) { fs::create_directories(at / "proj/work"); }, "proj",
     "proj/work"},
    {"a new root", [](const fs::path&) {}, "new/x/..", "new/x/../work"},
};

void PrintTo(const Meeting& m, std::ostream* os) { *os << m.name; }

class NoWorkCommandsTogether : public ::testing::TestWithParam<Meeting> {};

// Eight commands take the lock at once and let it go with no work done, as
// `run --all` on an empty project does: once all have ended, the place is
// as it was. A lock file made at its name and locked after could be locked
// first by another command that opened it meanwhile: neither then held the
// lock file it made, and it stayed (and with it the new folders). Threads
// meet those moments far oftener than processes (each opens the file anew:
// eight commands to the lock).
TEST_P(NoWorkCommandsTogether, LeaveNothingTheyMade) {
    const Meeting& m = GetParam();
    TempDir dir("lock");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rounds = 0;
    for (; rounds < 400 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        m.arrange(dir.path());
        const auto before = listing(dir.path());
        std::atomic<int> ready{0};
        std::vector<std::string> errors(8);
        std::vector<std::thread> commands;
        for (int k = 0; k < 8; ++k) {
            commands.emplace_back([&, k] {
                ++ready;
                while (ready < 8) std::this_thread::yield();
                auto lock = worklock::lock_work_folder(dir / m.work);
                if (!lock && !lock.error().joined().starts_with("another morvencal"))
                    errors[k] = lock.error().joined();
            });
        }
        for (auto& c : commands) c.join();
        ASSERT_EQ(fmt::format("{}", fmt::join(errors, "")), "") << "round " << rounds;
        ASSERT_EQ(listing(dir.path()), before) << "round " << rounds;
    }
    if (!HasFailure()) EXPECT_GE(rounds, 20) << "too few rounds before the deadline to tell";
}

// The same through the program: eight `run --all` started together, with
// nothing to do, on two cores (where the moments above came a few rounds
// in a hundred). Each says there is nothing to do, or that another is working
// there, and the place is as it was.
TEST_P(NoWorkCommandsTogether, ThroughTheProgramLeaveNothing) {
    const Meeting& m = GetParam();
    TempDir dir("lock");
#ifdef __linux__
    // The programs started from here (from threads started by this one)
    // run on the same two.
    struct OnTwoCores {
        cpu_set_t all;
        OnTwoCores() {
            sched_getaffinity(0, sizeof all, &all);
            cpu_set_t two;
            CPU_ZERO(&two);
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &two);
                    ++taken;
                }
            }
            sched_setaffinity(0, sizeof two, &two);
        }
        ~OnTwoCores() { sched_setaffinity(0, sizeof all, &all); }
    } pinned;
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::vector<std::string> args{"--root", util::path_text(dir / m.root), "run", "--all"};
    const std::string busy_end = " is working in " + util::path_text(dir / m.work) +
                                 " - wait for it to finish, or close it and run again\n";
    int rounds = 0;
    for (; rounds < 100 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        m.arrange(dir.path());
        const auto before = listing(dir.path());
        std::vector<testsupport::RunOutput> r(8);
        std::vector<std::thread> commands;
        for (int k = 0; k < 8; ++k)
            commands.emplace_back([&, k] { r[k] = testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}}); });
        for (auto& c : commands) c.join();
        for (const auto& one : r) {
            const bool told = one.code == 0 ? one.out == "Nothing to do - clips_in is empty.\n"
                                            : one.code == 1 && one.err.starts_with("Error: another morvencal") &&
                                                  one.err.ends_with(busy_end);
            EXPECT_TRUE(told) << "round " << rounds << ": " << one.code << " " << one.out << one.err;
        }
        EXPECT_EQ(listing(dir.path()), before) << "round " << rounds;
        if (HasFailure()) break;
    }
    if (!HasFailure()) EXPECT_GE(rounds, 10) << "too few rounds before the deadline to tell";
}

INSTANTIATE_TEST_SUITE_P(WorkLock, NoWorkCommandsTogether, ::testing::ValuesIn(kMeetings),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "WorkFolderThatWasThere" : "NewRoot");
                         });

// Two commands make the same folder on the way to the work folder; one is
// told it is there already, and by the time it looks, the other has taken
// it away again (its command did no work). That is no error: the lock is
// looked for again, and taken. The folder call reports "exists" for a folder
// that is not there to play that moment; each row at one folder on the way.
TEST(WorkLock, AFolderToldThereButGoneAtOnceIsLookedForAgain) {
    for (const char* gone : {"typo", "typo/../new", "typo/../new/work"}) {
        TempDir dir("lock");
        const fs::path target = dir / gone;
        int told = 0;
        const auto usual = worklock::set_folder_maker([&](const fs::path& folder, std::error_code& ec) {
            if (folder == target && told++ == 0) {
                ec = std::make_error_code(std::errc::file_exists);
                return false;
            }
            return fs::create_directory(folder, ec);
        });
        {
            auto lock = worklock::lock_work_folder(dir / "typo/../new/work");
            EXPECT_TRUE(lock) << gone << ": " << (lock ? "" : lock.error().joined());
            EXPECT_EQ(told, 2) << gone << ": made on the second look";
            EXPECT_TRUE(fs::is_regular_file(dir / "new/work/morvencal.lock")) << gone;
        }
        worklock::set_folder_maker(usual);
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{}) << gone;
    }
}

// A lock file with a second name (a hard link to a file elsewhere) is not the
// program's: the command stops, and the file keeps every byte.
TEST(WorkLock, ALockWithASecondNameIsRefusedAndNeverWritten) {
    TempDir dir("lock");
    fs::create_directories(dir / "proj/clips_in");
    fs::create_directories(dir / "proj/work");
    testsupport::write_file(dir / "outside/report.txt", "the user's report");
    const auto written = fs::last_write_time(dir / "outside/report.txt");
    fs::create_hard_link(dir / "outside/report.txt", dir / "proj/work/morvencal.lock");
    for (const char* command : {"run", "styles", "preview"}) {
        std::vector<std::string> args{"--root", util::path_text(dir / "proj"), command};
        args.push_back(std::string(command) == "run" ? "--all" : "clip.mp4");
        auto r = testsupport::run_morvencal(args, {{"MORVENCAL_PROGRESS", "0"}});
        EXPECT_EQ(r.code, 1) << command;
        EXPECT_EQ(r.err, "Error: " + util::path_text(dir / "proj/work/morvencal.lock") +
                             " is a link or a special file, not a lock file - remove it and run again\n")
            << command;
        EXPECT_EQ(r.out, "") << command;
    }
    EXPECT_EQ(testsupport::read_file(dir / "outside/report.txt"), "the user's report");
    EXPECT_EQ(fs::last_write_time(dir / "outside/report.txt"), written);
    EXPECT_EQ(fs::hard_link_count(dir / "outside/report.txt"), 2u);
}

// A note that came with a project (copied or unpacked from someone else's
// machine) names a file by its path alone, or with the device and number of
// a file there: neither removes the file of this machine at that path, even
// under a name a preview's copy bears. Nor does a note of this machine once
// another file has taken its piece's name.
TEST(WorkLock, ANoteRemovesOnlyTheFileItsWriterMade) {
    TempDir dir("lock");
    const fs::path proj = dir / "proj", anywhere = dir / "anywhere";
    fs::create_directories(proj / "clips_in");
    const std::int64_t dead = testsupport::dead_pid();
    const fs::path report = anywhere / fmt::format("report.{}.part.pdf", dead);
    const fs::path copied = anywhere / fmt::format("shot.{}.part.jpg", dead);
    const fs::path renamed = anywhere / fmt::format("clip.{}.part.mp4", dead);
    const fs::path elsewhere = dir / "elsewhere.bin";
    for (const auto& f : {report, copied, elsewhere}) testsupport::write_file(f, "the user's file");
    // This machine's own note of a piece, whose file the user then replaced.
    testsupport::write_file(renamed, "half a preview");
    ASSERT_TRUE(worklock::note_piece(proj / "work", renamed, dead));
    testsupport::write_file(dir / "new.mp4", "the user's video");
    fs::rename(dir / "new.mp4", renamed);
    const auto noted = testsupport::read_file(proj / "work/outside_pieces.json");
    const auto id = util::file_id(elsewhere);
    ASSERT_TRUE(id);
    const std::string notes = fmt::format(
        R"([{{"piece": {}, "writer": {}}}, {{"piece": {}, "writer": {}, "device": {}, "inode": {}, "born": {}}}, {}])",
        util::json_text(util::path_text(report)), dead, util::json_text(util::path_text(copied)), dead, id->device,
        id->number, id->born, noted.substr(1, noted.size() - 2));
    testsupport::write_file(proj / "work/outside_pieces.json", notes);

    const fs::path file = proj / "work/outside_pieces.json";
    std::string said;
    for (const auto& f : {report, copied, renamed})
        said += util::path_text(f) + " is noted in " + util::path_text(file) +
                " as the copy of a stopped preview, which it is not: it stays, and the note goes\n";
    auto r = testsupport::run_morvencal({"--root", util::path_text(proj), "run", "--all"},
                                        {{"MORVENCAL_PROGRESS", "0"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, said + "Nothing to do - clips_in is empty.\n");
    EXPECT_EQ(testsupport::read_file(report), "the user's file");
    EXPECT_EQ(testsupport::read_file(copied), "the user's file");
    EXPECT_EQ(testsupport::read_file(renamed), "the user's video");
    EXPECT_FALSE(fs::exists(file)) << "every note went";
}

// Where the file system keeps no making time (ext2/ext3 with small inodes,
// ramfs here), a piece's number is given to the next file made once the piece
// is gone: a note is then proven only by the size and modification time it
// noted. The copy as noted goes; one written into after its note, and a file
// of the user's that took a noted number, stay with a line each; so does one
// rewritten since with as many bytes: its size alone proves nothing.
TEST(WorkLock, WithoutMakingTimesOnlyAPieceOfTheNotedSizeAndTimeGoes) {
    TempDir dir("lock");
    testsupport::TinyDisk disk(64, false, "ramfs");
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    const fs::path proj = dir / "proj", outside = disk.path();
    fs::create_directories(proj / "clips_in");
    const std::int64_t dead = testsupport::dead_pid();
    const fs::path as_noted = outside / fmt::format("clip.{}.part.mp4", dead);
    const fs::path written_on = outside / fmt::format("shot.{}.part.jpg", dead);
    const fs::path same_size = outside / fmt::format("take.{}.part.mp4", dead);
    const fs::path users = outside / fmt::format("holiday.{}.part.mp4", dead);
    for (const auto& piece : {as_noted, written_on}) {
        testsupport::write_file(piece, "");
        ASSERT_TRUE(worklock::note_piece(proj / "work", piece, dead));
    }
    testsupport::write_file(written_on, "half a still");
    testsupport::write_file(same_size, "half a take");
    ASSERT_TRUE(worklock::note_piece(proj / "work", same_size, dead));
    const auto noted_time = fs::last_write_time(same_size);
    testsupport::write_file(same_size, "your edit!!");
    fs::last_write_time(same_size, noted_time + std::chrono::seconds(2));
    testsupport::write_file(users, "the user's video");
    const auto id = util::file_id(users);
    ASSERT_TRUE(id);
    if (id->born != 0) GTEST_SKIP() << "this ramfs keeps making times";
    // The note of an earlier piece at that name, whose number the user's
    // file was given, as a version that noted no size and time wrote it.
    const fs::path file = proj / "work/outside_pieces.json";
    const auto noted = testsupport::read_file(file);
    testsupport::write_file(file, fmt::format(R"([{}, {{"piece": {}, "writer": {}, "device": {}, "inode": {}, "born": 0}}])",
                                              noted.substr(1, noted.size() - 2), util::json_text(util::path_text(users)),
                                              dead, id->device, id->number));

    std::string said;
    for (const auto& f : {written_on, same_size, users})
        said += util::path_text(f) + " may be the copy of a stopped preview noted in " + util::path_text(file) +
                ", but its file system keeps no making time to show it: it stays, and the note goes - delete it "
                "if it is that copy\n";
    auto r = testsupport::run_morvencal({"--root", util::path_text(proj), "run", "--all"},
                                        {{"MORVENCAL_PROGRESS", "0"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, said + "Nothing to do - clips_in is empty.\n");
    EXPECT_FALSE(fs::exists(as_noted));
    EXPECT_EQ(testsupport::read_file(written_on), "half a still");
    EXPECT_EQ(testsupport::read_file(same_size), "your edit!!");
    EXPECT_EQ(testsupport::read_file(users), "the user's video");
    EXPECT_FALSE(fs::exists(file)) << "every note went";
}

// With the work folder at the project's root, the folders beside the results
// folders are the user's: a folder is tidied only when its records name the
// clip it was made for, and a cut's piece goes only for such a folder's clip.
TEST(WorkLock, TheStartUpTidyTakesOnlyWhatThisProjectsClipsLeft) {
    TempDir dir("lock");
    const fs::path proj = dir / "proj";
    fs::create_directories(dir / "clips");
    testsupport::write_file(proj / "config/local.toml", "[paths]\nwork = \".\"\nclips_in = \"" +
                                                            util::path_text(dir / "clips") + "\"\nout = \"" +
                                                            util::path_text(dir / "videos") + "\"\n");
    const std::string dead = std::to_string(testsupport::dead_pid());
    testsupport::write_file(proj / "clip_a/probe.json",
                            "{\"source\": " + util::json_text(util::path_text(dir / "clips/clip_a.mp4")) + "}");
    testsupport::write_file(proj / "models/weights.txt", "the user's");
    struct Case {
        std::string path;
        bool kept;
    } cases[] = {
        {"site/.manifest.json." + dead + "-0.tmp", true},
        {"site/preview." + dead + ".part.mp4", true},
        {"site/audio_mix." + dead + ".part.wav", true},
        {"models/.probe.json." + dead + "-0.tmp", true},
        {"../videos/models_9x16." + dead + ".part.mp4", true},
        {"../videos/site_v2_9x16." + dead + ".part.mp4", true},
        {"clip_a/.manifest.json." + dead + "-0.tmp", false},
        {"clip_a/audio_mix." + dead + ".part.wav", false},
        {"../videos/clip_a_9x16." + dead + ".part.mp4", false},
        {"../videos/clip_a_v2_9x16." + dead + ".part.seg0.mp4", false},
    };
    for (const auto& c : cases) testsupport::write_file(proj / c.path, "x");
    auto r = testsupport::run_morvencal({"--root", util::path_text(proj), "run", "--all"},
                                        {{"MORVENCAL_PROGRESS", "0"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Nothing to do - clips_in is empty.\n");
    for (const auto& c : cases) EXPECT_EQ(fs::exists(proj / c.path), c.kept) << c.path;
}
