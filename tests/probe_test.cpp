// Media facts: the fallbacks for odd ffprobe output (canned JSON), the
// "probe.json" form, and the real ffprobe on tiny generated clips.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "probe.h"
#include "support.h"

namespace {

using util::Json;

// Builds the smallest ffprobe-shaped document the parser accepts. The given object becomes the
// first stream, with codec_type forced to "video", and any extra streams are moved in after it in
// order. "format" sits beside "streams". The object is taken by value, so the caller's copy keeps
// no codec_type.
Json doc_with(Json video, Json format = Json::object(), std::vector<Json> more = {}) {
    video["codec_type"] = "video";
    Json streams = Json::array({video});
    for (auto& s : more) streams.push_back(std::move(s));
    return Json::object({{"streams", streams}, {"format", format}});
}

// Parses under the fixed path "/in/a.mp4". A failure is recorded as non-fatal, with the joined
// error chain, and a default MediaInfo is returned instead. That way the calling test can still
// compare fields rather than dereference an empty result.
probe::MediaInfo facts(const Json& doc) {
    auto r = probe::media_info_from_ffprobe(doc, "/in/a.mp4");
    EXPECT_TRUE(r) << r.error().joined();
    return r ? *r : probe::MediaInfo{};
}

// Each case sets r_frame_rate on an otherwise empty video stream. A numerator/denominator string
// divides, and a bare number counts as over 1. An unreadable denominator falls back to 1, so
// "30/x" gives 30. An unreadable numerator, a zero denominator, a JSON number instead of a string,
// and a value too large for a double ("1e400") all give 0.
TEST(ProbeFallbacks, FrameRate) {
    const struct {
        Json rate;  // null: member missing
        double fps;
    } cases[] = {
        {"30000/1001", 29.97002997002997},
        {"60/1", 60.0},
        {"0/0", 0.0},
        {nullptr, 0.0},
        {"25", 25.0},
        {"30/x", 30.0},
        {"x/2", 0.0},
        {"24000/1001/7", 24000.0},  // "1001/7" does not read: denominator 1
        {25, 0.0},
        {"1e400/1", 0.0},
    };
    for (const auto& c : cases) {
        Json video = Json::object();
        // The key is left out entirely for the null case, so no case feeds the parser an explicit
        // JSON null.
        if (!c.rate.is_null()) video["r_frame_rate"] = c.rate;
        // EXPECT_EQ compares doubles exactly, so 30000/1001 must match the table's literal to the
        // last bit. The compact rate text labels any failing case.
        EXPECT_EQ(facts(doc_with(video)).fps, c.fps)
            << util::json_compact(c.rate);
    }
}

TEST(ProbeFallbacks, MissingOrOddValuesTakeFixedDefaults) {
    // A video stream with no members sends every fact to its default: zeros, "?" for the codec and
    // no audio tracks. The source is still the path handed to the parser.
    auto bare = facts(doc_with(Json::object()));
    EXPECT_EQ(bare.source, "/in/a.mp4");
    EXPECT_EQ(bare.duration, 0.0);
    EXPECT_EQ(bare.width, 0u);
    EXPECT_EQ(bare.height, 0u);
    EXPECT_EQ(bare.video_codec, "?");
    EXPECT_EQ(bare.size_bytes, 0u);
    EXPECT_TRUE(bare.audio_tracks.empty());

    // Wrong types and impossible values fall back rather than fail. The float 1920.0 is not taken
    // as an integer width, and the negative height gives 0. The numeric codec name gives "?", and
    // the size "12k" with a suffix gives 0. The format duration "N/A" does not read, so the
    // stream's own "12.5" is used.
    auto odd = facts(doc_with(Json::object({{"width", 1920.0}, {"height", -1}, {"codec_name", 7},
                                            {"duration", "12.5"}}),
                              Json::object({{"duration", "N/A"}, {"size", "12k"}})));
    EXPECT_EQ(odd.width, 0u);
    EXPECT_EQ(odd.height, 0u);
    EXPECT_EQ(odd.video_codec, "?");
    EXPECT_EQ(odd.duration, 12.5);  // the video stream's duration stands in
    EXPECT_EQ(odd.size_bytes, 0u);

    // Sizes read only as a whole unsigned 64-bit decimal. A leading plus is accepted. A minus, a
    // leading space or an empty string gives 0. UINT64_MAX reads exactly, and one past it
    // overflows to 0 instead of wrapping.
    const std::pair<const char*, std::uint64_t> sizes[] = {
        {"123456", 123456}, {"+12", 12}, {"-1", 0}, {" 1", 0}, {"", 0}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
    };
    for (const auto& [text, size] : sizes) {
        EXPECT_EQ(facts(doc_with(Json::object(), Json::object({{"size", text}}))).size_bytes, size) << text;
    }
    // A duration must be a string that reads fully as a finite double. Exponent and leading-dot
    // forms read, and a negative value is kept as it is. "inf", a trailing unit or a JSON number
    // gives 0, because this stream has no duration of its own to fall back on.
    const std::pair<Json, double> durations[] = {
        {"3.000000", 3.0}, {"-1.5", -1.5}, {"1e1", 10.0}, {".5", 0.5}, {"inf", 0.0}, {"1.5s", 0.0}, {3.0, 0.0},
    };
    for (const auto& [text, d] : durations) {
        EXPECT_EQ(facts(doc_with(Json::object(), Json::object({{"duration", text}}))).duration, d)
            << util::json_compact(text);
    }
}

// A quarter turn, as the display matrix or the older tag gives it, swaps the
// sides; a half turn, an odd angle or a rotation that is not a number do not.
// A matrix that does not read falls back on the printed rotation.
TEST(ProbeFallbacks, QuarterTurnsGiveTheDisplayedSize) {
    // Builds a video stream whose only side data entry is a "Display Matrix" carrying the given
    // rotation member, as a number or, in one case, a string.
    const auto matrix = [](Json rotation) {
        return Json::object({{"side_data_list", Json::array({Json::object(
                                                    {{"side_data_type", "Display Matrix"}, {"rotation", rotation}})})}});
    };
    // Builds a video stream that carries the angle only as the string "rotate" tag, with no side
    // data at all.
    const auto tag = [](const char* rotate) { return Json::object({{"tags", Json::object({{"rotate", rotate}})}}); };
    // ffprobe prints the rotation cut to a whole number; the matrix beside it
    // holds the angle itself (here 91 degrees, printed as 90).
    const auto precise = [](const char* displaymatrix, Json rotation) {
        // Puts the printed matrix rows and the rotation number in one side data entry, so a case
        // can show which of the two decides when they disagree.
        return Json::object({{"side_data_list", Json::array({Json::object({{"side_data_type", "Display Matrix"},
                                                                           {"displaymatrix", displaymatrix},
                                                                           {"rotation", rotation}})})}});
    };
    // Paired below with rotation 90, yet expected not to swap. So when the rows read, the angle
    // taken from them overrides the rotation member.
    const char* k91 = "\n00000000:        -1143      -65526           0"
                      "\n00000001:        65526       -1143           0"
                      "\n00000002:            0           0  1073741824\n";
    // Paired with rotation -90 and expected to swap, so rows that agree with a quarter turn keep
    // the swap.
    const char* k270 = "\n00000000:            0       65536           0"
                       "\n00000001:       -65536           0           0"
                       "\n00000002:            0           0  1073741824\n";
    // Quarter turns of either sign swap, and so do their wraps 270, -270 and 450. 90.4 also swaps,
    // while 180, 0 and 45 do not. A matrix rotation given as the string "90" is ignored, but the
    // tag is read from its string. A one-row matrix or all-zero rows do not read, so the rotation
    // 90 beside them is used and swaps.
    const struct {
        Json video;
        bool swapped;
    } cases[] = {
        {matrix(90), true},   {matrix(-90), true},   {matrix(270), true},  {matrix(-270), true},
        {matrix(90.4), true}, {matrix(450), true},   {matrix(180), false}, {matrix(-180), false},
        {matrix(0), false},   {matrix(45), false},   {matrix("90"), false}, {tag("90"), true},
        {tag("-90"), true},   {tag("180"), false},   {tag("x"), false},    {Json::object(), false},
        {precise(k91, 90), false}, {precise(k270, -90), true}, {precise("00000000: 1 2", 90), true},
        {precise("\n00000000: 0 0 0\n00000001: 0 0 0\n00000002: 0 0 0\n", 90), true},
    };
    for (const auto& c : cases) {
        // Every case gets the same 640x360 size, so a swap shows as width 360 and height 640.
        Json video = c.video;
        video["width"] = 640;
        video["height"] = 360;
        const auto info = facts(doc_with(video));
        EXPECT_EQ(info.width, c.swapped ? 360u : 640u) << util::json_compact(c.video);
        EXPECT_EQ(info.height, c.swapped ? 640u : 360u) << util::json_compact(c.video);
    }
}

TEST(ProbeFallbacks, AudioTracksFollowStreamOrder) {
    // The audio comes before the video here, with a subtitle between them and a second video
    // stream last. The facts come from the first video stream (160x90), not from the later stream
    // with width 1. The format duration and size are read from their strings.
    Json doc = Json::parse(R"({
      "streams": [
        {"index": 0, "codec_type": "audio", "codec_name": "aac", "channels": 2, "sample_rate": "48000",
         "tags": {"language": "hin", "title": "Mic"}},
        {"index": 1, "codec_type": "video", "codec_name": "h264", "width": 160, "height": 90,
         "r_frame_rate": "30/1"},
        {"index": 2, "codec_type": "subtitle"},
        {"index": 3, "codec_type": "audio", "channels": 4294967298, "sample_rate": 48000, "tags": {"title": 5}},
        {"codec_type": "audio", "index": -4, "channels": -1, "sample_rate": "48k"},
        {"index": 5, "codec_type": "video", "width": 1}
      ],
      "format": {"duration": "1.5", "size": "999"}
    })");
    auto info = facts(doc);
    EXPECT_EQ(info.width, 160u);
    EXPECT_EQ(info.height, 90u);
    EXPECT_EQ(info.fps, 30.0);
    EXPECT_EQ(info.video_codec, "h264");
    EXPECT_EQ(info.duration, 1.5);
    EXPECT_EQ(info.size_bytes, 999u);
    ASSERT_EQ(info.audio_tracks.size(), 3u);
    // audio_index counts audio streams in order, whatever their "index". A negative index gives 0.
    // 4294967298 is 2^32 + 2. A numeric sample_rate and "48k" both give 0, so only a decimal
    // string reads. A missing codec gives "?", and a non-string title gives no title.
    const probe::AudioTrack expected[] = {
        {0, 0, "aac", 2, 48000, "hin", "Mic"},
        {1, 3, "?", 2, 0, std::nullopt, std::nullopt},  // channels keep their low 32 bits
        {2, 0, "?", 0, 0, std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(info.audio_tracks[i], expected[i]) << i;
}

TEST(ProbeFallbacks, NoVideoStreamFails) {
    // These documents have only audio, streams as an object rather than an array, no streams key,
    // or a top-level array. Unlike the other facts, a missing video stream fails, with a chain of
    // exactly one message.
    const Json docs[] = {
        Json::parse(R"({"streams": [{"codec_type": "audio"}]})"),
        Json::parse(R"({"streams": {"codec_type": "video"}})"),
        Json::parse(R"({"format": {}})"),
        Json::parse(R"([])"),
    };
    for (const auto& d : docs) {
        auto r = probe::media_info_from_ffprobe(d, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{"clip has no video stream"});
    }
}

// The source path holds backslashes and a space, so the writer's escaping is exercised. One track
// lacks language and title, and the other has both.
const probe::MediaInfo kSample{
    "C:\\clips\\Replay 1.mp4", 12.0, 1920, 1080, 29.97002997002997, "h264", 1234567,
    {{0, 1, "aac", 2, 48000, std::nullopt, std::nullopt}, {1, 2, "opus", 1, 48000, "hin", "Mic"}}};

TEST(ProbeRecord, HasTheFixedKeysAndReadsBack) {
    // Keys come in fixed order with a two-space indent. Integers print bare, while duration keeps
    // a decimal point (12.0). Absent optional strings print as null. With source_facts unset, no
    // source_size or source_mtime key appears.
    EXPECT_EQ(util::json_text(probe::serialize_media_info(kSample)),
              R"({
  "source": "C:\\clips\\Replay 1.mp4",
  "duration": 12.0,
  "width": 1920,
  "height": 1080,
  "fps": 29.97002997002997,
  "video_codec": "h264",
  "size_bytes": 1234567,
  "audio_tracks": [
    {
      "audio_index": 0,
      "stream_index": 1,
      "codec": "aac",
      "channels": 2,
      "sample_rate": 48000,
      "language": null,
      "title": null
    },
    {
      "audio_index": 1,
      "stream_index": 2,
      "codec": "opus",
      "channels": 1,
      "sample_rate": 48000,
      "language": "hin",
      "title": "Mic"
    }
  ]
})");
    // The round trip must compare equal, so the printed fps digits have to restore the very same
    // double.
    auto back = util::parse_json_record(util::json_text(probe::serialize_media_info(kSample)),
                                        probe::deserialize_media_info);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, kSample);
}

