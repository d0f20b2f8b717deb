// One thread of kovrin-echo: its own socket on the shared port (SO_REUSEPORT), batched
// receive with each datagram's traffic class and local address, the loop guard, the per-source
// limit and the overall budget, the reply of the mode, batched send.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "Budget.h"
#include "EchoOptions.h"
#include "EchoReport.h"
#include "LoopGuard.h"
#include "RateLimit.h"
#include "StampMode.h"
#include "kovrin/endpoint.h"
#include "kovrin/metadata.h"
#include "kovrin/socket.h"

namespace kovrin_echo {

class Reflector {
public:
    // A thread's reflector: replies as options say, counts into counts, asks limit (null:
    // no limit) before every reply and budget (null: none) before every batch of replies.
    // Takes all its storage here (its receive buffers are not touched until datagrams fill
    // them); throws std::bad_alloc when it cannot be had.
    // In STAMP mode stamp holds what the threads share (the key, the sessions).
    Reflector(const Options& options, RateLimit* limit, Budget* budget, ThreadCounts* counts,
              const StampShared* stamp = nullptr);
    // The bytes of receive buffers that a thread of these options holds.
    static size_t bufferBytes(const Options& options);
    Reflector(const Reflector&) = delete;
    Reflector& operator=(const Reflector&) = delete;

    // Opens the socket as socket says (the reflector adds SO_REUSEPORT), with the options'
    // buffer sizes, and asks for each datagram's traffic class. 0, or a negative error number
    // (kovrin/result.h) of what failed.
    int open(kovrin::SocketOptions socket);
    // The bound port (host byte order) and the socket's descriptor.
    unsigned short port() const { return ownPort_; }
    int descriptor() const { return socket_.fd(); }

    // Answers datagrams until stop is set; the caller then wakes the wait with wake(). A
    // send that cannot go (a full send buffer on a slow link) is given up within a tenth of a
    // second of the stop.
    void run(const std::atomic<bool>& stop);
    // Ends a wait in progress (and every later one) at once, from another thread: receives
    // find nothing and sends fail from then on.
    void wake();
    // Closes the socket.
    void close() { socket_.close(); }
    // Replies of 1 to this many bytes go segmented; 0: none.
    size_t segmentLimit() const { return segmentLimit_; }

private:
    // Receives a batch, tried before the readiness wait while tries find datagrams. The
    // datagrams received, or 0.
    int receive();
    void answer(int received);
    bool refuses(const kovrin::Endpoint& sender, const char* datagram, size_t length) const;
    // Asks the budget about replies 0..replies-1 (now: the batch's clock reading) and keeps
    // those that may go, in order; returns their number.
    int spendBudget(int replies, int64_t now);
    // Puts replies first..replyCount_-1 into the messages from message on, each from the
    // local address its request came to: a run of equal-sized replies to one destination
    // from one local address as one segmented send where their size is within
    // segmentLimit_, else one reply a message. Returns the number of messages then.
    int group(int first, int message);
    // Sends messages 0..messages-1 of replies 0..replyCount_-1.
    void send(int messages);
    // Counts the replies of message as refused.
    void countFailed(int message);
    bool stopping() const { return stop_ != nullptr && stop_->load(std::memory_order_acquire); }

    const Options& options_;
    RateLimit* limit_;
    Budget* budget_;
    ThreadCounts* counts_;
    const StampShared* stampShared_;
    std::unique_ptr<StampThread> stamp_;  // STAMP mode: this thread's reflector, once open
    const std::atomic<bool>* stop_ = nullptr;
    kovrin::UdpSocket socket_;
    LoopGuard guard_;
    unsigned short ownPort_ = 0;  // host byte order
    int replyCount_ = 0;          // replies of the batch being answered
    unsigned tryGap_ = 0;         // waits to make without a try first, after a miss
    unsigned triesSkipped_ = 0;   // of those, made so far
    // Replies of 1 to this many bytes go segmented (UDP_SEGMENT); 0: none. A segmented send
    // that the system refuses for its size lowers it below that size for good.
    size_t segmentLimit_ = 0;
    size_t bufferSize_;  // bytes of each receive buffer
    // Storage of one batch. Received: the datagrams, their senders, where they came in and
    // their control data. Per reply: its bytes, its destination (one of the senders) and the
    // family counts it goes to. Per message sent: the header, its first reply and its
    // control messages (segment size, traffic class, source address).
    std::unique_ptr<char[]> buffers_;
    std::unique_ptr<char[]> replies_;
    std::unique_ptr<kovrin::Endpoint[]> senders_;
    std::unique_ptr<kovrin::LocalAddress[]> locals_;  // where each came in: its reply's source
    std::unique_ptr<kovrin::ControlBuffer[]> receiveControls_;
    std::unique_ptr<struct iovec[]> inVectors_, outVectors_;
    std::unique_ptr<struct mmsghdr[]> in_, out_;
    std::unique_ptr<int[]> replyTo_;  // the index of the sender a reply goes to
    // STAMP mode: the traffic class a reply is sent with (a sender's Class of Service TLV
    // asked for its DSCP); -1: the socket's own.
    std::unique_ptr<int[]> replyClass_;
    std::unique_ptr<FamilyCounts*[]> outCounts_;
    // Whether a reply goes to a source the budget knows, and whether the budget lets it go.
    std::unique_ptr<bool[]> replyKnown_, replyGoes_;
    std::unique_ptr<int[]> firstReply_;
    std::unique_ptr<char[]> controls_;
};

}  // namespace kovrin_echo
