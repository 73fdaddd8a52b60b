#include "JsonTree.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "MqttError.h"
#include "Topic.h"
#include "outside/Error.h"

namespace ravonel::mqtt {

[[noreturn]] void Malformed(const std::string& what, std::size_t offset) {
    throw Error(error::kMalformed,
                "malformed value: " + what + " at byte " + std::to_string(offset), kSource);
}

namespace {

// The value format needs an object holding an array of scalars, nothing deeper.
constexpr int kMaxDepth = 3;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A reading position in the payload that keeps, in `furthest`, how far the parser has
// read: the parser's events tell what was read, the payload where it stands.
class Reading {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Reading(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
    reference operator*() const { return *at_; }
    Reading& operator++() {
        *furthest_ = ++at_;
        return *this;
    }
    Reading operator++(int) {
        Reading before = *this;
        ++*this;
        return before;
    }
    bool operator==(const Reading& other) const { return at_ == other.at_; }
    bool operator!=(const Reading& other) const { return at_ != other.at_; }

  private:
    const char* at_;
    const char** furthest_;
};

// The library's JSON with room for every number the value format's types can hold and
// far beyond: the parser refuses a number that it cannot hold.
using Library = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                     std::uint64_t, long double>;

// The fault of a token that the parser could not read, in the value format's words;
// nothing for a token it read but found out of place.
std::optional<std::string> TokenFault(const std::string& report) {
    static constexpr std::pair<const char*, const char*> kFaults[] = {
        {"invalid string: control character", "a control character in a string"},
        {"invalid string: surrogate", "a lone surrogate"},
        {"invalid string: forbidden character after backslash", "an unknown escape"},
        {"invalid string: '\\u' must be followed", "a \\u escape that is not hexadecimal"},
        {"invalid string: missing closing quote", "a string without its closing quote"},
        {"invalid string: ill-formed UTF-8", "the payload is not UTF-8 text"},
        {"invalid number; expected digit after '-'", "a number without digits"},
        {"invalid number; expected digit after '.'", "a number without digits after its point"},
        {"invalid number; expected '+', '-', or digit after exponent",
         "a number without digits in its exponent"},
        {"invalid number; expected digit after exponent sign",
         "a number without digits in its exponent"},
    };
    for (const auto& [words, fault] : kFaults)
        if (report.find(words) != std::string::npos) return fault;
    return std::nullopt;
}

// Builds the Json tree from the parser's events, each value with the byte where it
// begins, and stops at the first fault.
class Builder {
  public:
    explicit Builder(std::string_view text) : s_(text), furthest_(text.data()) {}

    Json document() {
        if (!IsUtf8(s_)) Malformed("the payload is not UTF-8 text", 0);
        // The parser would pass over a byte order mark; the format has none.
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") Malformed("unexpected character", 0);
        Reading first(s_.data(), &furthest_);
        Reading last(s_.data() + s_.size(), &furthest_);
        Library::sax_parse(first, last, this);
        return std::move(root_);
    }

