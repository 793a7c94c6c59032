#pragma once
// Owning handles for the engine's records at its C++ edges: a unique_ptr
// whose deleter is the record's own free function, so nothing is freed by
// hand and nothing is freed the wrong way.

#include <memory>

namespace tunproxy {

template <auto Free>
struct freed_by {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using owner = std::unique_ptr<T, freed_by<Free>>;

}  // namespace tunproxy
