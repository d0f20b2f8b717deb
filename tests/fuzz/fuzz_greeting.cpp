// The multi-client server's greeting for any client number, client count and message
// number: the text "HOWDY CLIENT# %d\tTOTAL CLIENTS: %d MESSAGE: %d\n" and its zero byte,
// inside the 256-byte buffer, with the length of text and zero byte returned.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "UDPServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const int client = input.take<int32_t>();
    const int total = input.take<int32_t>();
    const int message = input.take<int32_t>();

    std::string expected = "HOWDY CLIENT# " + std::to_string(client) +
                           "\tTOTAL CLIENTS: " + std::to_string(total) +
                           " MESSAGE: " + std::to_string(message) + "\n";
    expected += '\0';

    // Exactly the 256 bytes the server builds the greeting in, so that a longer write is caught.
    std::unique_ptr<char[]> buffer(new char[256]);
    memset(buffer.get(), 0x5A, 256);
    const int length = formatGreeting(buffer.get(), client, total, message);
    FUZZ_CHECK(length == static_cast<int>(expected.size()));
    FUZZ_CHECK(length <= 256);
    FUZZ_CHECK(memcmp(buffer.get(), expected.data(), expected.size()) == 0);
    return 0;
}
