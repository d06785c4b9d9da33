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
    // JSON has no literal for NaN or infinity, so either one is written as null, and a reader then
    // sees null in place of a number.
    if (std::isnan(v) || std::isinf(v)) return "null";
    // Zero is written directly so that negative zero keeps its sign as "-0.0" and positive zero
    // becomes "0.0".
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // This gives the shortest digits that read back to the same value, in scientific form. For
    // example, 1234.5 becomes "1.2345e+03". A 64-byte buffer holds any float or double in this
    // form.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    // The sign is moved to the output first, so the walk below sees only the mantissa digits, the
    // point and the exponent.
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // The mantissa digits are gathered without the point. For "1.2345e+03", digits is "12345" and
    // the exponent text starts after 'e'.
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    // from_chars rejects a leading '+' but accepts '-', so only the plus sign is skipped. For
    // example, "e+03" gives 3 and "e-07" gives -7.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

    if (exp >= min_exp && exp <= max_exp) {
        if (exp >= 0) {
            // The number of digits before the point is exp+1. For 1234.5 (exp 3), four digits go
            // before the point, giving "1234.5". For 1e3, the single digit "1" is padded with
            // three zeros to "1000.0".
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
            // For a negative exponent, -exp-1 zeros follow "0.". For example, 1.25e-03 becomes
            // "0." plus two zeros plus "125", which is "0.00125".
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
    } else {
        // Outside the range, one digit goes before the point and the exponent has no zero padding.
        // For example, 1e20 gives "1e+20" and 1.5e-7 gives "1.5e-7".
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

// Doubles are written in plain form for exponents -5 through 15. So 1e-5 gives "0.00001", 1e15
// gives "1000000000000000.0", and 1e16 gives "1e+16".
std::string format_f64(double v) { return format_float(v, -5, 15); }

// The float overload of to_chars yields the shortest float digits, so 0.1f is written as "0.1"
// rather than the longer expansion of its double value.
std::string format_f32(float v) { return format_float(v, -6, 12); }

// Finite values of magnitude 1e16 or more go through format_f64, so 2e16 gives "2e+16". Everything
// else gets exactly `decimals` places, so (2.5, 2) gives "2.50".
std::string format_fixed(double v, int decimals) {
    if (std::isfinite(v) && std::abs(v) >= 1e16) return format_f64(v);
    return fmt::format("{:.{}f}", v, decimals);
}

// The float is widened through its shortest text, so the double equals what the float prints as.
// For example, 0.1f becomes the double 0.1, not 0.100000001490116….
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
    // A copy is made only when the text is not valid UTF-8, so the usual case escapes straight
    // from the caller's bytes.
    if (!is_valid_utf8(raw)) {
        owned = lossy_utf8(raw);
        s = owned;
    }
    out += '"';
    // The walk goes byte by byte. Bytes of multi-byte UTF-8 characters are 0x80 or above, so they
    // pass through unescaped.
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

// The writer recurses with two spaces per nesting level in pretty mode, and with no whitespace at
// all in compact mode. Pretty {"a":[1]} comes out as "{", then "  \"a\": [", then "    1", then "
// ]", then "}", each on its own line.
void write_value(std::string& out, const Json& v, int indent, bool pretty) {
    const auto newline = [&](int level) {
        if (!pretty) return;
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    switch (v.type()) {
        // A discarded value, which nlohmann uses for a rejected parse, is written as null like a
        // real null.
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        // Integers are printed exactly with to_string, never through the float formatter, so large
        // counts keep every digit.
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        // A float always gets a point or an exponent, so 3.0 is written as "3.0" and reads back as
        // a float, not an integer.
        case Json::value_t::number_float:
            out += format_f64(v.get<double>());
            break;
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            // Empty containers are written as "[]" or "{}" with no line break inside, even in
            // pretty mode.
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
            // Each byte becomes an unsigned number, and the resulting array is written at the same
            // indent as the binary value would have been.
            for (auto b : v.get_binary()) arr.push_back(static_cast<unsigned>(b));
            write_value(out, arr, indent, pretty);
            break;
        }
    }
}

}  // namespace

// This is the pretty, multi-line form that write_json stores.
std::string json_text(const Json& v) {
    std::string out;
    write_value(out, v, 0, true);
    return out;
}

// This is the single-line form, used for example to quote strings in describe_json.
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

// " at line L column C" for the byte just before `offset`: the last byte the
// reader had taken when it stopped (column 0 before the first byte of a line).
std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    // An offset past the end is clamped, so the position names the last byte of the text.
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

// Input iterator over the text that remembers how far the parser has read,
// so the SAX callbacks know where each value ends.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // p is the reading position. mark points at a pointer shared with StrictSax, which reads how
    // far the parser has consumed.
    const char* p = nullptr;
    const char** mark = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        ++p;
        // Only the iterator the parser advances carries a mark. The end iterator has none.
        if (mark) *mark = p;
        return *this;
    }
    CountingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    // Equality compares positions only, so the marked iterator meets the unmarked end sentinel
    // once reading reaches the end.
    bool operator==(const CountingIterator& o) const { return p == o.p; }
    bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

