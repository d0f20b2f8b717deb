#include <gtest/gtest.h>

#include "CaptureStdout.h"
#include "KOVRINnet_udp_c.h"

TEST(UdpSocket, SendBeforeInitIsNotOpen) {
    KOVRINnet_udp_c socket;
    char buffer[8] = {};
    int result = 0;
    std::string out = captureStdout([&] { result = socket.send(buffer, 8, KOVRINnet_udp_c::BLOCKING); });
    EXPECT_EQ(result, KOVRINnet_udp_c::SOCKET_NOT_OPEN);
    EXPECT_EQ(out, "KOVRINnet_udp_c::send: This connection is not open.\n");
}
