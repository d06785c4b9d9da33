// Clip listing, slugs and results-folder names: a clip run again must find
// its old folder, and no clip may take another clip's folder.
#include <gtest/gtest.h>

#include "support.h"
#include "worklock.h"
#include "util.h"

namespace {

using Names = std::vector<std::string>;

TEST(ClipListing, TakesVideoFilesInOrdinalOrder) {
    testsupport::TempDir tmp{"clips"};
    const fs::path in = tmp / "clips_in";
    for (const char* name : {"clip2.mp4", "clip10.mp4", "b.WebM", "Clip.MP4", "a.ts", "B.mp4", ".mp4", "notes.txt",
                             "x.", "noext", "f.avi", "g.FLV", "h.mov", "i.mkv"}) {
        testsupport::write_file(in / name, "x");
    }
    fs::create_directories(in / "x.mp4");
    testsupport::write_file(in / "sub/deep.mp4", "x");
    fs::create_symlink(in / "a.ts", in / "link.mkv");
    fs::create_symlink(in / "gone.mp4", in / "dangling.mp4");

    auto clips = util::list_clips(in);
    ASSERT_TRUE(clips) << clips.error().joined();
    Names names;
    for (const auto& c : *clips) {
        EXPECT_EQ(c.parent_path(), in);
        names.push_back(c.filename().string());
    }
    EXPECT_EQ(names, (Names{"B.mp4", "Clip.MP4", "a.ts", "b.WebM", "clip10.mp4", "clip2.mp4", "f.avi", "g.FLV",
                            "h.mov", "i.mkv", "link.mkv"}));
}

TEST(ClipListing, MissingFolderIsEmptyAndUnlistableIsAnError) {
    testsupport::TempDir tmp{"clips"};
    auto none = util::list_clips(tmp / "nowhere");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    testsupport::write_file(tmp / "file", "x");
    auto bad = util::list_clips(tmp / "file");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(),
              (Names{"reading " + util::path_text(tmp / "file"), "Not a directory (os error 20)"}));
}

