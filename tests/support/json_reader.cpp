// Recursive descent over RFC 8259's grammar; \u escapes outside ASCII are
// kept as '?', which no check here needs.
#include "json_reader.h"
#include <cstdlib>

namespace {

// One cursor, at_, moves forward through the text and never back. Each parsing function returns
// false at the first mismatch and its callers pass that straight up, so at_ stays where parsing
// stopped and parseJson can report it.
class Reader {
public:
    // Only a reference is kept, so the text must outlive the reader.
    explicit Reader(const std::string &text) : s_(text) {}

    // Anything but white space after the value is a failure: "1 2" stops with at() at 2, the
    // offset of the second number.
    bool document(JsonValue *out) {
        if (!value(out)) return false;
        space();
        return at_ == s_.size();
    }
    size_t at() const { return at_; }

private:
    const std::string &s_;
    size_t at_ = 0;

    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
    }
    bool eat(char c) {
        space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // compare cuts the range at the end of the text, so a truncated "tru" is simply unequal. On a
    // mismatch the cursor stays at the start of the word.
    bool word(const char *w) {
        size_t n = std::char_traits<char>::length(w);
        if (s_.compare(at_, n, w) != 0) return false;
        at_ += n;
        return true;
    }

    // The first byte decides the kind. The false case sets only the kind and null sets nothing,
    // because a fresh JsonValue already holds false and Null.
    bool value(JsonValue *v) {
        space();
        if (at_ >= s_.size()) return false;
        switch (s_[at_]) {
        case '{': return object(v);
        case '[': return array(v);
        case '"': v->kind = JsonValue::String; return string(&v->text);
        case 't': v->kind = JsonValue::Bool; v->boolean = true; return word("true");
        case 'f': v->kind = JsonValue::Bool; return word("false");
        case 'n': return word("null");
        default: return number(v);
        }
    }

    bool number(JsonValue *v) {
        const char *begin = s_.c_str() + at_;
        char *end = nullptr;
        // strtod alone would also take leading white space, a plus sign or a leading dot, so the
        // first byte is checked before it runs.
        if (!(*begin == '-' || (*begin >= '0' && *begin <= '9'))) return false;
        v->kind = JsonValue::Number;
        v->number = std::strtod(begin, &end);
        // The distance strtod covered moves the cursor: "12.5," advances it by 4. A lone minus
        // covers nothing and fails on the next line.
        at_ += static_cast<size_t>(end - begin);
        return end != begin;
    }

    // The caller must have seen the opening quote at at_, since it is skipped unchecked. Running
    // out of text before the closing quote is a failure.
    bool string(std::string *out) {
        ++at_; // the opening quote
        while (at_ < s_.size()) {
            char c = s_[at_++];
            if (c == '"') return true;
            // Where char is signed, bytes of 0x80 and above are negative; without the cast UTF-8
            // text would be rejected as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at_ >= s_.size()) return false;
            char e = s_[at_++];
            switch (e) {
            case '"': case '\\': case '/': out->push_back(e); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                if (at_ + 4 > s_.size()) return false;
                long code = std::strtol(s_.substr(at_, 4).c_str(), nullptr, 16);
                out->push_back(code < 0x80 ? static_cast<char>(code) : '?');
                at_ += 4;
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    bool array(JsonValue *v) {
        v->kind = JsonValue::Array;
        ++at_;
        // The empty array is settled before the loop, which demands a value each round; that is
        // also why "[1,]" fails, as ']' starts no value.
        if (eat(']')) return true;
        do {
            v->items.emplace_back();
            // back() is taken anew for each element, because emplace_back may move the earlier
            // ones.
            if (!value(&v->items.back())) return false;
        } while (eat(','));
        return eat(']');
    }

    bool object(JsonValue *v) {
        v->kind = JsonValue::Object;
        ++at_;
        if (eat('}')) return true;
        do {
            std::string key;
            space();
            // The quote is tested here because string() skips its first byte without looking.
            if (at_ >= s_.size() || s_[at_] != '"' || !string(&key) || !eat(':')) return false;
            if (!value(&v->members[key])) return false;
        } while (eat(','));
        return eat('}');
    }
};

} // namespace

// The result is reset first, so nothing from an earlier parse remains. On failure it holds
// whatever was read up to that point; on success *errorAt is left untouched.
bool parseJson(const std::string &text, JsonValue *out, size_t *errorAt) {
    Reader reader(text);
    *out = JsonValue{};
    if (reader.document(out)) return true;
    *errorAt = reader.at();
    return false;
}
