// What every kind of the agent's targets shares (AgentTarget.h).
#include "AgentTarget.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "JsonWriter.h"

double agentUnixTime() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

void AgentTarget::jsonEventStart(kovrin_programs::JsonWriter& json, const char* type,
                                 const std::string& address, uint64_t seq) const {
    json.object()
        .string("type", type)
        .string("target", entry_.host)
        .string("address", address)
        .whole("port", entry_.port)
        .whole("seq", seq)
        .number("unix_time", agentUnixTime(), "%.6f");
}

void AgentTarget::reportOptionsInto(PingOptions* o, uint64_t window) const {
    o->host = entry_.host.c_str();
    o->port = entry_.port;
    o->count = options_.count;
    o->interval = entry_.interval;
    o->window = static_cast<int>(window);
    o->size = entry_.size;
    o->timeout = entry_.timeout;
    o->quiet = options_.quiet;
    o->json = options_.json || options_.jsonLines;
    o->jsonLines = options_.jsonLines;
}

void AgentTarget::labelsInto(AgentTargetFigures* f, const std::string& address,
                             const std::string& family) const {
    f->target = entry_.host;
    f->address = address;
    f->port = std::to_string(entry_.port);
    f->family = family;
    f->mode = entry_.stamp ? "stamp" : "echo";
    f->labels = entry_.labels;
}

bool AgentTarget::resolve(std::string* error) {
    int family = entry_.family;
    if (family == 0) family = entry_.host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    int result = kovrin::resolve(entry_.host.c_str(), entry_.port, family, &peer_);
    if (result != 0 && entry_.family == 0 && family == AF_INET)
        result = kovrin::resolve(entry_.host.c_str(), entry_.port, AF_INET6, &peer_);
    resolved_ = result == 0;
    if (!resolved_) *error = "cannot resolve '" + entry_.host + "': " + kovrin::errorText(result);
    return resolved_;
}

bool AgentTarget::connectSocket(kovrin::UdpSocket* socket, unsigned receiveInfo,
                                kovrin::Endpoint* peer, std::string* error) {
    if (!resolved_ && !resolve(error)) return false;
    *peer = peer_;
    kovrin::SocketOptions socketOptions;
    socketOptions.family = peer->family();
    socketOptions.nonBlocking = true;
    socketOptions.bind = false;
    int result = socket->open(socketOptions);
    if (result == 0) result = socket->connect(*peer);
    if (result == 0 && receiveInfo != 0) result = socket->enableReceiveInfo(receiveInfo);
    if (result != 0) {
        *error = "cannot reach '" + entry_.host + "': " + kovrin::errorText(result);
        return false;
    }
    const char* option = nullptr;
    result = applyMarking(socket->fd(), entry_.marking, &option);
    if (result != 0) {
        *error = "'" + entry_.host + "': cannot set " + option + ": " + kovrin::errorText(result);
        return false;
    }
    return true;
}

namespace {

// A target that could not be resolved or opened: nothing to send, nothing to wait for.
class FailedTarget : public AgentTarget {
public:
    FailedTarget(const TargetEntry& entry, const AgentOptions& options, std::string reason,
                 uint64_t resolveFailures)
        : AgentTarget(entry, options), reason_(std::move(reason)),
          resolveFailures_(resolveFailures) {}

    bool open(std::string* error) override {
        *error = reason_;
        return false;
    }
    void start(uint64_t nowNs) override {
        retryNs_ = nowNs + static_cast<uint64_t>(std::llround(options_.retry * 1e9));
    }
    // Its try is being made: no wake until the agent replaces it.
    void service(uint64_t /*nowNs*/) override { retryNs_ = UINT64_MAX; }
    void receive(uint64_t /*nowNs*/) override {}
    uint64_t nextWakeNs() override { return retryNs_; }
    bool finished() const override { return true; }
    bool replied() const override { return false; }
    bool inError() const override { return true; }
    std::string reason() const override { return reason_; }
    int fd() const override { return -1; }

    // A summary of the run's form (text or JSON) that says why nothing was sent.
    void summary(uint64_t /*endNs*/, FILE* out) override {
        if (options_.json || options_.jsonLines) {
            kovrin_programs::JsonWriter(out)
                .object()
                .string("type", "summary")
                .string("host", entry_.host)
                .null("address")
                .whole("port", entry_.port)
                .string("error", reason_)
                .whole("sent", 0)
                .whole("received", 0)
                .endVersionedLine();
            return;
        }
        fprintf(out, "--- %s port %u statistics ---\nnot probed: %s\n", entry_.host.c_str(),
                entry_.port, reason_.c_str());
    }

    void figures(AgentTargetFigures* f) const override {
        labelsInto(f, "",
                   entry_.family == AF_INET6  ? "ipv6"
                   : entry_.family == AF_INET ? "ipv4"
                                              : "");
        f->up = false;
        f->resolveFailures = resolveFailures_;
    }

private:
    std::string reason_;
    uint64_t resolveFailures_;
    uint64_t retryNs_ = UINT64_MAX;
};

}  // namespace

std::unique_ptr<AgentTarget> makeFailedTarget(const TargetEntry& entry, const AgentOptions& options,
                                              std::string reason, uint64_t resolveFailures) {
    return std::make_unique<FailedTarget>(entry, options, std::move(reason), resolveFailures);
}