    // The parser's events.
    bool null() {
        scalar(Json::Kind::Null);
        return mark();
    }
    bool boolean(bool b) {
        scalar(Json::Kind::Bool).flag = b;
        return mark();
    }
    bool number_integer(Library::number_integer_t) { return number(); }
    bool number_unsigned(Library::number_unsigned_t) { return number(); }
    bool number_float(Library::number_float_t, const std::string&) { return number(); }
    bool string(std::string& text) {
        scalar(Json::Kind::String).text = std::move(text);
        return mark();
    }
    bool binary(Library::binary_t&) { return false; }  // JSON text has none
    bool start_object(std::size_t) { return open(Json::Kind::Object); }
    bool key(std::string& name) {
        name_ = std::move(name);
        return mark();
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::Kind::Array); }
    bool end_array() { return close(); }
    // A syntax fault, named by what the format wanted where it lies: a member name, a
    // separator or a closing bracket where one of them is due, otherwise the fault of
    // the value found there. A fault inside a string lies where the parser found it; any
    // other at the start of the token out of place.
    [[noreturn]] bool parse_error(std::size_t position, const std::string& lastToken,
                                  const Library::exception& report) {
        const std::string words = report.what();
        const auto says = [&](const char* context) {
            return words.find(context) != std::string::npos;
        };
        const std::optional<std::string> token = TokenFault(words);
        const bool inString = says("invalid string:");
        // A string without its end lies at its start, any other fault in a string where
        // the parser found it.
        const std::size_t found = says("missing closing quote")
                                      ? next(separatorDue_)
                                      : std::min(position == 0 ? 0 : position - 1, s_.size());
        if (says("; expected end of input")) Malformed("text after the value", next(false));
        if (says("while parsing object key")) {
            if (inString && token) Malformed(*token, found);
            Malformed("expected a member name", next(separatorDue_));
        }
        if (says("while parsing object separator")) Malformed("expected ':'", next(false));
        if (says("while parsing object -")) Malformed("expected '}'", next(false));
        if (says("while parsing array")) Malformed("expected ']'", next(false));
        // A value is due: behind a separator inside an object or array, or the whole text.
        const std::size_t at = next(!open_.empty() && separatorDue_);
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth))
            Malformed("values nested too deeply", at);
        if (token) Malformed(*token, inString ? found : at);
        if (says("number overflow"))
            Malformed("the number " + lastToken + " is not a value of any type", at);
        if (at >= s_.size()) Malformed("the value is missing", at);
        if (std::string_view("tfn").find(s_[at]) != std::string_view::npos)
            Malformed("unknown word", at);
        Malformed("unexpected character", at);
    }

  private:
    // Where the next token begins: behind the last one, past blanks and, when one is due
    // there, the separator (":" or ",") that no event reports.
    std::size_t next(bool separator) const {
        std::size_t p = mark_;
        const auto blanks = [&] {
            while (p < s_.size() && IsBlank(s_[p])) ++p;
        };
        blanks();
        if (separator && p < s_.size() && (s_[p] == ':' || s_[p] == ',')) {
            ++p;
            blanks();
        }
        return p;
    }

    // Marks the end of the token just seen: all that the parser read, which for a
    // number is one byte more (the number's end is marked by number()).
    bool mark(std::size_t end = std::string::npos, bool separatorDue = true) {
        mark_ = end != std::string::npos ? end : static_cast<std::size_t>(furthest_ - s_.data());
        separatorDue_ = separatorDue;
        return true;
    }

    Json& scalar(Json::Kind kind) { return add(kind, next(separatorDue_)); }

    bool number() {
        const std::size_t start = next(separatorDue_);
        // The number the parser took, by JSON's grammar: sign, whole part, fraction,
        // exponent.
        std::size_t end = start;
        const auto at = [&](std::string_view chars) {
            return end < s_.size() && chars.find(s_[end]) != std::string_view::npos;
        };
        const auto digits = [&] {
            while (at("0123456789")) ++end;
        };
        if (at("-")) ++end;
        if (at("0"))
            ++end;
        else
            digits();
        if (at(".")) {
            ++end;
            digits();
        }
        if (at("eE")) {
            ++end;
            if (at("+-")) ++end;
            digits();
        }
        add(Json::Kind::Number, start).text = std::string(s_.substr(start, end - start));
        return mark(end);
    }

    bool open(Json::Kind kind) {
        open_.push_back(&add(kind, next(separatorDue_)));
        return mark(std::string::npos, false);
    }

    bool close() {
        open_.pop_back();
        return mark();
    }

    Json& add(Json::Kind kind, std::size_t offset) {
        if (open_.size() + 1 > static_cast<std::size_t>(kMaxDepth))
            Malformed("values nested too deeply", offset);
        Json value;
        value.kind = kind;
        value.offset = offset;
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        Json& parent = *open_.back();
        if (parent.kind == Json::Kind::Object) parent.names.push_back(std::move(name_));
        parent.items.push_back(std::move(value));
        return parent.items.back();
    }

    std::string_view s_;
    const char* furthest_;
    std::size_t mark_ = 0;       // the end of the last token an event reported
    bool separatorDue_ = false;  // a separator may stand between it and the next token
    Json root_;
    std::vector<Json*> open_;  // the open object and arrays, outermost first
    std::string name_;         // the name of the member whose value comes next
};

}  // namespace

Json ParseJsonTree(std::string_view text) {
    return Builder(text).document();
}

}  // namespace ravonel::mqtt
