// Interning of immutable values: equal values made anywhere share one object. A station of
// thousands of controllers builds the same attribute definitions for every one of them;
// interned, it keeps one copy of each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace OSCADA {

// `T` needs operator==; `Hash` hashes a T. The pool holds weak references: a value lives as long
// as something outside uses it, and the entries of values gone are dropped as the pool grows.
template <class T, class Hash>
class InternPool {
public:
    std::shared_ptr<const T> get(T&& v) {
        size_t h = Hash()(v);
        std::lock_guard<std::mutex> lk(mMx);
        auto r = mItems.equal_range(h);
        for (auto it = r.first; it != r.second;) {
            std::shared_ptr<const T> p = it->second.lock();
            if (!p) {
                it = mItems.erase(it);
                continue;
            }
            if (*p == v) return p;
            ++it;
        }
        if (mItems.size() >= mSweepAt) sweep();
        std::shared_ptr<const T> p = std::make_shared<const T>(std::move(v));
        mItems.emplace(h, p);
        return p;
    }

private:
    // Drops the entries of values no longer used; the next sweep comes when the pool has doubled.
    // Caller holds mMx.
    void sweep() {
        for (auto it = mItems.begin(); it != mItems.end();)
            it = it->second.expired() ? mItems.erase(it) : std::next(it);
        mSweepAt = std::max<size_t>(64, 2 * mItems.size());
    }

    std::mutex mMx;  // guards mItems, mSweepAt
    std::unordered_multimap<size_t, std::weak_ptr<const T>> mItems;
    size_t mSweepAt = 64;
};

}  // namespace OSCADA
