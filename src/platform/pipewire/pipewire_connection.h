// The one connection to the PipeWire server: a thread loop, the registry and the objects the
// backend binds (clients, app nodes, the "default" and "settings" metadata). Everything here is
// guarded by the thread loop's lock: the loop thread holds it while it dispatches events, and
// the main thread takes it (Lock) around every call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_hardware.h"
#include "platform/pipewire/graph_mirror.h"
#include "platform/pipewire/graph_model.h"
#include "utils/function_ref.h"

struct pw_core;
struct pw_context;
struct pw_loop;
struct pw_metadata;
struct pw_registry;
struct pw_thread_loop;
struct spa_dict;
struct spa_pod;

namespace brevlo::pw {

// Owns the thread loop, the context, the core and the registry, the proxies it binds, and the
// graph model they keep current. Made and destroyed on the main thread.
class PipeWireConnection {
public:
    // How long a round trip waits for the server before it counts as unresponsive.
    static constexpr double kServerTimeout = 2.0;

    // `mirrorGraph` false: a bare connection that owns what it creates and follows nothing else,
    // which costs the server and us nothing while idle (the guardian's, until it has work).
    explicit PipeWireConnection(bool mirrorGraph = true);
    ~PipeWireConnection();

    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // The thread loop's lock, held for the object's life; the main thread takes it around every
    // call below that says so.
    class Lock {
    public:
        explicit Lock(PipeWireConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

    // Main thread, without the lock. The first call connects and waits until every existing
    // object and every client's identity is known; later calls only report the state. Returns
    // noErr, or kAudioHardwareNotRunningError after logging why (once).
    hw::OSStatus ensureConnected();

    // The rest: with the lock held (or on the loop thread).
    bool isConnected() const { return core_ != nullptr && !lost_; }
    pw_core* core() const { return core_; }
    pw_loop* loop() const;
    pw_metadata* defaultMetadata() const;
    std::optional<std::uint32_t> clockRate() const { return mirror_.clockRate(); }
    // How often the session manager's "default" metadata went away: it stopped or restarted.
    std::uint32_t sessionManagerLosses() const { return mirror_.sessionManagerLosses(); }
    // Sets or removes one of a node's routing keys ("target.object", "target.node" or
    // kReturnTargetKey) in the session manager's "default" metadata; does nothing without it. The
    // graph shows the change once the session manager announces it; until then the node is in
    // GraphModel::unconfirmed (see GraphMirror::noteWrite).
    void setRoutingKey(std::uint32_t node, const char* key, const std::optional<std::string>& value);
    // Stops waiting for announcements that are overdue; true if a node stopped waiting.
    bool expireWrites(Clock::time_point now);
    std::optional<Clock::time_point> nextWriteExpiry() const { return mirror_.nextExpiry(); }
    const GraphModel& graph() const { return mirror_.graph(); }

    // A round trip to the server: every request sent before it has been handled when it returns
    // true. False after `timeoutSeconds` or when the connection is lost.
    bool roundTrip(double timeoutSeconds);
    // Waits (releasing the lock meanwhile) until `ready` holds, the connection is lost or the
    // time is up; `ready` is checked after every event the loop dispatched.
    bool waitUntil(FunctionRef<bool()> ready, double timeoutSeconds);
    // Runs `work` on the main thread with the lock released: for waits on something other than
    // the server, which the loop must not be kept from meanwhile.
    void unlocked(FunctionRef<void()> work);
    // Wakes waitUntil; for the loop thread's event handlers outside this class.
    void wakeWaiters();

    // Called on the loop thread after each change of the graph, and when the connection is lost.
    void setGraphObserver(std::function<void()> observer) { observer_ = std::move(observer); }

private:
    struct Bound;

    hw::OSStatus connectLocked();
    void reportConnectFailure(int error);
    void teardown();

    void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemove(std::uint32_t id);
    void onCoreDone(std::uint32_t id, int seq);
    void onCoreError(std::uint32_t id, int res, const char* message);
    void onClientInfo(std::uint32_t id, const spa_dict* props);
    void onNodeInfo(std::uint32_t id, const spa_dict* props);
    void onNodeState(std::uint32_t id, bool running);
    void onNodeFormat(std::uint32_t id, const spa_pod* param);
    int onDefaultProperty(std::uint32_t subject, const char* key, const char* value);
    int onSettingsProperty(std::uint32_t subject, const char* key, const char* value);
    void bind(std::uint32_t id, const char* type, std::uint32_t version, int kind);
    void unbind(std::uint32_t id);
    void graphChanged();

    static void registryGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                               std::uint32_t version, const spa_dict* props);
    static void registryGlobalRemove(void* data, std::uint32_t id);
    static void coreDone(void* data, std::uint32_t id, int seq);
    static void coreError(void* data, std::uint32_t id, int seq, int res, const char* message);

    pw_thread_loop* threadLoop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    std::unique_ptr<struct Hooks> hooks_;
    std::map<std::uint32_t, std::unique_ptr<Bound>> bound_;
    GraphMirror mirror_;
    std::function<void()> observer_;
    int lastDoneSeq_ = -1;
    const bool mirrorGraph_;
    bool attempted_ = false;  // main thread: connect only once
    hw::OSStatus connectStatus_ = hw::noErr;
    bool lost_ = false;
};

}  // namespace brevlo::pw
