// The programs' JSON writer (JsonWriter.h).
#include "JsonWriter.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ProgramCommon.h"

namespace kovrin_programs {

namespace {

// The length of the valid UTF-8 sequence at s (2 to 4), or 0 when none starts there:
// overlong forms, surrogates and code points above U+10FFFF are not valid.
int utf8Length(const unsigned char* s) {
    const unsigned char c = s[0];
    int length = 0;
    uint32_t lowest = 0;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
        lowest = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        lowest = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    uint32_t code = c & (0x7fU >> length);
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;  // also stops at the terminating zero
        code = (code << 6) | (s[i] & 0x3fU);
    }
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

}  // namespace

JsonWriter& JsonWriter::object() {
    open(nullptr, '}');
    return *this;
}

JsonWriter& JsonWriter::object(const char* name) {
    open(name, '}');
    return *this;
}

JsonWriter& JsonWriter::array(const char* name) {
    open(name, ']');
    return *this;
}

void JsonWriter::open(const char* name, char closer) {
    if (depth_ > 0) key(name);
    put(closer == '}' ? '{' : '[');
    if (depth_ < kDepth) {
        closers_[depth_] = closer;
        first_[depth_] = true;
    }
    ++depth_;
}

JsonWriter& JsonWriter::close() {
    if (depth_ == 0) return *this;
    --depth_;
    put(depth_ < kDepth ? closers_[depth_] : '}');
    return *this;
}

void JsonWriter::endLine() {
    while (depth_ > 0) close();
    put('\n');
}

void JsonWriter::endVersionedLine() {
    if (depth_ > 1) depth_ = 1;  // the version is the record's own key
    whole("version", JSON_FORMAT_VERSION);
    endLine();
}

void JsonWriter::key(const char* name) {
    if (depth_ == 0) return;  // a value alone (writeJsonString, writeJsonNumber)
    const int level = depth_ - 1;
    if (level < kDepth) {
        if (!first_[level]) put(',');
        first_[level] = false;
    }
    if (name == nullptr) return;
    quoted(name);
    put(':');
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a key, then its value
JsonWriter& JsonWriter::string(const char* name, const char* text) {
    key(name);
    if (text == nullptr)
        put("null");
    else
        quoted(text);
    return *this;
}

JsonWriter& JsonWriter::number(const char* name, double value, const char* format) {
    key(name);
    if (!std::isfinite(value)) {
        put("null");
        return *this;
    }
    char text[64];
    const int n = snprintf(text, sizeof text, format, value);
    if (n > 0)
        put(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    return *this;
}

JsonWriter& JsonWriter::boolean(const char* name, bool value) {
    key(name);
    put(value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::null(const char* name) {
    key(name);
    put("null");
    return *this;
}

JsonWriter& JsonWriter::signedWhole(const char* name, long long value) {
    key(name);
    char text[24];
    const int n = snprintf(text, sizeof text, "%lld", value);
    put(text, static_cast<size_t>(n));
    return *this;
}

JsonWriter& JsonWriter::unsignedWhole(const char* name, unsigned long long value) {
    key(name);
    char text[24];
    const int n = snprintf(text, sizeof text, "%llu", value);
    put(text, static_cast<size_t>(n));
    return *this;
}

JsonWriter& JsonWriter::quoted(const char* s) {
    put('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            put(escaped, 2);
            ++p;
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            put(escaped, 6);
            ++p;
        } else if (c < 0x80) {
            put(static_cast<char>(c));
            ++p;
        } else if (const int length = utf8Length(p)) {
            put(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
            p += length;
        } else {
            put("\\ufffd");
            ++p;
        }
    }
    put('"');
    return *this;
}

void JsonWriter::put(const char* text, size_t length) {
    if (out_ != nullptr)
        fwrite(text, 1, length, out_);
    else
        line_->append(text, length);
}

void JsonWriter::put(const char* text) { put(text, strlen(text)); }

}  // namespace kovrin_programs
