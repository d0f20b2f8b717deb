// Reading an address from text, the numeric path of hostnameToIP (no name look-up): any
// text against a reader written here from the rules. Up to four numbers "%u.%u.%u.%u" are
// read from the start, each after optional white space, with an optional sign, converted as
// the platform's strtoul converts (a minus sign negates modulo 2^64, a number too large for
// 64 bits reads as the largest); the rest of the text is ignored.
//   - four numbers, none above 255: 1, and their dotted text (empty for 0.0.0.0);
//   - four numbers, one above 255: 0, "?.?.?.?", the "host name" line;
//   - fewer than four: 0, "?.?.?.?", the "hostname:" line;
// always after "Unable to resolve hostname: %s\n", and nothing written beyond 16 bytes.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "KOVRINnet_address_text.h"

namespace {

struct Expected {
    int result;
    std::string address;
    std::string output;
};

Expected model(const char* text) {
    uint64_t numbers[4] = {};
    int count = 0;
    const char* p = text;
    for (; count < 4; ++count) {
        if (count > 0) {
            if (*p != '.') break;
            ++p;
        }
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        if (*p < '0' || *p > '9') break;
        uint64_t value = 0;
        bool tooLarge = false;
        for (; *p >= '0' && *p <= '9'; ++p) {
            const uint64_t digit = static_cast<uint64_t>(*p - '0');
            if (value > (UINT64_MAX - digit) / 10) tooLarge = true;
            value = value * 10 + digit;
        }
        numbers[count] = tooLarge ? UINT64_MAX : negative ? 0 - value : value;
    }

    const std::string name = text;
    Expected expected{0, "?.?.?.?", "Unable to resolve hostname: " + name + "\n"};
    if (count < 4) {
        expected.output += "Unable to resolve hostname:" + name + "\n";
        return expected;
    }
    for (uint64_t number : numbers)
        if (number > 255) {
            expected.output += "Unable to resolve host name: " + name + " \n";
            return expected;
        }
    expected.result = 1;
    expected.address = numbers[0] + numbers[1] + numbers[2] + numbers[3] == 0
                           ? ""
                           : std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                                 std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // The text in a buffer of exactly its size (and its terminator), the address text in
    // exactly the 16 bytes that a caller must provide.
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0) memcpy(text.get(), data, size);
    text[size] = '\0';
    std::unique_ptr<char[]> address(new char[16]);
    memset(address.get(), 0x5A, 16);

    // What the function prints goes to a memory stream while it runs.
    char* printed = nullptr;
    size_t printedSize = 0;
    FILE* stream = open_memstream(&printed, &printedSize);
    FUZZ_CHECK(stream != nullptr);
    FILE* console = stdout;
    stdout = stream;
    const int result = kovrin_detail::readDottedAddress(text.get(), address.get());
    stdout = console;
    fclose(stream);
    const std::string output(printed, printedSize);
    free(printed);

    const Expected expected = model(text.get());
    FUZZ_CHECK(result == expected.result);
    FUZZ_CHECK(memchr(address.get(), '\0', 16) != nullptr);
    FUZZ_CHECK(address.get() == expected.address);
    FUZZ_CHECK(output == expected.output);
    return 0;
}
