// The stage-record store: the exact text form of written records, the strict
// reader, the typed field readers and the file handling with its contexts.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <limits>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "hook.h"
#include "support.h"
#include "util.h"
#include "vision.h"

namespace {

using util::Json;

// A small record shaped like the real ones: required fields of each kind,
// an optional text and a list.
struct Sample {
    std::string name;
    double seconds = 0.0;
    std::uint32_t width = 0;
    bool ok = false;
    std::optional<std::string> note;
    std::vector<double> marks;
    // The defaulted comparison checks every member at once, so one check covers a whole round
    // trip; for doubles it is ==, under which -0.0 equals 0.0, so a sign needs its own check.
    bool operator==(const Sample&) const = default;
};

// Keys are set in a fixed order, and the writer keeps insertion order rather than sorting (the
// layout test shows "source" before "duration"), so this order is the order of the members in the
// file.
Json serialize_sample(const Sample& s) {
    Json j = Json::object();
    j["name"] = s.name;
    j["seconds"] = s.seconds;
    j["width"] = s.width;
    j["ok"] = s.ok;
    j["note"] = util::opt_json(s.note);
    j["marks"] = s.marks;
    return j;
}

// Each strict reader refuses a wrong type, a missing required field or an out-of-range integer;
// parse_json_record turns that refusal into an error with the message and a line and column, as
// the FieldReaders tests check.
Sample deserialize_sample(const Json& v) {
    // Checking the object first makes "[1]" fail as "expected sample (an object)" rather than as a
    // missing field.
    util::expect_object(v, "sample");
    Sample s;
    s.name = util::get_string(v, "name");
    s.seconds = util::get_f64(v, "seconds");
    s.width = util::get_u32(v, "width");
    s.ok = util::get_bool(v, "ok");
    // A missing "note" and a "note" of null both read as nullopt; the tests accept either
    // spelling.
    s.note = util::get_opt_string(v, "note");
    // Every element goes through as_f64, so one non-number fails the whole record, and a non-array
    // fails as "expected a sequence".
    s.marks = util::get_list<double>(v, "marks", [](const Json& e) { return util::as_f64(e); });
    return s;
}

// The default repeated-key mode refuses any duplicate key, at any depth, even one the record never
// reads.
Result<Sample> map_text(const std::string& text) { return util::parse_json_record(text, deserialize_sample); }

// Fixed layout: two-space indent, one member or element per line, ": " after keys, empty
// containers kept as [] and {}, and no newline after the last brace.
TEST(JsonWriter, PrettyTextHasTheFixedLayout) {
    Json v = Json::object();
    v["source"] = "C:\\clips\\a \"b\".mp4";
    v["duration"] = 30.0;
    // Integers stay bare while a whole double such as 30.0 keeps its ".0", so the JSON type of a
    // number survives a write.
    v["width"] = 1920;
    v["offset"] = -3;
    // Doubles print with as many digits as reading back exactly needs: all of 29.97002997002997
    // stays, and 1.5e-7 keeps its exponent form.
    v["fps"] = 29.97002997002997;
    v["tiny"] = 1.5e-7;
    // NaN has no JSON form and is written as null, which is why the nan.json record later fails to
    // read as f64.
    v["bad"] = std::numeric_limits<double>::quiet_NaN();
    v["ok"] = true;
    v["none"] = nullptr;
    v["empty_list"] = Json::array();
    v["empty_obj"] = Json::object();
    v["text"] = "क्या बात / é";
    v["nested"] = Json::array({Json::array({0.5, 1.0}), Json::object({{"k", false}})});
    EXPECT_EQ(util::json_text(v),
              "{\n"
              "  \"source\": \"C:\\\\clips\\\\a \\\"b\\\".mp4\",\n"
              "  \"duration\": 30.0,\n"
              "  \"width\": 1920,\n"
              "  \"offset\": -3,\n"
              "  \"fps\": 29.97002997002997,\n"
              "  \"tiny\": 1.5e-7,\n"
              "  \"bad\": null,\n"
              "  \"ok\": true,\n"
              "  \"none\": null,\n"
              "  \"empty_list\": [],\n"
              "  \"empty_obj\": {},\n"
              "  \"text\": \"क्या बात / é\",\n"
              "  \"nested\": [\n"
              "    [\n"
              "      0.5,\n"
              "      1.0\n"
              "    ],\n"
              "    {\n"
              "      \"k\": false\n"
              "    }\n"
              "  ]\n"
              "}");
    // The compact form holds the same tokens with no whitespace at all.
    EXPECT_EQ(util::json_compact(v["nested"]), "[[0.5,1.0],{\"k\":false}]");
    EXPECT_EQ(util::json_text(Json::array()), "[]");
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashAndControls) {
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
    EXPECT_EQ(util::json_compact(Json(all_controls)),
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
              "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
              "\\u001d\\u001e\\u001f\"");
    // Slash and DEL (0x7f) pass through unescaped; only the quote and backslash get a backslash.
    EXPECT_EQ(util::json_compact(Json("a/b\x7f\"\\")), "\"a/b\x7f\\\"\\\\\"");
    // A stray non-UTF-8 byte must not make the file unreadable later.
    EXPECT_EQ(util::json_compact(Json("x\xffy")), "\"x\uFFFDy\"");
    // Keys are escaped by the same rules as string values.
    EXPECT_EQ(util::json_compact(Json::object({{"k\n", 1}})), "{\"k\\n\":1}");
}

TEST(JsonWriter, WrittenTextReadsBackToTheSameRecord) {
    // Values chosen to stress the writer: 0.1 + 0.2 needs 17 digits, 4294967295 is the largest
    // u32, -0.0 carries a sign, 1e300 is near the top of the double range.
    Sample s{"क्या \"x\"\n", 0.1 + 0.2, 4294967295u, true, std::nullopt, {1e-7, 30.0, -0.0, 1e300}};
    auto back = map_text(util::json_text(serialize_sample(s)));
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, s);
    // Equality cannot tell -0.0 from 0.0, so the sign is checked on its own.
    EXPECT_TRUE(std::signbit(back->marks[2]));
}

