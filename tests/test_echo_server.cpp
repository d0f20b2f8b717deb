#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "LoopbackPeer.h"

TEST(EchoServer, AnswersHello) {
    uint16_t port = freeUdpPort();
    ChildProcess server(FENNOW_SERVER_PATH, {std::to_string(port)});
    ASSERT_TRUE(server.waitForOutput("waiting for a connection in " + std::to_string(port) + "\n"));
    LoopbackPeer client;
    ASSERT_TRUE(client.sendTo(port, "hello"));
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    std::string expected = "SERVER RECEIVED: hello\n";
    expected.resize(256, '\0');
    EXPECT_EQ(reply->bytes, expected);
    EXPECT_EQ(reply->fromPort, port);
}