TEST(ProbeRecord, ReadingIsStrictAboutRequiredKeysAndIntegers) {
    // head leaves out fps and audio_tracks, so each case can add them, repeat one or drop one.
    const std::string track = R"({"audio_index": 0, "stream_index": 1, "codec": "aac", "channels": 2, "sample_rate": 48000})";
    const std::string head = R"("source": "a", "duration": 1, "width": 2, "height": 3, "video_codec": "h264", "size_bytes": 4)";
    const struct {
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {"{" + head + R"(, "fps": 25, "audio_tracks": [)" + track + "]}", ""},
        {"{" + head + R"(, "fps": 25, "extra": 1, "audio_tracks": [])" + "}", ""},
        {"{" + head + R"(, "audio_tracks": []})", "missing field `fps`"},
        {R"({"source": "a", "duration": 1, "width": 1920.0, "height": 3, "fps": 1, "video_codec": "h", "size_bytes": 4, "audio_tracks": []})",
         "expected u32 for field `width`"},
        {"{" + head + R"(, "fps": 25, "audio_tracks": [{"audio_index": 0}]})", "missing field `stream_index`"},
        {"{" + head + R"(, "fps": 25, "fps": 30, "audio_tracks": []})", "duplicate field `fps`"},
        {"{" + head + R"(, "fps": null, "audio_tracks": []})", "invalid type: null"},
    };
    // An unknown key like "extra" is ignored. A missing key fails and names itself. A u32 field
    // rejects 1920.0 even though duration accepts the integer 1. Duplicates and a null number fail
    // too. Each expected error only has to appear somewhere in the joined chain.
    for (const auto& c : cases) {
        auto r = util::parse_json_record(c.text, probe::deserialize_media_info);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << r.error().joined();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().joined().find(c.error), std::string::npos) << r.error().joined();
        }
    }
}

