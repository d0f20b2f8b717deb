// One target of the agent, whatever it speaks (an echo server, or a STAMP session-reflector):
// its socket, its requests and counts, and its lines of output. The agent's loop calls it from
// its one thread; no call blocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "Agent.h"
#include "AgentMetrics.h"
#include "JsonWriter.h"
#include "kovrin/endpoint.h"
#include "kovrin/socket.h"

class AgentTarget {
public:
    AgentTarget(TargetEntry entry, const AgentOptions& options)
        : entry_(std::move(entry)), options_(options) {}
    virtual ~AgentTarget() = default;
    AgentTarget(const AgentTarget&) = delete;
    AgentTarget& operator=(const AgentTarget&) = delete;

    // Opens a socket connected to the host (resolving it first unless resolve() did); false
    // with *error set.
    virtual bool open(std::string* error) = 0;
    // The first request is due at nowNs (nanoseconds of the agent's monotonic clock).
    virtual void start(uint64_t nowNs) = 0;
    // Expires the requests whose time-out passed and sends those that are due at nowNs.
    virtual void service(uint64_t nowNs) = 0;
    // Reads every datagram waiting on the socket.
    virtual void receive(uint64_t nowNs) = 0;
    // The next moment it needs the loop; UINT64_MAX: none but a datagram.
    virtual uint64_t nextWakeNs() = 0;
    // Whether it did what the count asked (nothing left to send or await).
    virtual bool finished() const = 0;
    // Whether any reply came.
    virtual bool replied() const = 0;
    // Prints its summary to out (standard output, or standard error when that could not take
    // it); the run ended at endNs. It may be called again with the same endNs.
    virtual void summary(uint64_t endNs, FILE* out) = 0;
    // Its figures, for a scrape.
    virtual void figures(AgentTargetFigures* f) const = 0;
    // The socket's descriptor (-1: none, a target in error).
    virtual int fd() const = 0;
    // Whether it is a target in error: one that could not be resolved or opened. Its
    // service() is the moment to try it again, which start() puts an interval after it began.
    virtual bool inError() const { return false; }
    // Why it is in error ("": it is not).
    virtual std::string reason() const { return std::string(); }

    // Resolves the host (by the target's family; without one, IPv4 then IPv6 unless the host is
    // IPv6 text) into peer(); false with *error naming the host otherwise.
    bool resolve(std::string* error);
    // The address resolve() found; null before, or when it failed.
    const kovrin::Endpoint* peer() const { return resolved_ ? &peer_ : nullptr; }

    const TargetEntry& entry() const { return entry_; }
    // The wake the loop's queue holds for it (UINT64_MAX: none).
    uint64_t scheduledNs = UINT64_MAX;

protected:
    // Resolves the host unless resolve() did, and opens *socket non-blocking, connected to it,
    // taking the receive information receiveInfo (0: none), its requests marked as the entry
    // asks (-Q, -t, --df). Sets *peer; false with *error naming the host otherwise.
    bool connectSocket(kovrin::UdpSocket* socket, unsigned receiveInfo, kovrin::Endpoint* peer,
                       std::string* error);
    // Opens an event's JSON record in json: type, target, address, port, seq and the time (the
    // rest of the record and its end are the caller's).
    void jsonEventStart(kovrin_programs::JsonWriter& json, const char* type,
                        const std::string& address, uint64_t seq) const;
    // What kovrin-ping's report of a run takes from this target and the agent's options, into
    // *o; window: the requests it may have in flight.
    void reportOptionsInto(PingOptions* o, uint64_t window) const;
    // The labels every family of the target carries, into f.
    void labelsInto(AgentTargetFigures* f, const std::string& address,
                    const std::string& family) const;

    TargetEntry entry_;
    const AgentOptions& options_;

private:
    kovrin::Endpoint peer_;
    bool resolved_ = false;
};

// Seconds since the Epoch now, microseconds in the fraction.
double agentUnixTime();

// A target in error (entry could not be resolved or opened, for reason): it sends nothing;
// its summary says why, and its metrics say it is down and how often its host could not be
// resolved (resolveFailures). It asks to be tried again options.retry seconds after start().
std::unique_ptr<AgentTarget> makeFailedTarget(const TargetEntry& entry, const AgentOptions& options,
                                              std::string reason, uint64_t resolveFailures);

// A STAMP target (entry.stamp): an unauthenticated STAMP session-sender.
std::unique_ptr<AgentTarget> makeStampTarget(const TargetEntry& entry, const AgentOptions& options);
