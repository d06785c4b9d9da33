// The stage-record store's text form: our own number formatter and JSON
// writer (nlohmann's output differs in numbers and escapes), a strict reader
// on top of nlohmann's parser, and the typed field readers used by every
// record's mapping function.
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "util.h"

namespace util {

// ---------------------------------------------------------------------------
// Numbers

namespace {

// Lays out the shortest round-trip digits of `v` (as printed by to_chars in
// scientific form) in plain notation for exponents within [min_exp, max_exp],
// otherwise as d.ddde±x.
template <class F>
std::string format_float(F v, int min_exp, int max_exp) {
    if (std::isnan(v) || std::isinf(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

    if (exp >= min_exp && exp <= max_exp) {
        if (exp >= 0) {
            auto int_len = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exp < 0 ? "e-" : "e+";
        out += std::to_string(exp < 0 ? -exp : exp);
    }
    return out;
}

}  // namespace

std::string format_f64(double v) { return format_float(v, -5, 15); }

std::string format_f32(float v) { return format_float(v, -6, 12); }

double f32_value(float v) {
    if (std::isnan(v) || std::isinf(v)) return static_cast<double>(v);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0.0;
    std::from_chars(buf, res.ptr, d);
    return d;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

void write_string(std::string& out, std::string_view raw) {
    // Records only ever hold UTF-8, but a stray byte from outside must not make
    // the file unreadable for the strict reader: it becomes U+FFFD.
    std::string owned;
    std::string_view s = raw;
    if (!is_valid_utf8(raw)) {
        owned = lossy_utf8(raw);
        s = owned;
    }
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void write_value(std::string& out, const Json& v, int indent, bool pretty) {
    const auto newline = [&](int level) {
        if (!pretty) return;
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            out += format_f64(v.get<double>());
            break;
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                write_value(out, e, indent + 1, pretty);
            }
            newline(indent);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, e] : v.items()) {
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                write_string(out, key);
                out += pretty ? ": " : ":";
                write_value(out, e, indent + 1, pretty);
            }
            newline(indent);
            out += '}';
            break;
        }
        case Json::value_t::binary: {
            // Never produced by a record; kept readable as a byte array.
            Json arr = Json::array();
            for (auto b : v.get_binary()) arr.push_back(static_cast<unsigned>(b));
            write_value(out, arr, indent, pretty);
            break;
        }
    }
}

}  // namespace

std::string json_text(const Json& v) {
    std::string out;
    write_value(out, v, 0, true);
    return out;
}

std::string json_compact(const Json& v) {
    std::string out;
    write_value(out, v, 0, false);
    return out;
}

// ---------------------------------------------------------------------------
// Strict reader

namespace {

// Deep nesting is never a record; refusing it keeps the recursive mapping
// code and the writer safe from stack exhaustion on hostile input.
constexpr std::size_t kMaxDepth = 128;

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

Position position_at(std::string_view text, std::size_t offset) {
    Position p;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

// Input iterator over the text that remembers how far the parser has read,
// so errors found in the SAX callbacks can name a line and column.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char** mark = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        ++p;
        if (mark) *mark = p;
        return *this;
    }
    CountingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p == o.p; }
    bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

std::string strip_exception_id(std::string msg) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (!msg.empty() && msg.front() == '[') {
        auto close = msg.find("] ");
        if (close != std::string::npos) msg.erase(0, close + 2);
    }
    // The reader quotes what it last read, which may be the very bytes that
    // were not UTF-8.
    return lossy_utf8(msg);
}

class StrictSax {
public:
    StrictSax(Json& root, const char* const* mark) : dom_(root, false), mark_(mark) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(std::string& k) {
        if (!keys_.back().insert(k).second) return stop(fmt::format("duplicate field `{}`", k));
        return dom_.key(k);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = strip_exception_id(ex.what());
        return false;
    }

