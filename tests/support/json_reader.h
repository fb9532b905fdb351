// A small JSON reader for tests that check files the runtime writes: the
// whole text into a tree of values, or a failure with the offset where the
// text stops being JSON.
#ifndef KIV_TESTS_JSON_READER_H
#define KIV_TESTS_JSON_READER_H

#include <map>
#include <string>
#include <vector>

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<JsonValue> items;             // an array's
    std::map<std::string, JsonValue> members; // an object's

    bool has(const std::string &key) const { return kind == Object && members.count(key) != 0; }
    const JsonValue &operator[](const std::string &key) const { return members.at(key); }
};

// Parses the whole of text; on failure returns false and sets *errorAt.
bool parseJson(const std::string &text, JsonValue *out, size_t *errorAt);

#endif