// The facts that tell a replaced recording from the one probed follow the
// tracks; a record stored before they were noted reads without them.
TEST(ProbeRecord, SourceFactsFollowTheTracksAndAreOptional) {
    probe::MediaInfo noted = kSample;
    // With the tracks cleared, the source facts come right after an empty array. This lets the
    // search pin their order, their place before the closing brace and the mtime's six decimals.
    noted.audio_tracks.clear();
    noted.source_facts = util::FileFacts{1234567, 1765612345.123456};
    const std::string text = util::json_text(probe::serialize_media_info(noted));
    EXPECT_NE(text.find("  \"audio_tracks\": [],\n  \"source_size\": 1234567,\n  \"source_mtime\": 1765612345.123456\n}"),
              std::string::npos)
        << text;
    auto back = util::parse_json_record(text, probe::deserialize_media_info);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, noted);

    // A complete record without source facts. Each case appends keys before the closing brace.
    const std::string head = R"({"source": "a", "duration": 1, "width": 2, "height": 3, "fps": 25, "video_codec": "h", "size_bytes": 4, "audio_tracks": [])";
    const struct {
        std::string more;
        std::string error;  // empty: reads
    } cases[] = {
        {"", ""},
        {R"(, "source_size": 4, "source_mtime": 0.0)", ""},
        {R"(, "source_size": 4)", "missing field `source_mtime`"},
        {R"(, "source_mtime": 2.5)", "missing field `source_size`"},
        {R"(, "source_size": 4, "source_mtime": "yesterday")", "invalid type"},
    };
    // The facts must come as a pair: either one alone fails and names the other, and a string
    // mtime is a type error. The has_value check shows that only the empty suffix reads without
    // facts.
    for (const auto& c : cases) {
        auto r = util::parse_json_record(head + c.more + "}", probe::deserialize_media_info);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.more << " -> " << r.error().joined();
            EXPECT_EQ(r->source_facts.has_value(), !c.more.empty()) << c.more;
        } else {
            ASSERT_FALSE(r) << c.more;
            EXPECT_NE(r.error().joined().find(c.error), std::string::npos) << r.error().joined();
        }
    }
}