    const std::string& error() const { return error_; }
    std::size_t error_offset() const { return error_offset_; }
    bool positioned() const { return positioned_; }

private:
    bool enter() {
        if (++depth_ > kMaxDepth) return stop("recursion limit exceeded");
        return true;
    }
    bool stop(std::string msg) {
        error_ = std::move(msg);
        positioned_ = true;
        error_offset_ = mark_ ? static_cast<std::size_t>(*mark_ - base_) : 0;
        return false;
    }

public:
    const char* base_ = nullptr;

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    const char* const* mark_;
    std::vector<std::unordered_set<std::string>> keys_;
    std::size_t depth_ = 0;
    std::string error_;
    std::size_t error_offset_ = 0;
    bool positioned_ = false;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        return fail(AppError::outside("expected value at line 1, column 1 (a byte-order mark is not allowed)"));
    }
    Json root;
    const char* mark = text.data();
    StrictSax sax(root, &mark);
    sax.base_ = text.data();
    CountingIterator first{text.data(), &mark};
    CountingIterator last{text.data() + text.size(), nullptr};
    bool ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true, false);
    if (!ok) {
        std::string msg = sax.error().empty() ? std::string("invalid JSON") : sax.error();
        if (sax.positioned()) {
            Position p = position_at(text, sax.error_offset());
            msg = fmt::format("{} at line {}, column {}", msg, p.line, p.column);
        }
        return fail(AppError::outside(std::move(msg)));
    }
    return root;
}

Status write_json(const fs::path& path, const Json& value) {
    if (path.has_parent_path()) {
        if (auto s = create_dirs(path.parent_path()); !s) return s;
    }
    return write_file_atomic(path, json_text(value));
}

// ---------------------------------------------------------------------------
// Field readers

namespace {

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format_f64(v.get<double>()));
        case Json::value_t::string: return fmt::format("string {}", json_compact(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string where(std::string_view key) {
    return key.empty() ? std::string() : fmt::format(" for field `{}`", key);
}

[[noreturn]] void wrong_type(const Json& v, std::string_view expected, std::string_view key) {
    throw JsonError(fmt::format("invalid type: {}, expected {}{}", describe(v), expected, where(key)));
}

[[noreturn]] void wrong_value(const Json& v, std::string_view expected, std::string_view key) {
    throw JsonError(fmt::format("invalid value: {}, expected {}{}", describe(v), expected, where(key)));
}

template <class T>
T as_integer(const Json& v, std::string_view key, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) wrong_value(v, name, key);
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) wrong_value(v, name, key);
            if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                wrong_value(v, name, key);
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                wrong_value(v, name, key);
        }
        return static_cast<T>(i);
    }
    wrong_type(v, name, key);
}

}  // namespace

void expect_object(const Json& v, std::string_view what) {
    if (!v.is_object()) wrong_type(v, fmt::format("{} (an object)", what), "");
}

const Json& field(const Json& obj, std::string_view key) {
    if (!obj.is_object()) wrong_type(obj, "an object", "");
    auto it = obj.find(std::string(key));
    if (it == obj.end()) throw JsonError(fmt::format("missing field `{}`", key));
    return *it;
}

const Json* opt_field(const Json& obj, std::string_view key) {
    if (!obj.is_object()) wrong_type(obj, "an object", "");
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

double as_f64(const Json& v, std::string_view key) {
    if (!v.is_number()) wrong_type(v, "f64", key);
    return v.get<double>();
}

float as_f32(const Json& v, std::string_view key) {
    if (!v.is_number()) wrong_type(v, "f32", key);
    double d = v.get<double>();
    // Out-of-range double-to-float conversion is undefined; saturate instead.
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

std::int64_t as_i64(const Json& v, std::string_view key) { return as_integer<std::int64_t>(v, key, "i64"); }
std::uint64_t as_u64(const Json& v, std::string_view key) { return as_integer<std::uint64_t>(v, key, "u64"); }
std::uint32_t as_u32(const Json& v, std::string_view key) { return as_integer<std::uint32_t>(v, key, "u32"); }
std::int32_t as_i32(const Json& v, std::string_view key) { return as_integer<std::int32_t>(v, key, "i32"); }

bool as_bool(const Json& v, std::string_view key) {
    if (!v.is_boolean()) wrong_type(v, "a boolean", key);
    return v.get<bool>();
}

std::string as_string(const Json& v, std::string_view key) {
    if (!v.is_string()) wrong_type(v, "a string", key);
    return v.get<std::string>();
}

const Json& as_array(const Json& v, std::string_view key) {
    if (!v.is_array()) wrong_type(v, "a sequence", key);
    return v;
}

std::optional<double> get_opt_f64(const Json& o, std::string_view k) {
    const Json* v = opt_field(o, k);
    if (!v) return std::nullopt;
    return as_f64(*v, k);
}

std::optional<std::string> get_opt_string(const Json& o, std::string_view k) {
    const Json* v = opt_field(o, k);
    if (!v) return std::nullopt;
    return as_string(*v, k);
}

}  // namespace util
