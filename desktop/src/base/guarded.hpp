// A value behind its own mutex. `lock()` hands out a guard through which the value
// is reached; the lock is released when the guard goes. Every shared table of the
// engine is one of these, each with its own lock.
//
// An entry removed from a table may own a queue's last sending end or a wake
// signal; it is taken out under the lock and destroyed after the lock is released
// (`apply`, `take_entry`, `take_entries`), so no queue closes under a table lock.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace desktop::base {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Locked {
    public:
        T* operator->() const noexcept { return value_; }
        T& operator*() const noexcept { return *value_; }

    private:
        friend class Guarded;
        Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Locked lock() { return Locked(mutex_, value_); }

    // Runs `f` on the value under the lock and hands back what `f` returns once the
    // lock is released. Whatever `f` moves out of the value (an entry holding a
    // queue's sending end or a wake signal) is so destroyed outside the lock.
    template <class F>
    std::invoke_result_t<F, T&> apply(F&& f) {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    std::mutex mutex_;
    T value_;
};

// Takes the entry at `it` out of `map`. Called under the map's lock (inside
// `apply`), whose caller then destroys the value after the lock is released.
template <class Map>
typename Map::mapped_type extract_value(Map& map, typename Map::iterator it) {
    auto value = std::move(it->second);
    map.erase(it);
    return value;
}

// The entry of `key`, taken out of `table` under its lock when `pred(value)` holds;
// the caller destroys it after the lock is released. None when there is no such
// entry or `pred` refuses it.
template <class Map, class Pred>
std::optional<typename Map::mapped_type> take_entry(Guarded<Map>& table, const typename Map::key_type& key,
                                                    Pred&& pred) {
    return table.apply([&](Map& map) -> std::optional<typename Map::mapped_type> {
        auto it = map.find(key);
        if (it == map.end() || !pred(std::as_const(it->second))) return std::nullopt;
        return extract_value(map, it);
    });
}

template <class Map>
std::optional<typename Map::mapped_type> take_entry(Guarded<Map>& table, const typename Map::key_type& key) {
    return take_entry(table, key, [](const auto&) { return true; });
}

// Every entry of `table` for which `pred(value)` holds, taken out under its lock in
// key order; the caller destroys them after the lock is released.
template <class Map, class Pred>
std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> take_entries(Guarded<Map>& table,
                                                                                      Pred&& pred) {
    return table.apply([&](Map& map) {
        std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> taken;
        for (auto it = map.begin(); it != map.end();) {
            if (pred(std::as_const(it->second))) {
                taken.emplace_back(it->first, std::move(it->second));
                it = map.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    });
}

}  // namespace desktop::base