// The real ffprobe on clips made with lavfi.
class ProbeMedia : public ::testing::Test {
protected:
    // Each test gets its own temporary directory. Paths are built from it with / and it is passed
    // on as tmp.path().
    testsupport::TempDir tmp{"probe"};
};

TEST_F(ProbeMedia, ReadsTracksTagsAndOddFrameRate) {
    const fs::path clip = tmp / "two tracks.mkv";
    // Three lavfi inputs, each mapped once, give one video and two audio streams in input order.
    // The second audio stream, audio index 1, gets a title containing spaces and parentheses, plus
    // a language.
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=30000/1001:duration=1", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=1:sample_rate=48000", "-f", "lavfi", "-i",
                         "sine=frequency=880:duration=1:sample_rate=22050", "-map", "0", "-map", "1", "-map", "2",
                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-ac:a:1", "1",
                         "-metadata:s:a:1", "title=Mic (isolated)", "-metadata:s:a:1", "language=hin",
                         util::path_arg(clip)});
    auto info = probe::probe_media(clip);
    ASSERT_TRUE(info) << info.error().joined();
    EXPECT_EQ(info->source, util::path_text(clip));
    EXPECT_EQ(info->width, 160u);
    EXPECT_EQ(info->height, 90u);
    // The real probe must produce exactly 30000/1001 and print the same digits as the canned
    // sample.
    EXPECT_EQ(info->fps, 30000.0 / 1001.0);
    EXPECT_EQ(util::format_f64(info->fps), "29.97002997002997");
    EXPECT_EQ(info->video_codec, "h264");
    EXPECT_NEAR(info->duration, 1.0, 0.1);
    // size_bytes must equal the size on disk, so the format size is carried through unchanged.
    EXPECT_EQ(info->size_bytes, fs::file_size(clip));
    ASSERT_EQ(info->audio_tracks.size(), 2u);
    const auto& mix = info->audio_tracks[0];
    EXPECT_EQ(mix.audio_index, 0u);
    EXPECT_EQ(mix.stream_index, 1u);
    EXPECT_EQ(mix.codec, "aac");
    EXPECT_EQ(mix.channels, 1u);
    EXPECT_EQ(mix.sample_rate, 48000u);
    EXPECT_FALSE(mix.title);
    const auto& mic = info->audio_tracks[1];
    EXPECT_EQ(mic.audio_index, 1u);
    EXPECT_EQ(mic.stream_index, 2u);
    EXPECT_EQ(mic.sample_rate, 22050u);
    EXPECT_EQ(mic.title, "Mic (isolated)");
    EXPECT_EQ(mic.language, "hin");

    // "probe.json" round trip through the store.
    const fs::path record = tmp / "work/two_tracks/probe.json";
    // The record goes under folders that do not exist yet, so write_record must succeed by
    // creating them.
    ASSERT_TRUE(util::write_record(record, *info, probe::serialize_media_info));
    auto back = util::read_json(record, probe::deserialize_media_info);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, *info);
}