TEST(Slugs, SlugifyKeepsSafeAsciiAndCollapsesTheRest) {
    const std::pair<const char*, const char*> cases[] = {
        {"My Clip (Final)", "my_clip_final"},
        {"Replay 2024-05-01 21.33.07", "replay_2024-05-01_21.33.07"},
        {"__a__b__", "a_b"},
        {"Ärger", "rger"},
        {"क्या बात", ""},
        {"a\xff" "b", "a_b"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(util::slugify(in), out) << in;
}

TEST(Slugs, ClipSlugIsNeverEmptyOrDotsOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"/in/Replay 1.mp4", "replay_1"}, {"/in/...mp4", "clip"},  {"/in/क्या.mp4", "clip"},
        {"/in/", "clip"},                 {"/in/a.b.mkv", "a.b"},   {"/in/.hidden", ".hidden"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(util::clip_slug(in), out) << in;
}

TEST(Slugs, ValidNames) {
    for (const char* ok : {"a_b.c-d", "_", "x", "a..b"}) EXPECT_TRUE(util::is_slug(ok)) << ok;
    for (const char* bad : {"", "..", ".", "Replay", "a b", "a/b", "é"}) EXPECT_FALSE(util::is_slug(bad)) << bad;
}

TEST(Slugs, VersionSuffix) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"clip_v12", "clip"}, {"a_v1_v2", "a_v1"}, {"my_video", std::nullopt}, {"clip_v", std::nullopt},
        {"clip_v2b", std::nullopt}, {"_v3", std::nullopt}, {"x_v2_", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(util::strip_version_suffix(in), out) << in;
}

TEST(Slugs, CandidatesQualifyTheStemWithUpToThreeFolders) {
    const std::pair<const char*, Names> cases[] = {
        {"/Videos/OBS/Replay 2024.mp4", {"replay_2024", "obs_replay_2024", "videos_obs_replay_2024"}},
        {"/clips_in/replay.mp4", {"replay", "clips_in_replay"}},
        {"replay.mp4", {"replay"}},
        {"/a/b/c/d/x.mp4", {"x", "d_x", "c_d_x", "b_c_d_x"}},
        {"../x.mp4", {"x"}},
        {"a/../b/x.mp4", {"x", "b_x"}},
        {"/a/./b/x.mp4", {"x", "b_x", "a_b_x"}},
        {"/a/क्या/x.mp4", {"x", "a_x"}},  // the non-ASCII folder adds nothing new
        {"/in/क्या.mp4", {"clip", "in"}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(util::clip_id(in), out) << in;
}

TEST(Paths, SamePath) {
    testsupport::TempDir tmp{"same"};
    testsupport::write_file(tmp / "a.mp4", "x");
    testsupport::write_file(tmp / "b.mp4", "x");
    fs::create_symlink(tmp / "a.mp4", tmp / "link.mp4");
    const struct {
        fs::path a, b;
        bool same;
    } cases[] = {
        {"C:/X/a.mp4", "c:\\x\\A.MP4\\", true},
        {"a//b/./c", "a/b/c/", true},
        {"/x/a.mp4", "/x/b.mp4", false},
        {tmp / "a.mp4", tmp / "link.mp4", true},
        {tmp / "a.mp4", tmp / "sub/../a.mp4", false},  // "sub" does not exist: text differs
        {tmp / "a.mp4", tmp / "./b.mp4", false},
        {tmp / "a.mp4", tmp / "." / "a.mp4", true},
    };
    for (const auto& c : cases) EXPECT_EQ(util::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Paths, PartPathAndWordTrimming) {
    EXPECT_EQ(util::part_path("out/foo_9x16.mp4"), fs::path("out/foo_9x16.part.mp4"));
    EXPECT_EQ(util::part_path("out/foo"), fs::path("out/foo.part."));
    EXPECT_EQ(util::part_path("a.b.mkv"), fs::path("a.b.part.mkv"));

    const std::pair<const char*, const char*> trims[] = {
        {"«hello!»", "hello"}, {"?!", ""}, {"don't", "don't"}, {"", ""},
        {"\"क्या?\"", "क्या"},  // the final vowel sign is kept
        {"(१२३)", "१२३"},       {"½.", "½"},
        // Nukta and virama are no letters, but they stay with the letter before
        // them; a mark with no letter before it goes.
        {"पढ़!", "पढ़"},         {"«जगत्।»", "जगत्"},     {"\u093Cक\u094D", "क\u094D"},
        {"a.\u0301", "a"},
    };
    for (const auto& [in, out] : trims) EXPECT_EQ(util::trim_non_alnum(in), out) << in;

    EXPECT_EQ(util::to_lower("ÄRGER Replay"), "ärger replay");
    EXPECT_EQ(util::to_lower("İ"), "i\u0307");
}

// A work folder with result folders whose records name the clip they belong to.
class ResultFolders : public ::testing::Test {
protected:
    testsupport::TempDir tmp{"folders"};
    fs::path work = tmp / "work";

    void SetUp() override { fs::create_directories(work); }

    void record(const std::string& folder, const std::string& file, const std::string& key,
                const std::string& source) {
        util::Json j = util::Json::object();
        j[key] = source;
        ASSERT_TRUE(util::write_json(work / folder / file, j));
    }
    void probe_of(const std::string& folder, const fs::path& clip) {
        record(folder, "probe.json", "source", util::path_text(clip));
    }
    Names assign(const std::vector<fs::path>& clips) { return util::assign_result_folders(clips, work, tmp.path()); }
};

TEST_F(ResultFolders, NewClipsGetDistinctNames) {
    const struct {
        std::vector<fs::path> clips;
        Names names;
    } cases[] = {
        {{}, {}},
        {{"/clips_in/Replay 1.mp4"}, {"replay_1"}},
        {{"/A/replay.mp4", "/B/replay.mp4"}, {"a_replay", "b_replay"}},
        {{"/X/A/replay.mp4", "/Y/A/replay.mp4"}, {"x_a_replay", "y_a_replay"}},
        {{"/clips_in/replay.mp4", "/clips_in/replay.mkv"}, {"clips_in_replay", "clips_in_replay_2"}},
        // One folder deeper there is a third candidate to fall back on.
        {{"/c/clips_in/replay.mp4", "/c/clips_in/replay.mkv"}, {"clips_in_replay", "c_clips_in_replay"}},
        // Two clips need two folders to tell apart; the third has a slug of its own.
        {{"/p/q/A/x.mp4", "/p/r/A/x.mp4", "/p/q/B/y.mp4"}, {"q_a_x", "r_a_x", "y"}},
        {{"replay.mp4", "/replay.mp4"}, {"replay", "replay_2"}},
        {{"/c/in/one.mp4", "/c/in/two.mp4"}, {"one", "two"}},
        // Versioned names never pair up with their base inside one batch.
        {{"/c/in/foo.mp4", "/c/in/foo_v2.mp4"}, {"foo", "in_foo_v2"}},
        {{"/c/in/foo_v2.mp4", "/c/in/foo.mp4"}, {"foo_v2", "in_foo"}},
    };
    for (const auto& c : cases) EXPECT_EQ(assign(c.clips), c.names) << (c.clips.empty() ? "" : c.clips[0].string());
}

// The work folder's own names (and the temporary names it writes them
// under) are passed over as a stranger's folder is, even where an earlier
// run gave one to this very clip.
TEST_F(ResultFolders, TheWorkFoldersOwnNamesAreNeverGiven) {
    probe_of("outside_pieces.json", "/c/in/outside_pieces.json.mp4");
    const struct {
        fs::path clip;
        std::string name;
    } cases[] = {
        {"/c/in/morvencal.lock.mp4", "in_morvencal.lock"},
        {"/c/in/Outside Pieces.JSON.mkv", "in_outside_pieces.json"},
        {"/c/in/outside_pieces.json.mp4", "in_outside_pieces.json"},
        {"/c/in/.outside_pieces.json.12-3.tmp.mp4", "in_.outside_pieces.json.12-3.tmp"},
        {"morvencal.lock.mp4", "morvencal.lock_2"},
        {"/c/in/_preview.mp4", "preview"},
    };
    for (const auto& c : cases) EXPECT_EQ(assign({c.clip}), Names{c.name}) << c.clip;
    for (const char* own : {"morvencal.lock", "outside_pieces.json", "_asr_batch.json", "_preview",
                            "._asr_batch.json.4-0.tmp", ".outside_pieces.json.12-3.tmp"}) {
        EXPECT_TRUE(worklock::is_work_folder_name(own)) << own;
    }
    for (const char* other : {"morvencal.lock_2", "preview", "asr_batch.json", ".probe.json.12-3.tmp"}) {
        EXPECT_FALSE(worklock::is_work_folder_name(other)) << other;
    }
}

TEST_F(ResultFolders, ClipRunAgainFindsItsFolderHoweverThePathWasWritten) {
    const fs::path clip = tmp / "clips_in/Replay 1.mp4";
    testsupport::write_file(clip, "x");
    const fs::path other = tmp / "elsewhere/Replay 1.mp4";
    const std::string upper = util::path_text(tmp / "clips_in/REPLAY 1.MP4");
    const std::vector<std::string> recorded{
        util::path_text(clip),
        util::path_text(tmp.path()) + "//clips_in/./Replay 1.mp4",
        upper,
    };
    for (const auto& source : recorded) {
        fs::remove_all(work);
        record("replay_1", "probe.json", "source", source);
        // The old clip comes second and still wins its folder.
        EXPECT_EQ(assign({other, clip}), (Names{"elsewhere_replay_1", "replay_1"})) << source;
    }

    // A relative recorded path against an absolute clip path.
    fs::remove_all(work);
    record("replay_1", "probe.json", "source", "clips_in/Replay 1.mp4");
    auto cwd = fs::current_path();
    fs::current_path(tmp.path());
    Names names = assign({clip});
    fs::current_path(cwd);
    EXPECT_EQ(names, Names{"replay_1"});
}

TEST(StoredClips, InsideTheRootRelativeElseAsGiven) {
    testsupport::TempDir tmp{"stored"};
    const fs::path root = tmp / "project";
    for (const char* f : {"project/clips_in/a.mp4", "project/b.mp4", "project2/a.mp4", "a.mp4"}) {
        testsupport::write_file(tmp / f, "x");
    }
    fs::create_symlink(root, tmp / "link");
    const struct {
        fs::path clip, root;
        std::string stored;
    } cases[] = {
        {root / "clips_in/a.mp4", root, "clips_in/a.mp4"},
        {root / "clips_in/../b.mp4", root / "", "b.mp4"},
        {tmp / "link/clips_in/a.mp4", root, "clips_in/a.mp4"},  // the clip reached through a link
        {root / "clips_in/a.mp4", tmp / "link", "clips_in/a.mp4"},  // the root reached through one
        {tmp / "project2/a.mp4", root, util::path_text(tmp / "project2/a.mp4")},  // a sibling, not inside
        {tmp / "a.mp4", root, util::path_text(tmp / "a.mp4")},
        {root, root, util::path_text(root)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::stored_clip_text(c.clip, c.root), c.stored) << c.clip;
        EXPECT_TRUE(util::is_stored_clip(c.stored, c.clip, c.root)) << c.stored;
    }
    // A relative record is read against today's root, wherever that is.
    EXPECT_EQ(util::stored_clip_path("clips_in/a.mp4", tmp / "moved"), tmp / "moved/clips_in/a.mp4");
    EXPECT_EQ(util::stored_clip_path("/x/a.mp4", tmp / "moved"), fs::path("/x/a.mp4"));
}

// The manifest names the clip by its whole path: one written before the
// project was copied or moved names the clip at the same place in the
// project today, when that is a recording of the size the manifest notes
// (a copy keeps every byte), and nothing else. The probe record names a clip
// inside the project from its root: a whole path there is a clip outside it.
TEST_F(ResultFolders, AManifestFromBeforeTheProjectMovedStillNamesItsClip) {
    const fs::path clip = tmp / "clips_in/talk.mp4";
    testsupport::write_file(clip, "the recording");
    const std::uint64_t size = fs::file_size(clip);
    const struct {
        const char* recorded;
        fs::path clip;
        bool by_manifest;
        std::optional<std::uint64_t> size;
        bool names;
        std::optional<double> length;  // noted beside the size; the recording is 4 s long
    } cases[] = {
        {"/before/project/clips_in/talk.mp4", clip, true, size, true},
        {"/before/project/./clips_in//talk.mp4", clip, true, size, true},
        {"before/clips_in/talk.mp4", clip, true, size, true},  // as a run with a relative --root reached it
        {"clips_in/talk.mp4", clip, true, size, true},
        {"clips_in/talk.mp4", clip, true, std::nullopt, true},  // the same place today needs no size
        {"/before/project/clips_in/other.mp4", clip, true, size, false},
        {"/before/project/elsewhere/talk.mp4", clip, true, size, false},
        {"/talk.mp4", clip, true, size, false},
        // Another recording at the same place: "/other/clips_in/talk.mp4"
        // run from outside the project, or a manifest that notes no size.
        {"/before/project/clips_in/talk.mp4", clip, true, size + 1, false},
        {"/before/project/clips_in/talk.mp4", clip, true, std::nullopt, false},
        {"/before/project/clips_in/talk.mp4", clip, true, size, true, 4.0},
        {"/before/project/clips_in/talk.mp4", clip, true, size, false, 4.5},  // as long as it is big: another
        // A clip outside the project is only ever its own path.
        {"/before/project/clips_in/talk.mp4", "/c/clips_in/talk.mp4", true, size, false},
        {"/before/project/clips_in/talk.mp4", clip, false, size, false},
        {"clips_in/talk.mp4", clip, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::is_recorded_clip({c.recorded, c.by_manifest, c.size, c.length}, c.clip, tmp.path(),
                                         [](const fs::path&) { return std::optional<double>(4.0); }),
                  c.names)
            << c.recorded << " " << c.clip << (c.by_manifest ? " by the manifest" : " by the probe record")
            << " size " << c.size.value_or(0);
    }
    // The probe record damaged, its folder is found by the manifest, whose
    // media facts note the recording's size.
    util::Json manifest = util::Json::object();
    manifest["clip"] = "/before/project/clips_in/talk.mp4";
    manifest["media"] = util::Json{{"source", "/before/project/clips_in/talk.mp4"}, {"size_bytes", size}};
    ASSERT_TRUE(util::write_json(work / "talk/manifest.json", manifest));
    testsupport::write_file(work / "talk/probe.json", "{");
    EXPECT_EQ(assign({clip}), Names{"talk"});
    EXPECT_EQ(assign({"/c/clips_in/talk.mp4"}), Names{"clips_in_talk"});
    // Another recording under the clip's name is not the one it names.
    testsupport::write_file(clip, "another recording");
    EXPECT_EQ(assign({clip}), Names{"clips_in_talk"});
    testsupport::write_file(clip, "the recording");
    // A whole path in a probe record that reads is another clip's.
    probe_of("talk", "/before/project/clips_in/talk.mp4");
    EXPECT_EQ(assign({clip}), Names{"clips_in_talk"});
}

TEST_F(ResultFolders, RelativeRecordsAreReadAgainstTheRoot) {
    record("replay", "probe.json", "source", "clips_in/replay.mp4");
    const fs::path moved = tmp / "moved";
    // The project's own clip, wherever the project now lies, gets its folder back.
    EXPECT_EQ(util::assign_result_folders({moved / "clips_in/replay.mp4"}, work, moved), Names{"replay"});
    // Another project's clip of the same name does not.
    EXPECT_EQ(util::assign_result_folders({tmp / "other/clips_in/replay.mp4"}, work, moved),
              Names{"clips_in_replay"});
}

TEST_F(ResultFolders, StrangersFoldersAreNeverTaken) {
    probe_of("replay", "/c/other/replay.mp4");
    EXPECT_EQ(assign({"/c/clips_in/replay.mp4"}), Names{"clips_in_replay"});

    // Only one candidate: numbered names skip every stranger's folder.
    probe_of("solo", "/x/solo.mp4");
    probe_of("solo_2", "/y/solo.mp4");
    EXPECT_EQ(assign({"solo.mp4"}), Names{"solo_3"});

    // A manifest names the clip when the probe record cannot be read.
    record("man", "manifest.json", "clip", "/c/m/man.mp4");
    testsupport::write_file(work / "man/probe.json", "{");
    EXPECT_EQ(assign({"/c/n/man.mp4"}), Names{"n_man"});
    EXPECT_EQ(assign({"/c/m/man.mp4"}), Names{"man"});
    // So it does when the probe record reads but names no clip.
    testsupport::write_file(work / "man/probe.json", "[]");
    EXPECT_EQ(assign({"/c/n/man.mp4"}), Names{"n_man"});
    EXPECT_EQ(assign({"/c/m/man.mp4"}), Names{"man"});
}

// A folder is a clip's results folder only when its record names that clip.
// One that names none is the user's (the project's "config" when the work
// folder is the project root, a site with a "manifest.json" of its own),
// whatever names its files bear: a taken name. An empty folder is free.
TEST_F(ResultFolders, FoldersThatNameNoClipAreTakenUnlessEmpty) {
    record("a", "probe.json", "duration", "1");
    record("a", "manifest.json", "clip", "/c/other/a.mp4");  // consulted: the probe record names no clip
    record("b", "probe.json", "source", "");
    fs::create_directories(work / "c");
    testsupport::write_file(work / "d/probe.json", "[1, 2]");
    testsupport::write_file(work / "config/local.toml", "x");
    fs::create_directories(work / "models/gguf");
    record("site", "manifest.json", "name", "my site");
    testsupport::write_file(work / "site/index.html", "<p>hello</p>");
    testsupport::write_file(work / "subs/captions.ass", "[Script Info]");
    testsupport::write_file(work / "planned/hook.json", "[]");
    const std::vector<fs::path> clips{"/c/in/a.mp4",      "/c/in/b.mp4",    "/c/in/c.mp4",
                                      "/c/in/d.mp4",      "/c/in/config.mp4", "models.mp4",
                                      "/c/in/site.mp4",   "/c/in/subs.mp4", "/c/in/planned.mp4"};
    EXPECT_EQ(assign(clips), (Names{"in_a", "in_b", "c", "in_d", "in_config", "models_2", "in_site", "in_subs",
                                    "in_planned"}));
}

TEST_F(ResultFolders, VersionSuffixesOfExistingFoldersAreRespected) {
    fs::create_directories(work / "foo_v2");
    EXPECT_EQ(assign({"/c/in/foo.mp4"}), Names{"in_foo"});
    fs::remove_all(work / "foo_v2");

    // Existing names count case-insensitively.
    fs::create_directories(work / "Bar");
    EXPECT_EQ(assign({"/c/in/bar_v2.mp4"}), Names{"in_bar_v2"});

    const auto names = util::existing_folder_names(work);
    EXPECT_EQ(names, (std::unordered_set<std::string>{"bar"}));
}

TEST_F(ResultFolders, LinkedFoldersAndFilesAreNotExistingNames) {
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", work / "Linked");
    testsupport::write_file(work / "file_v2", "x");
    fs::create_directories(work / "Ä_DIR");
    EXPECT_EQ(util::existing_folder_names(work), (std::unordered_set<std::string>{"ä_dir"}));
    EXPECT_TRUE(util::existing_folder_names(tmp / "missing").empty());
}

}  // namespace