// A duplicate is placed at the closing quote of the repeated key: in {"a": 1, "a": 2} that quote
// is the 12th character; 200 nested brackets pass the depth limit and -1e400 overflows a double.
TEST(JsonReader, RejectsWhatIsNotExactlyOneValue) {
    const struct {
        std::string text;
        std::string message_part;
    } cases[] = {
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {"{} x", "line 1"},
        {"{}\n{}", "line 2"},
        {"{", "line 1"},
        {"", "line 1"},
        {"{\"a\": 1, \"a\": 2}", "duplicate field `a` at line 1 column 12"},
        {"[{\"k\": 1},\n {\"k\": 1, \"b\": {\"k\": 0, \"k\": 3}}]", "duplicate field `k` at line 2 column 27"},
        {"{\"a\": \"\xff\"}", "UTF-8"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
        {"[1,\n -1e400]", "number overflow"},
    };
    for (const auto& c : cases) {
        // The default mode refuses repeats, so the duplicate-key cases fail here too.
        auto r = util::parse_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().joined().find(c.message_part), std::string::npos)
            << c.text << " -> " << r.error().joined();
    }
}

TEST(JsonReader, AcceptsSurroundingWhitespaceAndRepeatedKeysInSeparateObjects) {
    // Space, tab, CR and LF may surround the value; repeats are judged per object, so "k" in three
    // separate objects passes.
    auto r = util::parse_json(" \t\r\n[{\"k\": 1}, {\"k\": 2, \"x\": {\"k\": 3}}] \n\t\r ");
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(util::json_compact(*r), "[{\"k\":1},{\"k\":2,\"x\":{\"k\":3}}]");
    // Key order is kept as written.
    auto o = util::parse_json("{\"z\": 1, \"a\": 2}");
    ASSERT_TRUE(o);
    EXPECT_EQ(util::json_compact(*o), "{\"z\":1,\"a\":2}");
}