// ffmpeg transposes the picture only for an angle that rounds to a quarter
// turn; any other angle is turned inside the picture's own size.
TEST_F(ProbeMedia, ARotatedClipHasTheSizeFfmpegDecodes) {
    // A 64x36 clip is copied once per angle with a "rotate" tag, and one frame of each copy is
    // decoded. The probed size must then match the size the decoder really produced.
    const fs::path plain = tmp / "plain.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=5:duration=1", "-c:v", "libx264", "-preset",
                         "ultrafast", util::path_arg(plain)});
    const struct {
        const char* angle;
        bool swapped;
    } cases[] = {{"0", false},   {"89", false},  {"90", true},  {"91", false},
                 {"180", false}, {"269", false}, {"270", true}, {"271", false}};
    // For the angle "90", these give turned90.mp4 and decoded90.y4m.
    const auto turned = [&](const char* angle) { return tmp / (std::string("turned") + angle + ".mp4"); };
    const auto decoded = [&](const char* angle) { return tmp / (std::string("decoded") + angle + ".y4m"); };
    // One ffmpeg writes every turned copy, one decodes a frame of each.
    std::vector<std::string> copy = {"-i", util::path_arg(plain)};
    std::vector<std::string> decode, decode_outputs;
    // The decode command lists every input first and then every output. Output i maps input i's
    // video, and that index matches because both lists grow in the same loop.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const char* angle = cases[i].angle;
        copy.insert(copy.end(), {"-map", "0", "-c", "copy", "-metadata:s:v:0", std::string("rotate=") + angle,
                                 util::path_arg(turned(angle))});
        decode.insert(decode.end(), {"-i", util::path_arg(turned(angle))});
        decode_outputs.insert(decode_outputs.end(), {"-map", std::to_string(i) + ":v", "-frames:v", "1",
                                                     util::path_arg(decoded(angle))});
    }
    decode.insert(decode.end(), decode_outputs.begin(), decode_outputs.end());
    testsupport::ffmpeg(copy);
    testsupport::ffmpeg(decode);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        auto info = probe::probe_media(turned(c.angle));
        ASSERT_TRUE(info) << info.error().joined();
        EXPECT_EQ(info->width, c.swapped ? 36u : 64u);
        EXPECT_EQ(info->height, c.swapped ? 64u : 36u);
        // The size ffmpeg decodes, which every crop is laid out on, as the
        // frame's header gives it ("YUV4MPEG2 W64 H36 ...").
        const std::string header(util::first_line(testsupport::read_file(decoded(c.angle))));
        // The header is cut before its frame-rate field " F". For the angle "270" it must then
        // read "YUV4MPEG2 W36 H64".
        EXPECT_EQ(header.substr(0, header.find(" F")),
                  "YUV4MPEG2 W" + std::to_string(info->width) + " H" + std::to_string(info->height));
    }
}