std::string strip_exception_id(std::string msg) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (!msg.empty() && msg.front() == '[') {
        // The bracketed id and the space after it are cut. For example,
        // "[json.exception.parse_error.101] parse error…" becomes "parse error…".
        auto close = msg.find("] ");
        if (close != std::string::npos) msg.erase(0, close + 2);
    }
    // The reader quotes what it last read, which may be the very bytes that
    // were not UTF-8.
    return lossy_utf8(msg);
}

// Where each value of a parsed text lies, so that an error found later while
// mapping the value onto a record can still name its line and column.
struct ParseTrace {
    // Nodes are numbered in the order their values begin, so a container's id is always smaller
    // than the ids of its members.
    struct Node {
        std::size_t start = 0;  // offset of "{" or "[" (containers only)
        std::size_t end = 0;    // offset just after the value
        // Members in the order the parsed value holds them: for a repeated
        // key, the value given last sits in the place of the first.
        std::vector<std::size_t> children;
    };
    struct Repeat {
        std::size_t object;
        std::string key;
        std::size_t offset;  // just after the second occurrence of the key
    };
    // Only the first occurrence of a repeated key gets a node slot in its object, so repeats are
    // listed separately.
    std::vector<Node> nodes;  // nodes[0] is the whole value
    std::vector<Repeat> repeats;
};

// Each SAX callback records the value's place in the trace and then forwards to nlohmann's DOM
// builder. Returning false from any callback ends the parse, and error() then holds the reason.
class StrictSax {
public:
    StrictSax(Json& root, std::string_view text, const char* const* mark, RepeatedKeys keys, ParseTrace* trace)
        : dom_(root, false), text_(text), mark_(mark), keys_mode_(keys), trace_(trace) {}