// A u32 field takes only an integer token from 0 to 4294967295: 1920.0 and 1e3 are whole numbers
// yet refused, since their tokens are floating point; unknown members such as "extra" are ignored.
TEST(FieldReaders, MapFieldsStrictly) {
    const std::string base = R"("name": "n", "seconds": 12, "ok": false, "marks": [])";
    const struct {
        std::string members;
        std::string error;  // empty: reads
    } cases[] = {
        {base + R"(, "width": 1920)", ""},
        {base + R"(, "width": 4294967295, "extra": {"any": [1]})", ""},
        {base + R"(, "width": 1920.0)", "invalid type: floating point `1920.0`, expected u32 for field `width`"},
        {base + R"(, "width": 1e3)", "expected u32"},
        {base + R"(, "width": -1)", "invalid value: integer `-1`, expected u32"},
        {base + R"(, "width": 4294967296)", "invalid value: integer `4294967296`"},
        {base + R"(, "width": "1920")", "invalid type: string \"1920\", expected u32"},
        {base + R"(, "width": null)", "invalid type: null"},
        {base, "missing field `width`"},
        {R"("name": null, "seconds": 1, "width": 1, "ok": true, "marks": [])", "invalid type: null, expected a string"},
        {R"("name": "n", "seconds": null, "width": 1, "ok": true, "marks": [])", "invalid type: null, expected f64"},
        {R"("name": "n", "seconds": 1, "width": 1, "ok": 1, "marks": [])", "expected a boolean"},
        {R"("name": "n", "seconds": 1, "width": 1, "ok": true, "marks": [1, "x"])", "expected f64"},
        {R"("name": "n", "seconds": 1, "width": 1, "ok": true, "marks": {})", "expected a sequence"},
        {R"("name": "n", "seconds": 1, "width": 1, "ok": true, "marks": [], "note": 5)", "expected a string"},
    };
    for (const auto& c : cases) {
        auto r = map_text("{" + c.members + "}");
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.members << " -> " << r.error().joined();
        } else {
            ASSERT_FALSE(r) << c.members;
            EXPECT_NE(r.error().joined().find(c.error), std::string::npos) << r.error().joined();
        }
    }
    // The integer token 12 still reads as the f64 12.0, and a null note reads as absent.
    auto whole = map_text("{" + base + R"(, "width": 7, "note": null})");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->seconds, 12.0);
    EXPECT_FALSE(whole->note);
    // A top-level array is refused by expect_object.
    EXPECT_FALSE(map_text("[]"));
}

TEST(FieldReaders, IntegerWidthsAndSigns) {
    const Json big = Json::parse("18446744073709551615");
    // The u64 maximum reads as u64 but overflows i64, so as_i64 throws rather than wrapping.
    EXPECT_EQ(util::as_u64(big), std::numeric_limits<std::uint64_t>::max());
    EXPECT_THROW(util::as_i64(big), util::JsonError);
    EXPECT_EQ(util::as_i64(Json::parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(util::as_i32(Json(-2147483648LL)), std::numeric_limits<std::int32_t>::min());
    EXPECT_THROW(util::as_i32(Json(2147483648LL)), util::JsonError);
    // as_f32 narrows to the nearest float and lets 1e300 overflow to infinity instead of failing.
    EXPECT_EQ(util::as_f32(Json(0.3)), 0.3f);
    EXPECT_EQ(util::as_f32(Json(1e300)), std::numeric_limits<float>::infinity());
    EXPECT_EQ(util::get_opt_f64(Json::object(), "x"), std::nullopt);
    // The integer 2 is accepted as the f64 2.0.
    EXPECT_EQ(util::get_opt_f64(Json::object({{"x", 2}}), "x"), 2.0);
}

// Scalar errors point at the token's last byte: in `  "width": 1920.0,` that is column 17, and for
// -1 it is column 13; an error inside a list names no field.
TEST(FieldReaders, MappingErrorsNameWhereReadingStopped) {
    // One member per line, so the line number names the member at fault.
    const std::string head = "{\n  \"name\": \"n\",\n  \"seconds\": 1,\n  \"ok\": true,\n";
    const struct {
        std::string rest;
        std::string error;
    } cases[] = {
        // After a refused scalar: its last byte.
        {"  \"width\": 1920.0,\n  \"marks\": []\n}", "invalid type: floating point `1920.0`, expected u32 for field `width` at line 5 column 17"},
        {"  \"width\": -1,\n  \"marks\": []\n}", "invalid value: integer `-1`, expected u32 for field `width` at line 5 column 13"},
        {"  \"width\": 1,\n  \"marks\": [1, \"x\"]\n}", "invalid type: string \"x\", expected f64 at line 6 column 18"},
        // Before a refused object or array: the byte in front of it.
        {"  \"width\": 1,\n  \"marks\": {\"a\": 1}\n}", "invalid type: map, expected a sequence for field `marks` at line 6 column 11"},
        // A missing field: the closing brace of its object.
        {"  \"marks\": []\n}", "missing field `width` at line 6 column 1"},
    };
    for (const auto& c : cases) {
        auto r = map_text(head + c.rest);
        ASSERT_FALSE(r) << c.rest;
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error}) << c.rest;
    }
    auto not_object = map_text("[1]");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().joined(), "invalid type: sequence, expected sample (an object) at line 1 column 0");
}