TEST_F(ProbeMedia, AudioFirstAndSilentClips) {
    // With the audio first, its stream_index is 0, while the video in second place still supplies
    // width 160 and 60 fps. A clip without audio has no tracks. A sound-only clip fails with the
    // single no-video message.
    const fs::path audio_first = tmp / "audio_first.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
                         "testsrc=size=160x90:rate=60:duration=1", "-map", "0", "-map", "1", "-c:v", "libx264",
                         "-preset", "ultrafast", "-c:a", "aac", util::path_arg(audio_first)});
    auto info = probe::probe_media(audio_first);
    ASSERT_TRUE(info) << info.error().joined();
    EXPECT_EQ(info->width, 160u);
    EXPECT_EQ(info->fps, 60.0);
    ASSERT_EQ(info->audio_tracks.size(), 1u);
    EXPECT_EQ(info->audio_tracks[0].stream_index, 0u);

    const fs::path silent = tmp / "silent.mp4";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1", "-c:v", "libx264",
                         "-preset", "ultrafast", util::path_arg(silent)});
    auto quiet = probe::probe_media(silent);
    ASSERT_TRUE(quiet) << quiet.error().joined();
    EXPECT_TRUE(quiet->audio_tracks.empty());

    const fs::path sound_only = tmp / "sound_only.mkv";
    testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", util::path_arg(sound_only)});
    auto none = probe::probe_media(sound_only);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().joined(), "clip has no video stream");
}