    // For scalars only the end offset matters, so start and end are both set to it.
    bool null() { return scalar(offset()) && dom_.null(); }
    bool boolean(bool v) { return scalar(offset()) && dom_.boolean(v); }
    // Numbers take their end from number_end, because the parser has already read one byte past
    // them.
    bool number_integer(Json::number_integer_t v) { return scalar(number_end()) && dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(number_end()) && dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) {
        return scalar(number_end()) && dom_.number_float(v, s);
    }
    bool string(std::string& v) { return scalar(offset()) && dom_.string(v); }
    bool binary(Json::binary_t& v) { return scalar(offset()) && dom_.binary(v); }
    bool start_object(std::size_t n) { return open(true) && dom_.start_object(n); }
    bool key(std::string& k) {
        Open& o = open_.back();
        // slots maps each key to the place of its first occurrence. A repeated key reuses that
        // place, so the later value's node overwrites the earlier one, just as the DOM keeps the
        // last value. For {"a":1,"b":2,"a":3}, "a" maps to place 0 and "b" to place 1, and the
        // third key points place 0 at the node for 3.
        auto [it, fresh] = o.slots.try_emplace(k, o.slots.size());
        if (!fresh) {
            // In refused mode, the first repeat ends the parse with the key and the position just
            // after its second occurrence.
            if (keys_mode_ == RepeatedKeys::refused) return stop(fmt::format("duplicate field `{}`", k));
            if (trace_) trace_->repeats.push_back({o.node, k, offset()});
        } else if (trace_) {
            // A fresh key reserves a placeholder that add_node fills when the key's value arrives.
            trace_->nodes[o.node].children.push_back(0);
        }
        o.pending = it->second;
        return dom_.key(k);
    }
    bool end_object() {
        // close must run before the DOM call, while open_ still holds this container, so its end
        // offset is recorded.
        close();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return open(false) && dom_.start_array(n); }
    bool end_array() {
        close();
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // The parser's message already carries its own position, so no position is appended here.
        error_ = strip_exception_id(ex.what());
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Open {
        std::size_t node = 0;
        bool object = false;
        std::unordered_map<std::string, std::size_t> slots;  // key -> place among the members
        std::size_t pending = 0;                              // place of the member being read
    };

    std::size_t offset() const { return static_cast<std::size_t>(*mark_ - text_.data()); }

    // The reader looks one byte past a number before it reports it.
    std::size_t number_end() const {
        // If the last byte read cannot be part of a number, it is the terminator, and the number
        // ends one byte earlier. In "[12]", the parser has read past "]" (offset 4), so the number
        // ends at offset 3, just after "12".
        std::size_t end = offset();
        if (end > 0 && std::string_view("0123456789+-.eE").find(text_[end - 1]) == std::string_view::npos) --end;
        return end;
    }

    std::size_t add_node(std::size_t start, std::size_t end) {
        // Without a trace, ids are never looked at, so 0 is returned for every value.
        if (!trace_) return 0;
        const std::size_t id = trace_->nodes.size();
        trace_->nodes.push_back({start, end, {}});
        if (!open_.empty()) {
            Open& parent = open_.back();
            auto& children = trace_->nodes[parent.node].children;
            // An object member goes to the place its key reserved. An array element is appended in
            // order.
            if (parent.object) {
                children[parent.pending] = id;
            } else {
                children.push_back(id);
            }
        }
        return id;
    }

    bool scalar(std::size_t end) {
        add_node(end, end);
        return true;
    }

    bool open(bool object) {
        // The depth check runs before the node is added, so at most 128 containers are ever open.
        // The 129th nested one stops the parse.
        if (open_.size() >= kMaxDepth) return stop("recursion limit exceeded");
        const std::size_t at = offset();
        // The mark is already past the opening brace or bracket, so the container starts one byte
        // earlier.
        const std::size_t id = add_node(at > 0 ? at - 1 : 0, at);
        open_.push_back(Open{id, object, {}, 0});
        return true;
    }

    void close() {
        if (trace_) trace_->nodes[open_.back().node].end = offset();
        open_.pop_back();
    }

    bool stop(std::string msg) {
        // The message gets the position of the last byte the parser had taken.
        error_ = std::move(msg) + position_text(text_, offset());
        return false;
    }

    // The DOM builder is made with exceptions off, so parse errors arrive through parse_error
    // instead of being thrown.
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::string_view text_;
    const char* const* mark_;
    RepeatedKeys keys_mode_;
    ParseTrace* trace_;
    std::vector<Open> open_;
    std::string error_;
};

Result<Json> parse_traced(std::string_view text, RepeatedKeys keys, ParseTrace* trace) {
    // A leading UTF-8 byte-order mark is refused with its own message, rather than being skipped.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        return fail(AppError::outside("expected value at line 1 column 1 (a byte-order mark is not allowed)"));
    }
    Json root;
    const char* mark = text.data();
    StrictSax sax(root, text, &mark, keys, trace);
    CountingIterator first{text.data(), &mark};
    CountingIterator last{text.data() + text.size(), nullptr};
    // Strict mode makes any text after the value an error. The final false means comments are not
    // accepted.
    bool ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true, false);
    // A parse can fail without a message being stored, so a generic one is given then.
    if (!ok) return fail(AppError::outside(sax.error().empty() ? std::string("invalid JSON") : sax.error()));
    return root;
}

// The places of the values of one parsed text, looked up by the field readers
// while a record is mapped (on this thread only).
struct JsonIndex {
    std::string_view text;
    // Values are keyed by their address in the parsed tree, which stays fixed while visit runs.
    std::unordered_map<const Json*, const ParseTrace::Node*> nodes;
    std::unordered_map<const Json*, std::vector<const ParseTrace::Repeat*>> repeats;
};

// t_index is set only while map_json_text's visit runs. Otherwise it is null, and check_repeat
// does nothing.
thread_local const JsonIndex* t_index = nullptr;

// The walk goes through the parsed value and the trace side by side. It relies on the DOM
// iterating members in the same order as each node's children list, and by_node maps each trace id
// to the value it became.
void index_values(const Json& v, std::size_t id, const ParseTrace& trace, JsonIndex& index,
                  std::vector<const Json*>& by_node) {
    const auto& node = trace.nodes[id];
    index.nodes.emplace(&v, &node);
    by_node[id] = &v;
    if (!v.is_array() && !v.is_object()) return;
    std::size_t i = 0;
    for (const auto& child : v) {
        // If a container holds more members than its node lists, the walk stops pairing them
        // rather than indexing past the list.
        if (i >= node.children.size()) break;
        index_values(child, node.children[i++], trace, index, by_node);
    }
}

// Refuses a key that was given twice in `obj` when the record reads it.
void check_repeat(const Json& obj, std::string_view key) {
    // A repeated key is refused only when a record reads that key. Repeats the mapping never asks
    // about pass.
    if (!t_index || t_index->repeats.empty()) return;
    auto it = t_index->repeats.find(&obj);
    if (it == t_index->repeats.end()) return;
    for (const auto* r : it->second) {
        // The error names the position just after the key's second occurrence.
        if (r->key == key)
            throw JsonError(fmt::format("duplicate field `{}`{}", key, position_text(t_index->text, r->offset)));
    }
}

}  // namespace

