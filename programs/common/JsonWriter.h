// The programs' one JSON writer: a record is built value by value, keys in the order given,
// and written to a stream or appended to a line. Strings are escaped the one way every
// program writes them, a figure in the caller's printf format (null when it is not finite,
// as JSON has no inf or nan), and objects and arrays nest to a fixed depth, so that writing
// a record allocates nothing but what a line it appends to may need.
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>

namespace kovrin_programs {

class JsonWriter {
public:
    // Writes to out.
    explicit JsonWriter(FILE* out) : out_(out) {}
    // Appends to *line.
    explicit JsonWriter(std::string* line) : line_(line) {}
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Opens an object: the record itself, an array's element, or the value of name.
    JsonWriter& object();
    JsonWriter& object(const char* name);
    // Opens an array, as the value of name.
    JsonWriter& array(const char* name);
    // Closes the innermost open object or array.
    JsonWriter& close();
    // Closes the record (every open object and array) and ends the line.
    void endLine();
    // Closes the record with the format version as its last key, and ends the line.
    void endVersionedLine();

    // name and a string value (null when text is null).
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a key, then its value
    JsonWriter& string(const char* name, const char* text);
    JsonWriter& string(const char* name, const std::string& text) {
        return string(name, text.c_str());
    }
    // name and a figure in format (one double conversion), or null when it is not finite.
    JsonWriter& number(const char* name, double value, const char* format);
    // name and true or false.
    JsonWriter& boolean(const char* name, bool value);
    // name and null.
    JsonWriter& null(const char* name);
    // name and a whole number.
    template <typename T,
              typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    JsonWriter& whole(const char* name, T value) {
        return std::is_signed_v<T> ? signedWhole(name, static_cast<long long>(value))
                                   : unsignedWhole(name, static_cast<unsigned long long>(value));
    }
    // An array's element: a whole number.
    template <typename T,
              typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    JsonWriter& element(T value) {
        return whole(nullptr, value);
    }

    // s as a JSON string in quotes: quote and backslash escaped, control bytes and DEL as
    // \u00XX, valid UTF-8 as it is, every other byte as \ufffd.
    JsonWriter& quoted(const char* s);
    // Whether a write to the stream failed.
    bool failed() const { return out_ != nullptr && ferror(out_) != 0; }

private:
    static const int kDepth = 8;

    JsonWriter& signedWhole(const char* name, long long value);
    JsonWriter& unsignedWhole(const char* name, unsigned long long value);
    // The separator and the key (nothing for null: an array's element).
    void key(const char* name);
    void open(const char* name, char closer);
    void put(const char* text, size_t length);
    void put(const char* text);
    void put(char c) { put(&c, 1); }

    FILE* out_ = nullptr;
    std::string* line_ = nullptr;
    char closers_[kDepth] = {};
    bool first_[kDepth] = {};
    int depth_ = 0;
};

}  // namespace kovrin_programs