TEST_F(ProbeMedia, NameThatLooksLikeAnOptionStillNamesTheFile) {
    testsupport::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1", "-c:v", "libx264",
                         "-preset", "ultrafast", util::path_arg(tmp / "-dash.mp4")});
    // The copy gives a second name that starts with a protocol-like prefix.
    fs::copy_file(tmp / "-dash.mp4", tmp / "file:colon.mp4");
    auto cwd = fs::current_path();
    // Both files are probed by relative name from inside the temp directory. The working directory
    // is restored before any ASSERT can return early. Each name must reach ffprobe as a file, and
    // source keeps the text exactly as it was passed.
    fs::current_path(tmp.path());
    auto dash = probe::probe_media("-dash.mp4");
    auto colon = probe::probe_media("file:colon.mp4");
    fs::current_path(cwd);
    ASSERT_TRUE(dash) << dash.error().joined();
    EXPECT_EQ(dash->source, "-dash.mp4");
    EXPECT_EQ(dash->width, 160u);
    ASSERT_TRUE(colon) << colon.error().joined();
    EXPECT_EQ(colon->source, "file:colon.mp4");
}

TEST_F(ProbeMedia, FailuresOfTheFileAndOfFfprobe) {
    // A missing path fails with one message that includes the path.
    auto missing = probe::probe_media(tmp / "nope.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), std::vector<std::string>{"clip not found: " + util::path_text(tmp / "nope.mp4")});

    // A named pipe (or a folder) is refused before ffprobe could wait on it forever.
    ASSERT_EQ(::mkfifo((tmp / "pipe.mp4").c_str(), 0644), 0);
    // A named pipe and a directory with a clip-like name are both refused with the same message.
    fs::create_directories(tmp / "folder.mp4");
    for (const fs::path& odd : {tmp / "pipe.mp4", tmp / "folder.mp4"}) {
        auto refused = probe::probe_media(odd);
        ASSERT_FALSE(refused) << odd;
        EXPECT_EQ(refused.error().joined(), "clip is not a regular file: " + util::path_text(odd));
    }

    testsupport::write_file(tmp / "broken.mp4", "this is not a video file at all");
    auto broken = probe::probe_media(tmp / "broken.mp4");
    ASSERT_FALSE(broken);
    // rfind at position 0 is a prefix test: the outermost message starts with the exit report and
    // includes the tool's last output.
    EXPECT_EQ(broken.error().outermost().rfind("ffprobe exited with", 0), 0u) << broken.error().joined();
    EXPECT_NE(broken.error().outermost().find("--- last output ---"), std::string::npos);

    // An ffprobe that prints something other than JSON.
    const fs::path fake = tmp / "fake-ffprobe";
    // MORVENCAL_FFPROBE replaces the program that gets run: here a script that prints "not json",
    // one that prints nothing, and a path that does not exist.
    testsupport::write_script(fake, "echo 'not json'\n");
    const fs::path mute = tmp / "mute-ffprobe";
    testsupport::write_script(mute, "exit 0\n");
    ::setenv("MORVENCAL_FFPROBE", mute.c_str(), 1);
    // All three probes run before the variable is unset and before any ASSERT, so a failing check
    // cannot leave the variable set for later tests.
    auto empty = probe::probe_media(tmp / "broken.mp4");
    ::setenv("MORVENCAL_FFPROBE", fake.c_str(), 1);
    auto garbled = probe::probe_media(tmp / "broken.mp4");
    ::setenv("MORVENCAL_FFPROBE", (tmp / "no-such-ffprobe").c_str(), 1);
    auto unlaunchable = probe::probe_media(tmp / "broken.mp4");
    ::unsetenv("MORVENCAL_FFPROBE");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().outermost(), "ffprobe did not return valid JSON");
    EXPECT_EQ(empty.error().chain().size(), 2u);
    ASSERT_FALSE(garbled);
    ASSERT_EQ(garbled.error().chain().size(), 2u);
    EXPECT_EQ(garbled.error().outermost(), "ffprobe did not return valid JSON");
    EXPECT_NE(garbled.error().chain()[1].find("line 1"), std::string::npos);
    ASSERT_FALSE(unlaunchable);
    // A program that cannot be started is reported with its path and a hint about PATH, as the
    // outermost message.
    EXPECT_EQ(unlaunchable.error().outermost(),
              "failed to launch `" + (tmp / "no-such-ffprobe").string() + "` - is it on PATH?");
}

}  // namespace