// Without a trace, mapping errors cannot be placed, and a repeated key simply keeps its last value
// unless `keys` refuses it.
Result<Json> parse_json(std::string_view text, RepeatedKeys keys) { return parse_traced(text, keys, nullptr); }

// The steps are: parse with a trace, index every value's place, make the index visible to the
// field readers, run `visit`, and turn anything it throws into a failed read with a position where
// one is known.
Status map_json_text(std::string_view text, RepeatedKeys keys, const std::function<void(const Json&)>& visit) {
    ParseTrace trace;
    auto parsed = parse_traced(text, keys, &trace);
    if (!parsed) return tl::unexpected<AppError>(std::move(parsed.error()));

    JsonIndex index;
    index.text = text;
    if (!trace.nodes.empty()) {
        std::vector<const Json*> by_node(trace.nodes.size(), nullptr);
        index.nodes.reserve(trace.nodes.size());
        index_values(*parsed, 0, trace, index, by_node);
        for (const auto& r : trace.repeats) {
            // A repeat inside a value that was itself given again is gone.
            if (const Json* obj = by_node[r.object]) index.repeats[obj].push_back(&r);
        }
    }

    // The previous index is restored even when visit throws, so a nested map_json_text call leaves
    // the outer one's index in place.
    struct Scope {
        const JsonIndex* saved;
        explicit Scope(const JsonIndex* now) : saved(t_index) { t_index = now; }
        ~Scope() { t_index = saved; }
    } scope(&index);

    try {
        visit(*parsed);
        return {};
    } catch (const JsonError& e) {
        std::string msg = e.what();
        if (e.node) {
            if (auto it = index.nodes.find(e.node); it != index.nodes.end()) {
                // A container error is placed at its opening byte and a scalar error at its end.
                // For example, a wrong-type object points at its "{".
                msg += position_text(text, e.before ? it->second->start : it->second->end);
            }
        }
        return fail(AppError::outside(std::move(msg)));
    } catch (const nlohmann::json::exception& e) {
        return fail(AppError::outside(strip_exception_id(e.what())));
    } catch (const std::exception& e) {
        // Whatever a mapping function trips over in a file from outside is a
        // failed read, never a crash.
        return fail(AppError::outside(e.what()));
    }
}

// Parent folders are created first. The pretty text is then written through write_file_atomic.
Status write_json(const fs::path& path, const Json& value) {
    if (path.has_parent_path()) {
        if (auto s = create_dirs(path.parent_path()); !s) return s;
    }
    return write_file_atomic(path, json_text(value));
}

// ---------------------------------------------------------------------------
// Field readers

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format_f64(v.get<double>()));
        // Strings are quoted as they would be written, so a control byte shows as its escape. For
        // example, "ab" is described as string "ab".
        case Json::value_t::string: return fmt::format("string {}", json_compact(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

namespace {

std::string where(std::string_view key) {
    // An empty key adds nothing, so messages about a whole value stay short.
    return key.empty() ? std::string() : fmt::format(" for field `{}`", key);
}

[[noreturn]] void wrong_type(const Json& v, std::string_view expected, std::string_view key) {
    // The last argument is true only for objects and arrays, so such an error points at where the
    // container begins.
    throw JsonError(fmt::format("invalid type: {}, expected {}{}", describe_json(v), expected, where(key)), &v,
                    v.is_object() || v.is_array());
}

[[noreturn]] void wrong_value(const Json& v, std::string_view expected, std::string_view key) {
    throw JsonError(fmt::format("invalid value: {}, expected {}{}", describe_json(v), expected, where(key)), &v);
}

// Only integer kinds are accepted: 3.0 is a type error even though it is whole. Values out of the
// range of T are value errors. For as_u32, 4294967296 fails, and for as_u64, -1 fails.
template <class T>
T as_integer(const Json& v, std::string_view key, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // A value above INT64_MAX is read as unsigned, so as_i64 of 9223372036854775808 is refused
        // here.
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

// This throws when obj is not an object, refuses a repeated key that is being read, and returns
// null when the key is absent.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) wrong_type(obj, "an object", "");
    check_repeat(obj, key);
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

// Unlike as_u64, this never throws. A negative number, a float or a non-number gives nullopt.
std::optional<std::uint64_t> non_negative_int(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

const Json& field(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    // A missing field is blamed on the object that lacks it, so the error position is that
    // object's.
    if (!v) throw JsonError(fmt::format("missing field `{}`", key), &obj);
    return *v;
}

const Json* opt_field(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    // An explicit null counts as absent, just like a missing key.
    return v && !v->is_null() ? v : nullptr;
}

double as_f64(const Json& v, std::string_view key) {
    // Integers are accepted too, converted to double.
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

// An absent or null field gives nullopt. A present field of the wrong type still throws with the
// key named.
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
