// A flood for the tests: UDP datagrams to 127.0.0.1:port from many source addresses
// (127.1.0.0 on, the next one a datagram, round and round), sent by one plain socket that
// names each datagram's source (IP_PKTINFO: every address of 127/8 is this host's, so no
// privilege is needed), from a thread of its own at about a given rate until it is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class LoopbackFlood {
public:
    // Starts sending payload to port from sources addresses at perSecond datagrams a second.
    LoopbackFlood(uint16_t port, std::string payload, int sources, long perSecond);
    // Stops it.
    ~LoopbackFlood();
    LoopbackFlood(const LoopbackFlood&) = delete;
    LoopbackFlood& operator=(const LoopbackFlood&) = delete;

    // Whether its socket could be opened (it sends nothing otherwise).
    bool usable() const { return fd_ >= 0; }
    // Stops the sending and waits for its thread.
    void stop();
    // Datagrams sent so far.
    uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

private:
    void run();

    uint16_t port_;
    std::string payload_;
    int sources_;
    long perSecond_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};
