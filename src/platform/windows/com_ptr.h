// One reference to a COM object, released when it goes. The layer holds every interface through
// one of these, so that each path out of a set-up gives back what it took. And the text of a COM
// result, as the layer's log lines give it.
#pragma once

#include <unknwn.h>

#include <cstdio>
#include <string>
#include <utility>

namespace brevlo::windows {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr& other) : object_(other.object_) {
        if (object_ != nullptr) object_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    // Takes over a reference that the caller already holds.
    static ComPtr adopt(T* object) {
        ComPtr result;
        result.object_ = object;
        return result;
    }

    void reset() {
        if (T* object = std::exchange(object_, nullptr)) object->Release();
    }
    // For a call that hands out a new reference: releases what is held first.
    T** put() {
        reset();
        return &object_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    template <class U>
    HRESULT as(ComPtr<U>* out) const {
        return object_->QueryInterface(__uuidof(U), out->putVoid());
    }

private:
    T* object_ = nullptr;
};

// "0x" and eight hex digits, as Microsoft's documentation writes HRESULTs.
inline std::string hresultText(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

}  // namespace brevlo::windows