TEST(FieldReaders, RepeatedKeysTheRecordDoesNotReadMayBeAllowed) {
    const std::string fields = R"("name": "n", "seconds": 1, "width": 2, "ok": true, "marks": [])";
    const auto lenient = [](const std::string& text) {
        // In this mode only the keys the mapping function actually reads must be unique.
        return util::parse_json_record(text, deserialize_sample, util::RepeatedKeys::unread_may_repeat);
    };
    // Keys outside the record may repeat at any level, also inside a value
    // given again.
    auto ok = lenient("{" + fields + R"(, "x": 1, "x": {"y": 1, "y": 2}, "x": [{"z": 0, "z": 0}]})");
    ASSERT_TRUE(ok) << ok.error().joined();
    EXPECT_EQ(ok->width, 2u);
    // By default every repeated key is refused.
    auto strict = map_text("{" + fields + R"(, "x": 1, "x": 2})");
    ASSERT_FALSE(strict);
    // rfind with position 0 is a starts-with test; only the column varies with the length of the
    // fields.
    EXPECT_EQ(strict.error().joined().rfind("duplicate field `x` at line 1 column", 0), 0u) << strict.error().joined();

    // A key the record reads may not repeat, even with the same value; the
    // error names the second occurrence. Optional fields count too.
    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {"{" + fields + R"(,
 "width": 2})", "duplicate field `width` at line 2 column 8"},
        {"{" + fields + R"(, "note": null,
   "note": "a"})", "duplicate field `note` at line 2 column 9"},
    };
    for (const auto& c : refused) {
        auto r = lenient(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().joined(), c.error);
    }
    const Json* any = nullptr;
    // util::member returns nullptr for a missing key and the member itself otherwise; "a" is found
    // though its value is null.
    auto members = util::parse_json_record(
        R"({"a": null, "b": 1, "b": 2})",
        [&](const Json& v) {
            any = util::member(v, "a");
            EXPECT_EQ(util::member(v, "missing"), nullptr);
            // Reading "b" through member marks it as read, so its repeat is refused even in the
            // lenient mode, at the closing quote in column 23.
            return util::member(v, "b");
        },
        util::RepeatedKeys::unread_may_repeat);
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().joined(), "duplicate field `b` at line 1 column 23");
    // The mapper ran to its end before the repeat was reported: the keys it read are known only
    // afterwards, and only then are their repeats checked.
    ASSERT_NE(any, nullptr);

    // As a plain value the last one counts.
    auto plain = util::parse_json(R"({"source": "a", "k": 1, "source": "b"})", util::RepeatedKeys::unread_may_repeat);
    ASSERT_TRUE(plain) << plain.error().joined();
    EXPECT_EQ(util::json_compact(*plain), R"({"source":"b","k":1})");
}

// Each test gets its own temporary folder, so the counts of folder entries below see only that
// test's files.
class RecordFiles : public ::testing::Test {
protected:
    testsupport::TempDir tmp{"store"};
    Sample sample{"clip", 30.0, 1080, true, "n", {}};
};

