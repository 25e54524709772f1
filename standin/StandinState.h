// The process-wide state of a stand-in library: made on first use and freed
// when the library is unloaded, so that a caller that loads and unloads it
// again and again loses nothing. It is never freed under a running entry
// point (at process exit, scans on other threads may outlive the exit
// handlers: the state is then left to the exit), and an entry point that
// begins once unloading has begun is refused.
#pragma once

#include <atomic>
#include <mutex>
#include <type_traits>

template <class T>
class StandinState {
public:
    // Runs an entry point's body with the state held; refused once the
    // library is being unloaded.
    template <class Body>
    std::invoke_result_t<Body&> run(std::invoke_result_t<Body&> refused, Body body)
    {
        entered.fetch_add(1);
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { count.fetch_sub(1); }
        } leave{entered};
        if (unloading.load()) return refused;
        return body();
    }

    // Only inside run.
    T& get()
    {
        std::call_once(made, [this] { state = new T; });
        return *state;
    }

    // From the library's destructor. Either an entry point sees unloading
    // and backs off, or this sees it running and leaves the state alone.
    void unload()
    {
        unloading.store(true);
        if (entered.load() == 0) {
            delete state;
            state = nullptr;
        }
    }

private:
    // All trivially destructible: nothing of this runs at exit by itself.
    std::atomic<int> entered{0};
    std::atomic<bool> unloading{false};
    std::once_flag made;
    T* state = nullptr;
};
