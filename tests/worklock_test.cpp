// The work-folder lock: one holder at a time, the holder named in the
// refusal, never inherited by a child, and a busy project left untouched by
// every command that would write under it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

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
    };
    for (const auto& c : cases) testsupport::write_file(dir / c.name, "x");
    fs::create_directories(dir / ("folder." + dead + ".part.mp4"));
    worklock::remove_leftover_parts(dir.path());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(dir / ("folder." + dead + ".part.mp4")));
}