TEST_F(RecordFiles, WriteCreatesFoldersAndReadsBack) {
    const fs::path file = tmp / "work/a/b/probe.json";
    // write_record creates every missing parent folder down to work/a/b.
    ASSERT_TRUE(util::write_record(file, sample, serialize_sample));
    const std::string text = testsupport::read_file(file);
    // The file holds exactly the pretty text: it opens with "{\n" and ends on '}' with no trailing
    // newline.
    EXPECT_EQ(text.substr(0, 2), "{\n");
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"seconds\": 30.0,\n"), std::string::npos);
    EXPECT_NE(text.find("\"marks\": []\n"), std::string::npos);
    auto back = util::read_json(file, deserialize_sample);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, sample);
    // Writing again into the existing folder is no error.
    ASSERT_TRUE(util::write_json(tmp / "work/a/b/other.json", Json::object()));
}

TEST_F(RecordFiles, OverwriteReplacesTheWholeFileAndLeavesNoTemporaries) {
    const fs::path file = tmp / "rec.json";
    Sample long_one = sample;
    long_one.marks.assign(50, 1.25);
    ASSERT_TRUE(util::write_record(file, long_one, serialize_sample));
    ASSERT_TRUE(util::write_record(file, sample, serialize_sample));
    // The shorter record replaces the longer one with no tail of it left over.
    EXPECT_EQ(testsupport::read_file(file), util::json_text(serialize_sample(sample)));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    // Only the record remains, so no temporary file from either write was left in the folder.
    EXPECT_EQ(entries, 1u);
}

// Stands in for a disk that fills up mid-write: the file-size limit makes the
// write fail part-way, for root as well.
class FileSizeLimit {
public:
    // The current limit is saved so the destructor can put it back.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
        // process.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved_;
        // Only the soft limit is lowered, so the saved value can be set again later.
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(RecordFiles, FailedWriteKeepsThePreviousRecord) {
    const fs::path file = tmp / "rec.json";
    ASSERT_TRUE(util::write_record(file, sample, serialize_sample));
    const std::string before = testsupport::read_file(file);

    Sample huge = sample;
    // 20000 marks produce far more text than the 4096-byte limit allows.
    huge.marks.assign(20000, 0.123456789);
    Status s;
    {
        FileSizeLimit limit(4096);
        s = util::write_record(file, huge, serialize_sample);
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().outermost(), "writing " + util::path_text(file));
    // The innermost cause is the OS message with its errno (27), under the outer "writing <path>".
    EXPECT_EQ(s.error().chain().back(), "File too large (os error 27)");
    // The earlier text is intact and no temporary file is left, so the failed write never touched
    // the record.
    EXPECT_EQ(testsupport::read_file(file), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(RecordFiles, WriteFailuresNameTheirStep) {
    testsupport::write_file(tmp / "blocker", "x");
    // A file named "blocker" stands where a folder must go, so the error names the folder step and
    // its path.
    auto s = util::write_json(tmp / "blocker/sub/rec.json", Json::object());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().outermost(), "creating directory " + util::path_text(tmp / "blocker/sub"));

    fs::create_directories(tmp / "dir.json");
    // A folder at the record's own path fails at the writing step, with one cause under it.
    auto w = util::write_json(tmp / "dir.json", Json::object());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().outermost(), "writing " + util::path_text(tmp / "dir.json"));
    EXPECT_EQ(w.error().chain().size(), 2u);

    // A bare file name has a present parent.
    auto cwd = fs::current_path();
    // The working directory is process-wide; it is put back before the asserts so a failure cannot
    // leave it changed.
    fs::current_path(tmp.path());
    auto bare = util::write_json("bare.json", Json::array());
    fs::current_path(cwd);
    EXPECT_TRUE(bare);
    EXPECT_EQ(testsupport::read_file(tmp / "bare.json"), "[]");
}

TEST_F(RecordFiles, ReadFailuresNameTheirStep) {
    const struct {
        const char* file;
        std::string content;  // empty: no file
        const char* outer;
        std::string cause_part;
    } cases[] = {
        {"missing.json", "", "reading ", "No such file or directory (os error 2)"},
        {"latin1.json", "{\"name\": \"\xe9\"}", "reading ", "valid UTF-8"},
        {"brace.json", "{", "parsing ", "line 1"},
        {"bom.json", "\xEF\xBB\xBF{}", "parsing ", "byte-order mark"},
        {"trailing.json", "{}\n}", "parsing ", "line 2"},
        {"nan.json", "", "parsing ", "invalid type: null, expected f64"},
        {"nofield.json", "{\"name\": \"x\"}", "parsing ", "missing field `seconds`"},
    };
    // NaN is written as null, so reading this record fails at parsing with "expected f64".
    Sample nan_sample = sample;
    nan_sample.seconds = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(util::write_record(tmp / "nan.json", nan_sample, serialize_sample));
    for (const auto& c : cases) {
        const fs::path file = tmp / c.file;
        // An empty content means no file, except nan.json, which was written just above.
        if (!c.content.empty()) testsupport::write_file(file, c.content);
        auto r = util::read_json(file, deserialize_sample);
        ASSERT_FALSE(r) << c.file;
        const auto& chain = r.error().chain();
        std::string expected_outer = std::string(c.outer) + util::path_text(file);
        // Parsing failures add " as JSON" after the path; read and UTF-8 failures do not.
        if (std::string(c.outer) == "parsing ") expected_outer += " as JSON";
        EXPECT_EQ(chain.front(), expected_outer);
        ASSERT_EQ(chain.size(), 2u) << r.error().joined();
        EXPECT_NE(chain[1].find(c.cause_part), std::string::npos) << chain[1];
    }
}

// A FIFO in place of a record blocked the run forever in open(); a record of
// tens of megabytes took gigabytes once parsed. Neither is a record: both
// fail as "reading {}", naming the file, and the limit for an oversized one.
TEST_F(RecordFiles, OnlyRegularFilesWithinTheRecordsLimitAreRead) {
    const fs::path fifo = tmp / "vision.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Reading runs on its own thread so a blocked open() cannot hang the test past the 30-second
    // wait.
    auto pending = std::async(std::launch::async, [&] { return vision::read_vision(fifo); });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO blocked";
        // A writer lets the blocked open() return, so the test can end.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
    }
    // get() waits for the read; once a writer has opened the FIFO a blocked open() returns.
    auto from_fifo = pending.get();
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(from_fifo.error().joined(), "reading " + util::path_text(fifo) + ": not a regular file");

