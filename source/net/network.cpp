// network: the lifecycle of the network side of a game run.

#include "net/network.h"

#include <enet/enet.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/app_state.h"
#include "core/log.h"
#include "net/client.h"
#include "net/server.h"

// ---------------------------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------------------------

struct Network_Thread {
    std::thread thread;
    // Set only after enet_initialize succeeds, so start_network initialises ENet at most once per
    // run and stop_network calls enet_deinitialize only when this is set.
    bool enet_initialized = false;
    // The thread sets finished under this lock just before it returns. stop_network waits on the
    // signal because a std::thread join has no time limit.
    std::mutex finished_lock;
    std::condition_variable finished_signal;
    bool finished = false;
};
static Network_Thread network;

static void network_thread_main(bool is_server) {
    // The thread's own temporary storage, as the main thread has its own.
    static thread_local u8 storage_block[16 * 1024];
    Temporary_Storage storage;
    storage.data = storage_block;
    storage.size = sizeof(storage_block);
    set_thread_temporary_storage(&storage);
    if (is_server) server_thread();
    else client_thread();
    // Cleared on the network thread after the server or client loop has returned, before the
    // thread reports that it has finished.
    net_simulation_clear();
    // storage is a local of this function, so the pointer must be cleared before it goes out of
    // scope.
    set_thread_temporary_storage(nullptr);
    std::lock_guard<std::mutex> lock(network.finished_lock);
    network.finished = true;
    network.finished_signal.notify_all();
}

bool start_network() {
    // A thread left from an earlier run is stopped first. If it was detached, joinable is already
    // false and this is skipped.
    if (network.thread.joinable()) stop_network();
    // A stop request left set by a detached thread would otherwise end the new thread at once.
    net_set_stop_request(false);
    if (!network.enet_initialized) {
        if (enet_initialize() != 0) {
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Could not initialize Enet.");
            return false;
        }
        network.enet_initialized = true;
    }
    log_section(LOG_SECTION_NETWORK, 0, "Enet intialized successfully.");
    // The run's state is reset here, before the thread exists, so the thread never sees the
    // previous run's state.
    if (app.is_server) server_begin_run();
    else client_begin_run();
    network.finished = false;
    // The tick is published before the thread starts, so the first record it receives is stamped
    // with the current tick.
    network_publish_tick(app.current_tick);
    network.thread = std::thread(network_thread_main, app.is_server);
    return true;
}

void stop_network() {
    if (network.thread.joinable()) {
        net_set_stop_request(true);
        bool finished;
        {
            std::unique_lock<std::mutex> lock(network.finished_lock);
            // This returns false on timeout. The predicate also covers a thread that finished
            // before the wait began, and spurious wakeups.
            finished = network.finished_signal.wait_for(lock, std::chrono::duration<f64>(NET_STOP_WAIT_SECONDS),
                                                        [] { return network.finished; });
        }
        if (finished) {
            network.thread.join();
        } else {
            // Shutting ENet down under a live thread would pull its sockets away; leave both.
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "The network thread did not stop within %g s; leaving it.",
                        NET_STOP_WAIT_SECONDS);
            // After detach, the stop request stays set and ENet stays initialised, so the
            // abandoned thread still stops and keeps its sockets. The run is also not ended.
            network.thread.detach();
            return;
        }
    }
    net_set_stop_request(false);
    // The run is ended only after the join, when no other thread touches the player states.
    if (app.is_server) server_end_run();
    else client_end_run();
    if (network.enet_initialized) {
        enet_deinitialize();
        network.enet_initialized = false;
    }
}

bool network_running() { return network.thread.joinable(); }

void network_update() {
    // This does nothing when ENet never started or has been shut down.
    if (!network.enet_initialized) return;
    if (app.is_server) server_update();
    else client_update();
}