    // Valid records padded with white space: only their size is wrong.
    const struct {
        const char* file;
        std::string record;
        std::uint64_t limit;
        std::function<bool(const fs::path&)> reads;
    } cases[] = {
        {"big/vision.json", R"({"samples": [], "motion_grid": [], "motion_cols": 0, "motion_rows": 0})",
         std::uint64_t{16} << 20, [](const fs::path& f) { return bool(vision::read_vision(f)); }},
        {"big/hook.json", "[]", util::kRecordBytes, [](const fs::path& f) { return bool(hook::read_plans(f)); }},
    };
    for (const auto& c : cases) {
        const fs::path file = tmp / c.file;
        // Padding to exactly the limit still reads, and one limit plus the record's length fails,
        // so the bound is inclusive.
        testsupport::write_file(file, c.record + std::string(c.limit - c.record.size(), ' '));
        EXPECT_TRUE(c.reads(file)) << c.file << " at its limit";
        testsupport::write_file(file, c.record + std::string(c.limit, ' '));
        EXPECT_FALSE(c.reads(file)) << c.file;
        // The fourth argument is the byte limit; the mapper returns the value unchanged, so only
        // the size can fail.
        auto r = util::read_json(file, [](const Json& v) { return v; }, util::RepeatedKeys::refused, c.limit);
        ASSERT_FALSE(r) << c.file;
        // The message gives the actual byte count, here the limit plus the record's length.
        EXPECT_EQ(r.error().joined(), fmt::format("reading {}: the file holds {} bytes, more than the limit of {} bytes",
                                                  util::path_text(file), c.limit + c.record.size(), c.limit));
    }
    // The limit each reader applies shows in its own error.
    auto v = vision::read_vision(tmp / "big/vision.json");
    ASSERT_FALSE(v);
    // The vision reader's limit is 16 << 20, which is 16777216 bytes.
    EXPECT_NE(v.error().joined().find("limit of 16777216 bytes"), std::string::npos) << v.error().joined();
}

}  // namespace
